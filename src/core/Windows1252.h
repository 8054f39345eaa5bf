// Windows-1252, the code page of all text inside the program and on the wire, and its UTF-8
// form for the edges (terminal output, command-line tools). The one table of the code page.
#pragma once

#include <string>
#include <string_view>

namespace tallimo::core {

// The Unicode value of a byte. The five bytes the code page leaves undefined (0x81, 0x8D, 0x8F,
// 0x90, 0x9D) map to the C1 control characters of the same value.
char32_t Cp1252ToUnicode(unsigned char byte);

// The byte of a Unicode value, or -1 when the code page has none.
int UnicodeToCp1252(char32_t u);

// Appends the UTF-8 form of u (u at most 0xFFFF: every value of the program's code pages).
void AppendUtf8(std::string& out, char32_t u);

// Windows-1252 bytes to UTF-8; every byte has a form.
std::string AnsiToUtf8(std::string_view ansi);

}  // namespace tallimo::core
