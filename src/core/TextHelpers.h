// Text helpers of the command handlers, on bytes in Windows-1252 (std::string), and the field
// separator of the wire protocol. The helpers that convert are in Windows1252.h.
#pragma once

#include <string>
#include <string_view>

namespace tallimo::core {

// The field separator of every command and reply line: 0xA6 (a broken bar in Windows-1252).
inline constexpr char kFieldSep = '\xA6';

// The word separator of CutWord and NextWord; "¦" (0xA6) unless changed.
extern char WordSeparator;

// Text before / after the first occurrence of sep; empty when sep does not occur.
std::string TextBefore(std::string_view text, std::string_view sep);
std::string TextAfter(std::string_view text, std::string_view sep);
// True when nothing but blanks and control characters (bytes <= 0x20) remain.
bool IsBlank(std::string_view text);
// Removes leading and trailing bytes <= 0x20 (blanks and control characters).
std::string Trim(std::string_view text);
// The same without copying, and for one end only.
std::string_view TrimBlank(std::string_view text);
std::string_view TrimLeftBlank(std::string_view text);
std::string_view TrimRightBlank(std::string_view text);
// Removes trailing spaces (0x20) only: the padding of fixed-width fields.
std::string_view TrimRightSpaces(std::string_view text);
// Upper-cases the letters a..z only.
std::string UpperCase(std::string_view text);
// True when a and b are equal but for the case of the letters a..z (names of files, sections,
// keys, aliases and locks).
bool SameText(std::string_view a, std::string_view b);
// Returns the text up to the first WordSeparator and leaves the rest in text; without a
// separator returns the whole text and leaves text empty.
std::string CutWord(std::string& text);
// CutWord, then trimmed and upper-cased.
std::string NextWord(std::string& text);

// Appends v in decimal with at least `width` digits, zeros in front, as "%0*lld" writes it (the
// sign counts in the width). For the texts built on every request, without the printf family.
void AppendPadded(std::string& out, long long v, int width);

}  // namespace tallimo::core
