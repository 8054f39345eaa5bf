// TAwkParser; see AwkParser.h.
#include "net/AwkParser.h"

#include <algorithm>
#include <cstring>

namespace tallimo::net {

TAwkParser::TAwkParser(char separator, std::string_view line) : separator_(separator) {
  Parse(line);
}

void TAwkParser::Parse(std::string_view line) {
  line_.assign(line.data(), line.size());
  Index();
}

void TAwkParser::Parse(std::string&& line) {
  line_ = std::move(line);
  Index();
}

void TAwkParser::Release() {
  std::string().swap(line_);
  // marks_ keeps its single entry for field 1, which Field reads for fields 1 to 16.
  std::vector<uint32_t>(1, 0).swap(marks_);
  count_ = 1;
}

void TAwkParser::Index() {
  // Counting first sizes marks_ for one mark per 16 fields; a buffer more than twice that size,
  // left by a longer earlier line, is freed.
  const size_t separators = static_cast<size_t>(std::count(line_.begin(), line_.end(), separator_));
  marks_.clear();
  if (marks_.capacity() > 2 * (separators / kMarkEvery + 1)) std::vector<uint32_t>().swap(marks_);
  marks_.reserve(separators / kMarkEvery + 1);
  marks_.push_back(0);
  count_ = 1;
  const char* const begin = line_.data();
  const char* const end = begin + line_.size();
  const char* at = begin;
  while (at < end) {
    const void* hit = std::memchr(at, separator_, static_cast<size_t>(end - at));
    if (hit == nullptr) break;
    at = static_cast<const char*>(hit) + 1;
    // After count_ separators at points to field count_+1, so a multiple of 16 here records the
    // start of field 17, 33 and so on.
    if (count_ % kMarkEvery == 0) marks_.push_back(static_cast<uint32_t>(at - begin));
    ++count_;
  }
}

std::string TAwkParser::Field(int i) const {
  if (i == 0) return line_;
  if (i < 0 || i > count_) return std::string();
  const char* const begin = line_.data();
  const char* const end = begin + line_.size();
  // Field 20: marks_[1] is where field 17 starts, then 3 separators are skipped; they exist
  // because i is at most count_.
  const char* at = begin + marks_[static_cast<size_t>((i - 1) / kMarkEvery)];
  for (int skip = (i - 1) % kMarkEvery; skip > 0; --skip) {
    at = static_cast<const char*>(std::memchr(at, separator_, static_cast<size_t>(end - at))) + 1;
  }
  const void* stop = std::memchr(at, separator_, static_cast<size_t>(end - at));
  return std::string(at, stop == nullptr ? end : static_cast<const char*>(stop));
}

}  // namespace tallimo::net
