// TAwkParser: splits one line into numbered fields at every separator byte. No quoting, no
// escaping, no trimming; FieldCount is always the number of separators plus one.
//
// The line is kept once; where fields start is noted only for every 16th field, so a line of
// nothing but separators costs a quarter of a byte per separator beyond the line itself. A field
// is found from the nearest note.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tallimo::net {

class TAwkParser {
 public:
  TAwkParser() = default;  // no separator, the empty line
  TAwkParser(char separator, std::string_view line);

  void Parse(std::string_view line);
  void Parse(std::string&& line);
  void Parse(const char* line) { Parse(std::string_view(line)); }
  // i = 0: the whole line; 1..FieldCount: that field; anything else: empty.
  std::string Field(int i) const;
  int FieldCount() const { return count_; }
  const std::string& Line() const { return line_; }

  void SetSeparator(char separator) { separator_ = separator; }

  // Bytes of memory held for the line and its notes, beyond the object itself.
  size_t MemoryHeld() const {
    const size_t line = line_.capacity() > std::string().capacity() ? line_.capacity() + 1 : 0;
    return line + marks_.capacity() * sizeof(uint32_t);
  }
  // Back to the empty line, giving the memory back (the separator stays).
  void Release();

 private:
  static constexpr int kMarkEvery = 16;
  void Index();

  std::string line_;
  std::vector<uint32_t> marks_{0};  // 0-based start of fields 1, 17, 33, ...
  int count_ = 1;
  char separator_ = '\0';
};

}  // namespace tallimo::net
