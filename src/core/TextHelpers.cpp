// Text helpers; see TextHelpers.h.
#include "core/TextHelpers.h"

#include <charconv>

namespace tallimo::core {

// Starts as the wire protocol's field separator; because it is a variable, CutWord and NextWord
// split on whatever value it is given.
char WordSeparator = kFieldSep;

std::string TextBefore(std::string_view text, std::string_view sep) {
  const size_t at = text.find(sep);
  // Returns empty both when sep is missing and when it is at the very start, so the two cases
  // cannot be told apart.
  return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

std::string TextAfter(std::string_view text, std::string_view sep) {
  const size_t at = text.find(sep);
  // Skips the whole separator, e.g. "a::b" with "::" gives "b".
  return at == std::string_view::npos ? std::string() : std::string(text.substr(at + sep.size()));
}

bool IsBlank(std::string_view text) {
  for (char c : text) {
    // The unsigned cast keeps bytes of 0x80 and above, such as the field separator 0xA6, from
    // counting as blanks, since a signed char would make them negative.
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

std::string_view TrimLeftBlank(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  return text.substr(i);
}

std::string_view TrimRightBlank(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && static_cast<unsigned char>(text[n - 1]) <= ' ') --n;
  return text.substr(0, n);
}

std::string_view TrimBlank(std::string_view text) { return TrimRightBlank(TrimLeftBlank(text)); }

std::string Trim(std::string_view text) { return std::string(TrimBlank(text)); }

std::string_view TrimRightSpaces(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') --n;
  return text.substr(0, n);
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CutWord(std::string& text) {
  // CutWord removes exactly one byte after the word, because the separator is a single char.
  const size_t at = text.find(WordSeparator);
  if (at == std::string::npos) {
    std::string word = std::move(text);
    text.clear();
    return word;
  }
  std::string word = text.substr(0, at);
  // E.g. "AB¦CD" returns "AB" and leaves "CD"; a separator at the end leaves text empty.
  text.erase(0, at + 1);
  return word;
}

std::string NextWord(std::string& text) {
  return UpperCase(Trim(CutWord(text)));
}

// Only a..z are folded; bytes of 0x80 and above must match exactly, so accented letters of
// different case differ.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

void AppendPadded(std::string& out, long long v, int width) {
  char buf[24];
  // 24 bytes hold any long long, the longest being 19 digits and a sign.
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const int digits = static_cast<int>(res.ptr - buf);
  const char* from = buf;
  // E.g. v = -5, width 3: "-5" has 2 chars, so "-", one "0" and "5" give "-05"; a width of 2 or
  // less adds no zeros.
  if (digits < width) {
    if (v < 0) out += *from++;  // the zeros go after the sign
    out.append(static_cast<size_t>(width - digits), '0');
  }
  out.append(from, static_cast<size_t>(res.ptr - from));
}

}  // namespace tallimo::core
