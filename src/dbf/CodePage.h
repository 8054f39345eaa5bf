// Code-page translation of table text. Inside the program text is Windows-1252 ("ANSI"); text in
// DBF, DBT and NTX files is in an OEM code page, 437 by default or 850. Characters without an exact
// counterpart take the nearest plain character (accents dropped) or "?", as the platform's
// character-to-OEM conversion does. UTF-8 forms are for the edges (tools, terminal output).
#pragma once

#include <string>
#include <string_view>

namespace tallimo::dbf {

enum class TOemCodePage { Cp437, Cp850 };

std::string AnsiToOem(std::string_view ansi, TOemCodePage cp = TOemCodePage::Cp437);
std::string OemToAnsi(std::string_view oem, TOemCodePage cp = TOemCodePage::Cp437);

// Every OEM byte has a UTF-8 form (control bytes below 0x20 and 0x7F pass unchanged).
std::string OemToUtf8(std::string_view oem, TOemCodePage cp = TOemCodePage::Cp437);
// Characters with no OEM byte become "?"; invalid UTF-8 sequences become "?" per byte.
std::string Utf8ToOem(std::string_view utf8, TOemCodePage cp = TOemCodePage::Cp437);

// Characters with no Windows-1252 byte become "?"; invalid UTF-8 sequences become "?" per byte.
// (The other way: core::AnsiToUtf8.)
std::string Utf8ToAnsi(std::string_view utf8);

}  // namespace tallimo::dbf

