// Framing of the wire protocol; see FrameDecoder.h.
#include "net/FrameDecoder.h"

#include <cstdint>

#include "core/TextHelpers.h"

namespace tallimo::net {

namespace {

constexpr char kBlockTag[] = "B\xA6";  // the first two bytes of a block header

// Reads count bytes into a buffer that is then dropped, so those bytes leave the queue unused.
void Consume(TFifo& queue, int32_t count) {
  std::string scratch(static_cast<size_t>(count), '\0');
  queue.Read(scratch.data(), count);
}

}  // namespace

// Takes the field between the first and the second core::kFieldSep and trims it: a header whose
// second field is " 12 " gives 12.
std::optional<int32_t> BlockHeaderCount(std::string_view header) {
  const size_t first = header.find(core::kFieldSep);
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = header.find(core::kFieldSep, first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string digits = core::Trim(header.substr(first + 1, second - first - 1));
  size_t i = 0;
  bool negative = false;
  if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
    negative = digits[i] == '-';
    ++i;
  }
  // An empty field, or a lone sign, has no digits and gives no count.
  if (i == digits.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    value = value * 10 + (digits[i] - '0');
    // Stopping at INT32_MAX + 1 keeps the sum from overflowing and still lets "-2147483648"
    // through; "2147483648" gets past this check and is refused by the range check below.
    if (value > INT32_MAX + int64_t{1}) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

TStrings SplitPayload(std::string_view payload) {
  // A NUL byte ends the payload; any bytes after it are ignored.
  size_t end = payload.find('\0');
  if (end == std::string_view::npos) end = payload.size();
  TStrings lines;
  size_t i = 0;
  while (i < end) {
    const size_t start = i;
    while (i < end && payload[i] != '\r' && payload[i] != '\n') ++i;
    lines.emplace_back(payload.substr(start, i - start));
    // CR LF is one break, and a lone CR or a lone LF is one each: "a\r\nb\rc\n\nd" gives a, b, c,
    // an empty line and d.
    if (i < end && payload[i] == '\r') ++i;
    if (i < end && payload[i] == '\n') ++i;
  }
  return lines;
}

TFrameCut CutFrame(TFifo& queue, TStrings& lines, std::string& badHeader) {
  for (;;) {
    // b counts the bytes of the first line through its LF; nothing is consumed until a whole line
    // is queued.
    const int32_t b = queue.IndexOfByte(10);
    if (b <= 0) return TFrameCut::kNeedMore;
    if (b <= 2) {  // CR LF or a lone LF: no frame
      Consume(queue, b);
      continue;
    }
    // The frame's text drops the line's last two bytes.
    std::string text(static_cast<size_t>(b - 2), '\0');
    queue.Peek(text.data(), b - 2);
    if (text.compare(0, 2, kBlockTag) == 0) {
      const std::optional<int32_t> count = BlockHeaderCount(text);
      if (!count) {
        Consume(queue, b);
        badHeader = std::move(text);
        return TFrameCut::kBadHeader;
      }
      const int64_t n = *count;
      // A block waits until its header and all n payload bytes are queued, so a frame is only ever
      // cut whole; a count of zero or less needs the header alone.
      if (queue.Available() < int64_t{b} + (n > 0 ? n : 0)) return TFrameCut::kNeedMore;
      Consume(queue, b);
      // A block without payload gives no frame, and the loop goes on to the next line.
      if (n <= 0) continue;
      std::string payload(static_cast<size_t>(n), '\0');
      queue.Read(payload.data(), static_cast<int32_t>(n));
      lines = SplitPayload(payload);
      return TFrameCut::kFrame;
    }
    Consume(queue, b);
    lines.assign(1, std::move(text));
    return TFrameCut::kFrame;
  }
}

std::string EncodeReply(const TStrings& reply) {
  // No lines give no bytes, and a single line goes out as a plain line frame.
  if (reply.empty()) return std::string();
  if (reply.size() == 1) return reply.front() + "\r\n";
  size_t total = 0;
  for (const std::string& line : reply) total += line.size() + 2;
  // Two or more lines go out as a block whose count is the payload's bytes, each line's CR LF
  // included: lines "A" and "BC" give 3 + 4 = 7.
  std::string out = std::string(kBlockTag) + std::to_string(total) + "\xA6" "C\r\n";
  out.reserve(out.size() + total);
  for (const std::string& line : reply) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::string InvalidHeaderReply(std::string_view header) {
  return "STAT\xA6" "fMain.ServerSocketClientRead - Invalid block header : " + std::string(header);
}

}  // namespace tallimo::net
