// The value rules of the table engine, in one place: Julian day numbers, dates written as
// day/month/year and as yyyymmdd, numbers read from and written as decimal text, logicals, the
// case of the letters a–z / A–Z, and the values a field's bytes hold. Table fields (DbfField.h),
// key and filter expressions, index keys, DBF APPEND and the SQL side's date and number
// parameters all read and write values through these functions, so that one text means one
// value everywhere in the program.
//
// Everything here is locale-independent: "." is the decimal point, "/" the date separator, and
// "today" and the century of two-digit years come from the engine's local clock (Env.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Dates are Julian day numbers: the day serial (days since 30 December 1899) + 2,415,019, so
// 1 January 1980 is 2,444,240. A number of 0 or less means "no date"; expressions also use the
// marker 1e100 for an empty date (IsEmptyDate).
using TJulianDay = int32_t;
inline constexpr TJulianDay kNoDate = 0;
inline constexpr TJulianDay kJulianOfDaySerialZero = 2415019;  // 30 December 1899
inline constexpr double kExpEmptyDate = 1e100;

// True for every day number that means no date: 0 or less, the marker, not a number.
inline bool IsEmptyDate(double jd) { return jd <= 0 || jd >= kExpEmptyDate || jd != jd; }

// kNoDate for an impossible date (month 13, 31 February, a year outside 1–9999).
TJulianDay JulianFromYmd(int year, int month, int day);
// The calendar date of a day number (its whole part); false for no date and for a number
// beyond 31 December 9999.
bool YmdFromJulian(double jd, int& year, int& month, int& day);
// Today on the engine's local clock (TEnv::LocalTime).
TJulianDay JulianToday();
// "dd/mm/yyyy"; "" for no date.
std::string JulianToText(double jd);
// Eight digits yyyymmdd; eight spaces for no date.
std::string JulianToDtos(double jd);
// Eight digits yyyymmdd other than "00000000" that form a real date; kNoDate for anything
// else (the stored form of a D field).
TJulianDay JulianFromDtos(std::string_view text);

// The one reader of date texts. Blanks around the text are ignored. Two forms:
// - eight digits yyyymmdd;
// - day/month/year with "/" between the parts: one or two digits for day and month, one to
//   four digits for the year. A year of one or two digits lies in the current century of the
//   local clock ("1/2/20" is 1 February 2020 in the years 2000–2099); three or four digits are
//   the year as written.
// False (jd untouched) when the text is neither, or names an impossible date; an empty text is
// false as well (callers decide what an empty text means).
bool ParseDateText(std::string_view text, TJulianDay& jd);

// ---------------------------------------------------------------------------------------------
// Numbers. The one syntax of a number text: blanks around it ignored, an optional "+" or "-",
// decimal digits with at most one "." (at least one digit in all), then optionally "e" or "E",
// an optional sign and digits. No other form ("inf", "nan", hexadecimal, a thousands separator)
// is a number.

// The value of a number text as the nearest double. False when the text is not a number or its
// value is beyond the range of a double (1e999); a value too small for a double (1e-999) reads 0.
bool ParseNumber(std::string_view text, double& v);

// A number held exactly: digits × 10^-scale ({125, 1} is 12.5).
struct TDecimal {
  int64_t digits = 0;
  int scale = 0;  // 0..18
  bool operator==(const TDecimal&) const = default;
};
enum class TDecimalRead { kOk, kNotANumber, kOutOfRange };
// The exact value of a number text, with trailing zeros of the decimals dropped ("1.50" gives
// {15, 1}, "2e3" {2000, 0}). kOutOfRange when its digits do not fit a 64-bit integer or it has
// more than 18 decimals.
TDecimalRead ParseDecimal(std::string_view text, TDecimal& d);

// v with exactly `decimals` digits after "." (no point for 0), rounded half away from zero on
// the decimal value as written (1.005 gives 1.01), "-" before a value that is negative after
// rounding. A value that is not finite has no decimal text: the result is empty (a field keeps
// its old content, STR writes asterisks, a key is the largest of its sign).
std::string FormatNumber(double v, int decimals);
// The shortest text that reads back as v ("50", "3.14", "1e+20"); empty when v is not finite,
// as above.
std::string FormatNumberShortest(double v);

// ---------------------------------------------------------------------------------------------
// Logicals.

// The letters that mean true (T, Y and J in either case) and false (F and N).
bool IsTrueLetter(char c);
bool IsFalseLetter(char c);
// A text stored into a logical: empty is false; a first letter of true or false decides;
// otherwise a number, non-zero being true. False when the text is none of these.
bool ParseLogicalText(std::string_view text, bool& v);

// ---------------------------------------------------------------------------------------------
// Case. Only a–z and A–Z change: record bytes are in the table's OEM code page, and the other
// programs of the shop compute their keys the same way.
char AsciiUpperChar(char c);
char AsciiLowerChar(char c);
void AsciiUpperInPlace(std::string& s);
void AsciiLowerInPlace(std::string& s);
std::string AsciiUpper(std::string_view s);
// True when a and b are equal but for the case of a–z / A–Z.
bool AsciiSameText(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// The values of a field's bytes as stored in a record (the same rules for the table's fields,
// key and filter expressions, and index keys).

// N and F (and the block number of memo fields): the bytes read as a number; blank or
// unreadable bytes read 0.
double NumberOfFieldBytes(std::string_view raw);
// D: JulianFromDtos of the bytes (blank, "00000000" and impossible dates are no date).
inline TJulianDay DateOfFieldBytes(std::string_view raw) { return JulianFromDtos(raw); }
// L: true when the first byte is a letter of true.
inline bool LogicalOfFieldBytes(std::string_view raw) { return !raw.empty() && IsTrueLetter(raw[0]); }

}  // namespace tallimo::dbf
