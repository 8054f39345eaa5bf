// Text, date and number helpers of the expression language (declared in ExpFunctions.h):
// kind names, case mapping (a–z / A–Z only), Windows-1252 collation, SOUNDEX, Julian days, and
// the locale-independent number reading and formatting.
#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/ExpFunctions.h"

namespace tallimo::dbf {

const char* ExpKindName(int kind) {
  static const char* const kNames[] = {"Unknown", "Empty",    "Any",     "Text",
                                       "Number",  "Integer",  "Date",    "DateTime",
                                       "Boolean", "Memo",     "Pointer"};
  if (kind < 0 || kind > 10) return "Invalid Value";
  return kNames[kind];
}

// ---------------------------------------------------------------------------------------------
// Case. Only a–z and A–Z change: expressions see the raw bytes of records, which are in the
// table's OEM code page, and the other programs of the shop compute their keys the same way.

char AsciiUpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
char AsciiLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

void AsciiUpperInPlace(std::string& s) {
  for (char& c : s) c = AsciiUpperChar(c);
}

void AsciiLowerInPlace(std::string& s) {
  for (char& c : s) c = AsciiLowerChar(c);
}

std::string AsciiUpper(std::string_view s) {
  std::string r(s);
  AsciiUpperInPlace(r);
  return r;
}

bool AsciiSameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpperChar(a[i]) != AsciiUpperChar(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Collation: three levels as the platform's string comparison has them.

namespace {

struct TWeight {
  uint16_t primary;    // base letter / digit / symbol
  uint8_t secondary;   // accent
  uint8_t tertiary;    // 0 lower case, 1 upper case
};

struct TCollation {
  std::array<TWeight, 256> w{};
  TCollation() {
    // Base letters of the accented Windows-1252 letters 0xC0–0xFF (upper-case half).
    static const char kBase[32] = {'A', 'A', 'A', 'A', 'A', 'A', 'A', 'C', 'E', 'E', 'E',
                                   'E', 'I', 'I', 'I', 'I', 'D', 'N', 'O', 'O', 'O', 'O',
                                   'O', 0,   'O', 'U', 'U', 'U', 'U', 'Y', 'T', 'S'};
    for (int c = 0; c < 256; ++c) w[c] = TWeight{static_cast<uint16_t>(c), 0, 0};
    auto letter = [this](int c, char base, int accent, bool upper) {
      w[c] = TWeight{static_cast<uint16_t>(400 + (base - 'A')), static_cast<uint8_t>(accent),
                     static_cast<uint8_t>(upper ? 1 : 0)};
    };
    for (int c = 'A'; c <= 'Z'; ++c) letter(c, static_cast<char>(c), 0, true);
    for (int c = 'a'; c <= 'z'; ++c) letter(c, static_cast<char>(c - 32), 0, false);
    for (int c = '0'; c <= '9'; ++c) w[c] = TWeight{static_cast<uint16_t>(300 + c - '0'), 0, 0};
    for (int i = 0; i < 32; ++i) {
      if (kBase[i] == 0) continue;
      letter(0xC0 + i, kBase[i], i + 1, i != 31);  // 0xDF (sharp s) has no upper case
      if (0xE0 + i != 0xF7) letter(0xE0 + i, kBase[i], i + 1, false);
    }
    letter(0xFF, 'Y', 40, false);
    letter(0x9F, 'Y', 40, true);
    letter(0x8A, 'S', 41, true);
    letter(0x9A, 'S', 41, false);
    letter(0x8C, 'O', 42, true);
    letter(0x9C, 'O', 42, false);
    letter(0x8E, 'Z', 43, true);
    letter(0x9E, 'Z', 43, false);
    letter(0x83, 'F', 44, false);
  }
};

const TCollation& Collation() {
  static const TCollation c;
  return c;
}

}  // namespace

int AnsiCompareStr(std::string_view a, std::string_view b) {
  const auto& w = Collation().w;
  const size_t n = std::min(a.size(), b.size());
  for (int level = 0; level < 3; ++level) {
    for (size_t i = 0; i < n; ++i) {
      const TWeight& x = w[static_cast<unsigned char>(a[i])];
      const TWeight& y = w[static_cast<unsigned char>(b[i])];
      int dx = level == 0 ? x.primary : level == 1 ? x.secondary : x.tertiary;
      int dy = level == 0 ? y.primary : level == 1 ? y.secondary : y.tertiary;
      if (dx != dy) return dx < dy ? -1 : 1;
    }
    if (level == 0 && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  return 0;
}

std::string Soundex(std::string_view s) {
  std::string up = AsciiUpper(s);
  if (up.empty()) return "0000";
  if (up.size() == 1) return up + "000";
  auto code = [](char c) -> char {
    switch (c) {
      case 'B': case 'F': case 'P': case 'V': return '1';
      case 'C': case 'G': case 'J': case 'K': case 'Q': case 'S': case 'X': case 'Z': return '2';
      case 'D': case 'T': return '3';
      case 'L': return '4';
      case 'M': case 'N': return '5';
      case 'R': return '6';
      default: return 0;
    }
  };
  std::string codes(1, up[0]);
  for (size_t i = 1; i < up.size(); ++i)
    if (char d = code(up[i])) codes.push_back(d);
  std::string out(1, codes[0]);
  for (size_t i = 1; i < codes.size() && out.size() < 4; ++i)
    if (codes[i] != codes[i - 1]) out.push_back(codes[i]);
  out += "0000";
  out.resize(4);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Julian days.

int32_t ExpJulianFromYmd(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int dim = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > dim) return 0;
  // Proleptic Gregorian calendar to Julian day number.
  int a = (14 - month) / 12;
  int y = year + 4800 - a;
  int m = month + 12 * a - 3;
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

bool ExpYmdFromJulian(double jdValue, int& year, int& month, int& day) {
  if (IsEmptyDate(jdValue) || jdValue > 1e8) return false;
  int64_t jd = static_cast<int64_t>(jdValue);
  if (jd <= 0) return false;
  int64_t a = jd + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  month = static_cast<int>(m + 3 - 12 * (m / 10));
  year = static_cast<int>(100 * b + d - 4800 + m / 10);
  return year >= 1 && year <= 9999;
}

int32_t ExpJulianToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return ExpJulianFromYmd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int DigitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

}  // namespace

int32_t ExpParseDate(std::string_view text) {
  std::string_view t = core::TrimRightBlank(core::TrimLeftBlank(text));
  if (t.empty()) return 0;
  if (t.size() == 8 && AllDigits(t))
    return ExpJulianFromYmd(DigitsValue(t.substr(0, 4)), DigitsValue(t.substr(4, 2)),
                            DigitsValue(t.substr(6, 2)));
  // dd/mm/yyyy, also d/m/yy.
  std::string_view parts[3];
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t slash = i < 2 ? t.find('/', start) : std::string_view::npos;
    if (i < 2 && slash == std::string_view::npos) return 0;
    parts[i] = t.substr(start, i < 2 ? slash - start : std::string_view::npos);
    start = slash + 1;
  }
  for (int i = 0; i < 3; ++i)
    if (!AllDigits(parts[i]) || parts[i].size() > (i == 2 ? 4u : 2u)) return 0;
  int day = DigitsValue(parts[0]);
  int month = DigitsValue(parts[1]);
  int year = DigitsValue(parts[2]);
  if (parts[2].size() <= 2) {
    // A two-digit year lies within 50 years of the current year.
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    int current = tm.tm_year + 1900;
    int century = current / 100 * 100;
    year += century;
    if (year > current + 50) year -= 100;
    if (year <= current - 50) year += 100;
  }
  return ExpJulianFromYmd(year, month, day);
}

// ---------------------------------------------------------------------------------------------
// Numbers.

bool ExpParseNumber(std::string_view text, double& v) {
  std::string_view t = core::TrimRightBlank(core::TrimLeftBlank(text));
  if (t.empty()) return false;
  bool negative = false;
  if (t[0] == '+' || t[0] == '-') {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // Digits, point, digits, exponent: no "inf", "nan" or hexadecimal forms.
  if (t.empty() || !((t[0] >= '0' && t[0] <= '9') || t[0] == '.')) return false;
  double r = 0;
  auto res = std::from_chars(t.data(), t.data() + t.size(), r, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // ptr is at the end of the matched pattern; the value overflowed or underflowed.
    size_t e = t.find_first_of("eE");
    r = (e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-') ? 0.0 : HUGE_VAL;
    res.ec = std::errc();
  }
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return false;
  v = negative ? -r : r;
  return true;
}

std::string ExpFormatFixed(double v, int decimals) {
  if (decimals < 0) decimals = 0;
  if (!std::isfinite(v)) return v != v ? "nan" : (v < 0 ? "-inf" : "inf");
  // Round half away from zero on the decimal value written: a few units of the last place are
  // added away from zero, so 2.675 (held as 2.67499999…) rounds to 2.68.
  if (decimals <= 15) {
    double scale = std::pow(10.0, decimals);
    double scaled = v * scale;
    if (std::fabs(scaled) < 9e15) {
      double r = std::round(scaled * (1 + 4 * DBL_EPSILON));
      int64_t whole = static_cast<int64_t>(std::fabs(r));
      std::string digits = std::to_string(whole);
      if (decimals > 0) {
        if (digits.size() <= static_cast<size_t>(decimals))
          digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
        digits.insert(digits.size() - static_cast<size_t>(decimals), 1, '.');
      }
      if (r < 0) digits.insert(0, 1, '-');
      return digits;
    }
  }
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                           std::min(decimals, 60));
  if (res.ec != std::errc()) return std::string(static_cast<size_t>(decimals) + 1, '*');
  std::string s(buf, res.ptr);
  if (s == "-0" || s.rfind("-0.", 0) == 0) {
    if (s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);
  }
  if (decimals > 60) s.append(static_cast<size_t>(decimals - 60), '0');
  return s;
}

std::string ExpStr(double v, int width, int decimals) {
  if (width <= 0) return {};
  if (decimals < 0) decimals = 0;
  // A text with more decimals than the width can never fit.
  if (!std::isfinite(v) || decimals >= width) return std::string(static_cast<size_t>(width), '*');
  std::string s = ExpFormatFixed(v, decimals);
  if (s.size() > static_cast<size_t>(width)) return std::string(static_cast<size_t>(width), '*');
  s.insert(0, static_cast<size_t>(width) - s.size(), ' ');
  return s;
}

std::string ExpValueText(const TExpValue& v) {
  switch (v.kind) {
    case TExpKind::Text:
    case TExpKind::Memo:
      return v.text;
    case TExpKind::Boolean:
      return v.boolean ? "T" : "F";
    case TExpKind::Date:
    case TExpKind::DateTime: {
      int y = 0, m = 0, d = 0;
      if (!ExpYmdFromJulian(v.number, y, m, d)) return {};
      char buf[16];
      std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d, m, y);
      return buf;
    }
    case TExpKind::Number:
    case TExpKind::Integer: {
      double n = v.number == 0 ? 0.0 : v.number;  // no "-0"
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, n);
      return std::string(buf, res.ptr);
    }
    default:
      return {};
  }
}

}  // namespace tallimo::dbf
