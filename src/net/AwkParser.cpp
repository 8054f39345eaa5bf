// TAwkParser; see AwkParser.h.
#include "net/AwkParser.h"

namespace tallimo::net {

TAwkParser::TAwkParser(char separator, std::string_view line) : separator_(separator) {
  Parse(line);
}

void TAwkParser::Parse(std::string_view line) {
  line_.assign(line);
  starts_.assign(1, 0);
  lengths_.assign(1, 0);
  bool inField = false;
  for (size_t i = 0; i < line_.size(); ++i) {
    const int p = static_cast<int>(i) + 1;  // 1-based position
    if (line_[i] == separator_) {
      if (!inField) {
        starts_.back() = p;  // an empty field ends at this separator
        lengths_.back() = 0;
      }
      starts_.push_back(0);
      lengths_.push_back(0);
      inField = false;
    } else if (!inField) {
      starts_.back() = p;
      lengths_.back() = 1;
      inField = true;
    } else {
      ++lengths_.back();
    }
  }
}

std::string TAwkParser::Field(int i) const {
  if (i == 0) return line_;
  if (i < 0 || i > FieldCount()) return std::string();
  const int start = starts_[i - 1];
  if (start < 1) return std::string();
  return line_.substr(start - 1, lengths_[i - 1]);
}

}  // namespace tallimo::net
