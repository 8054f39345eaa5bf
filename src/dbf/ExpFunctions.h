// Values and the function library of key and filter expressions (ExpHandler.h): the value
// kinds with their names, the built-in functions (ABS … VAL and the table functions RECNO,
// DELETED, BOF, EOF, TYPE, FIELDNO), and the text helpers they share with index code (collation,
// SOUNDEX, STR formatting).
//
// Decisions of our own, used by the functions below:
// - ROUND(n [, d]) rounds n to d decimals (d of another kind or missing counts as 0; a negative d
//   rounds to tens, hundreds, …), half away from zero.
// - x ^ n with the truncated exponent below 1 (0 or negative) is the real power function pow(x, n)
//   of the untruncated exponent; from 1 to 1024 it is repeated multiplication; above, pow() again.
// - Wildcard comparison (WildcardMatch in ExpHandler.h): anchored at both ends, "*" ("%")
//   matches any run, "?" ("_") exactly one character.
// - The "text of a value" (PADx, dbftool eval): Text as is, Number in the shortest form that reads
//   back the same ("50", "3.14"; "" when not finite), Date as dd/mm/yyyy ("" for no date),
//   Boolean "T" / "F".
// - Text results are limited to kMaxExpText bytes: a count or width above it (SPACE, PADx, LEFT,
//   STR, STRZERO) raises "Argument for %s must be %s" with the function and "0 to 65535".
// - MOD with a divisor whose integer part is 0 raises "Argument for %s must be %s" ("MOD", "<> 0").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// Text helpers. Case (UPPER, LOWER, ATC, PROPER, SOUNDEX and the case-insensitive compare of
// filters) changes only a–z / A–Z (Values.h).
// Locale-aware, case-sensitive comparison in the manner of the platform's string collation:
// letters first by their base letter (accents and case ignored), then by accent, then lower case
// before upper case; other characters by code. -1, 0 or 1.
int AnsiCompareStr(std::string_view a, std::string_view b);
// SOUNDEX code of four characters.
std::string Soundex(std::string_view s);

// Dates, numbers and the values of field bytes follow the engine's value rules (Values.h):
// CTOD, {…} literals and date search keys read dates with ParseDateText, VAL and numeric
// literals numbers with ParseNumber; STR and numeric keys format with FormatNumber.

// STR: right-aligned in `width`, `decimals` decimals; width "*" characters when it does not fit
// (a value that is not finite never fits).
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

