// Values and the function library of key and filter expressions (ExpHandler.h): the value
// kinds with their names, the built-in functions (ABS … VAL and the table functions RECNO,
// DELETED, BOF, EOF, TYPE, FIELDNO), and the text, date and number helpers they share with
// index code (upper case of a–z, SOUNDEX, STR formatting, dates).
//
// Decisions of our own, used by the functions below:
// - ROUND(n [, d]) rounds n to d decimals (d of another kind or missing counts as 0; a negative d
//   rounds to tens, hundreds, …), half away from zero.
// - x ^ n with the truncated exponent below 1 (0 or negative) is the real power function pow(x, n)
//   of the untruncated exponent; from 1 to 1024 it is repeated multiplication; above, pow() again.
// - Wildcard comparison (WildcardMatch in ExpHandler.h): anchored at both ends, "*" ("%")
//   matches any run, "?" ("_") exactly one character.
// - The "text of a value" (PADx, dbftool eval): Text as is, Number in the shortest form that reads
//   back the same ("50", "3.14"), Date as dd/mm/yyyy ("" for no date), Boolean "T" / "F".
// - Text results are limited to kMaxExpText bytes: a count or width above it (SPACE, PADx, LEFT,
//   STR, STRZERO) raises "Argument for %s must be %s" with the function and "0 to 65535".
// - MOD with a divisor whose integer part is 0 raises "Argument for %s must be %s" ("MOD", "<> 0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/DbfError.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Value kinds; the codes and names are the ones used in messages.
enum class TExpKind : int {
  Unknown = 0,   // "Unknown": no value
  Empty = 1,     // "Empty": an argument that was not given
  Any = 2,       // "Any": accepted kind for arguments of any kind
  Text = 3,      // "Text"
  Number = 4,    // "Number"
  Integer = 5,   // "Integer"
  Date = 6,      // "Date": Julian day number
  DateTime = 7,  // "DateTime"
  Boolean = 8,   // "Boolean"
  Memo = 9,      // "Memo"
  Pointer = 10,  // "Pointer"
};

// "Unknown" … "Pointer"; "Invalid Value" for codes outside 0–10.
const char* ExpKindName(int kind);
inline const char* ExpKindName(TExpKind kind) { return ExpKindName(static_cast<int>(kind)); }
// Kinds 4–7 are numeric and mix freely.
inline bool IsNumericKind(TExpKind k) {
  return k == TExpKind::Number || k == TExpKind::Integer || k == TExpKind::Date ||
         k == TExpKind::DateTime;
}
inline bool IsTextKind(TExpKind k) { return k == TExpKind::Text || k == TExpKind::Memo; }

// The reserved marker of an empty date; any day number of 0 or less is empty as well.
inline constexpr double kExpEmptyDate = 1e100;
inline bool IsEmptyDate(double jd) { return jd <= 0 || jd >= kExpEmptyDate || jd != jd; }

// Longest text any function builds.
inline constexpr int kMaxExpText = 65535;

// One value. `number` holds numbers and day numbers, `boolean` logicals, `text` texts.
// `width` is remembered from fields and numeric literals (STR's default width in index keys);
// 0 when unknown.
struct TExpValue {
  TExpKind kind = TExpKind::Unknown;
  double number = 0;
  bool boolean = false;
  std::string text;
  int width = 0;
  int decimals = 0;

  void SetText(std::string_view t) { kind = TExpKind::Text; text.assign(t); width = 0; }
  void SetNumber(double v) { kind = TExpKind::Number; number = v; width = 0; decimals = 0; }
  void SetDate(double jd) { kind = TExpKind::Date; number = jd; width = 0; }
  void SetBoolean(bool b) { kind = TExpKind::Boolean; boolean = b; width = 0; }
};

// The text form of a value (see the decisions above).
std::string ExpValueText(const TExpValue& v);

// ---------------------------------------------------------------------------------------------
// Text helpers. Case changes only a–z / A–Z (UPPER, LOWER, ATC, PROPER, SOUNDEX and the
// case-insensitive compare of filters): every other byte of a record's code page stays.
char AsciiUpperChar(char c);
char AsciiLowerChar(char c);
void AsciiUpperInPlace(std::string& s);
void AsciiLowerInPlace(std::string& s);
std::string AsciiUpper(std::string_view s);
// True when a and b are equal but for the case of a–z / A–Z.
bool AsciiSameText(std::string_view a, std::string_view b);
// Locale-aware, case-sensitive comparison in the manner of the platform's string collation:
// letters first by their base letter (accents and case ignored), then by accent, then lower case
// before upper case; other characters by code. -1, 0 or 1.
int AnsiCompareStr(std::string_view a, std::string_view b);
// SOUNDEX code of four characters.
std::string Soundex(std::string_view s);

// Dates as Julian day numbers (30 December 1899 is 2,415,019). 0 for an impossible date.
int32_t ExpJulianFromYmd(int year, int month, int day);
bool ExpYmdFromJulian(double jd, int& year, int& month, int& day);
int32_t ExpJulianToday();
// 8 digits yyyymmdd, else dd/mm/yyyy (also d/m/yy; a two-digit year lies within 50 years of
// today). Empty or unreadable text gives 0 (no date).
int32_t ExpParseDate(std::string_view text);

// Reads a decimal number ("." point, optional sign, optional exponent; surrounding spaces
// allowed). False when the text is not a number.
bool ExpParseNumber(std::string_view text, double& v);
// v with exactly `decimals` decimals, rounded half away from zero, "-" for a negative value.
std::string ExpFormatFixed(double v, int decimals);
// STR: right-aligned in `width`, `decimals` decimals; width "*" characters when it does not fit.
std::string ExpStr(double v, int width, int decimals);

// ---------------------------------------------------------------------------------------------
// The function library.
namespace expr {
class TCall;
}

using TExpFunctionImpl = void (*)(expr::TCall& call, TExpValue& out);

struct TExpFunction {
  const char* name;         // registered name, upper case except "Round"
  TExpFunctionImpl impl;
  bool tableFunction;       // available only in expressions that belong to a table
};

// Finds a function by name, case-insensitively; null when there is none. Table functions are
// found only with `withTable`.
const TExpFunction* FindExpFunction(std::string_view name, bool withTable);

}  // namespace tallimo::dbf

