// TAwkParser: splits one line into numbered fields at every separator byte. No quoting, no
// escaping, no trimming; FieldCount is always the number of separators plus one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tallimo::net {

class TAwkParser {
 public:
  TAwkParser() = default;  // no separator, the empty line
  TAwkParser(char separator, std::string_view line);

  void Parse(std::string_view line);
  // i = 0: the whole line; 1..FieldCount: that field; anything else: empty.
  std::string Field(int i) const;
  int FieldCount() const { return static_cast<int>(starts_.size()); }
  const std::string& Line() const { return line_; }

  char Separator() const { return separator_; }
  void SetSeparator(char separator) { separator_ = separator; }

 private:
  std::string line_;
  std::vector<int> starts_{0};   // 1-based start per field; 0 for an empty last field
  std::vector<int> lengths_{0};  // length per field
  char separator_ = '\0';
};

}  // namespace tallimo::net
