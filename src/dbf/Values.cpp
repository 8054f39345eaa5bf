// The value rules of the table engine (see Values.h).
#include "dbf/Values.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "dbf/Env.h"

namespace tallimo::dbf {

namespace {

// Every byte up to the space counts as blank, NUL and control characters included. The unsigned
// cast keeps bytes from 128 up from counting as blank.
bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= ' '; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  return s;
}

// The padding of stored bytes: spaces and NUL bytes at the end.
std::string_view TrimPadding(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// An empty text is not all digits, so the date readers reject an empty part such as the day in
// "/3/24".
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

// There is no overflow check: the callers here pass at most four digits, already checked by
// AllDigits.
int DigitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days since 1 January 1970 of a date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March so that a leap day falls at the end of a year, in 400-year eras
  // of 146097 days. For year 1970, month 1, day 1: y=1969, era=4, yoe=369, doy=306, doe=135080,
  // and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Added to days since 1970 to give the Julian day number, so day 0 becomes 2440588.
constexpr int64_t kUnixEpochJulian = 2440588;  // 1 January 1970
// YmdFromJulian refuses values from this plus one on, so fractions of the last day are still read.
constexpr double kLastJulian = 5373484;        // 31 December 9999

// The parts of a number text (see Values.h): sign, the digits before and after the point, and
// the exponent. False when the text does not have the one syntax.
struct TNumberParts {
  bool negative = false;
  std::string_view whole, fraction;
  int64_t exponent = 0;
};

// The accepted syntax is an optional sign, digits, optional point and digits, then an optional
// exponent. At least one digit must appear before or after the point: "-1.5e3", ".5" and "5." are
// read, "." is not.
bool SplitNumber(std::string_view text, TNumberParts& p) {
  std::string_view t = TrimBlanks(text);
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) p.negative = t[i++] == '-';
  size_t start = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  p.whole = t.substr(start, i - start);
  if (i < t.size() && t[i] == '.') {
    size_t f = ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    p.fraction = t.substr(f, i - f);
  }
  if (p.whole.empty() && p.fraction.empty()) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    size_t e = i;
    while (i < t.size() && IsDigit(t[i])) {
      // The exponent stops growing once it reaches 100000, so an endless run of digits cannot
      // overflow it. Such a value is still far out of range.
      if (p.exponent < 100000) p.exponent = p.exponent * 10 + (t[i] - '0');
      ++i;
    }
    // An exponent mark without digits, as in "1e", is no number.
    if (i == e) return false;
    if (negative) p.exponent = -p.exponent;
  }
  // Anything left after the number fails, as in "1.5x".
  return i == t.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dates

TJulianDay JulianFromYmd(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return kNoDate;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets 29 days only in a leap year: year 2000 is one, year 1900 is not (divisible by
  // 100 but not by 400). So year 2023, month 2, day 29 gives kNoDate.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return kNoDate;
  return static_cast<TJulianDay>(DaysFromCivil(year, month, day) + kUnixEpochJulian);
}

bool YmdFromJulian(double jdValue, int& year, int& month, int& day) {
  if (IsEmptyDate(jdValue) || jdValue >= kLastJulian + 1) return false;
  // Any fraction of the day is dropped, so 2440588.75 reads as the same day as 2440588.
  const int64_t jd = static_cast<int64_t>(jdValue);
  if (jd <= 0) return false;
  // This is the inverse of DaysFromCivil: the day is moved to a March-based count and split into
  // era, year of era and day of year.
  const int64_t z = jd - kUnixEpochJulian + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // Months 1 and 2 belong to the year after the March-based year.
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
  return true;
}

TJulianDay JulianToday() {
  const TLocalTime now = CurrentEnv().LocalTime();
  return JulianFromYmd(now.year, now.month, now.day);
}

std::string JulianToText(double jd) {
  int y, m, d;
  // A value that is no date gives an empty text, while JulianToDtos below gives eight spaces so
  // that the stored field keeps its width.
  if (!YmdFromJulian(jd, y, m, d)) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d, m, y);
  return buf;
}

std::string JulianToDtos(double jd) {
  int y, m, d;
  if (!YmdFromJulian(jd, y, m, d)) return std::string(8, ' ');
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  return buf;
}

TJulianDay JulianFromDtos(std::string_view text) {
  // Trailing padding is dropped, so "20240229" followed by spaces is read. Eight spaces trim to
  // nothing and give kNoDate.
  text = TrimPadding(text);
  if (text.size() != 8 || !AllDigits(text)) return kNoDate;
  return JulianFromYmd(DigitsValue(text.substr(0, 4)), DigitsValue(text.substr(4, 2)),
                       DigitsValue(text.substr(6, 2)));
}

bool ParseDateText(std::string_view text, TJulianDay& jd) {
  const std::string_view t = TrimBlanks(text);
  // Eight digits are read only as year, month and day. An impossible one such as "20230229" fails
  // without the slash form being tried.
  if (t.size() == 8 && AllDigits(t)) {
    const TJulianDay r = JulianFromDtos(t);
    if (r == kNoDate) return false;
    jd = r;
    return true;
  }
  const size_t s1 = t.find('/');
  if (s1 == std::string_view::npos) return false;
  const size_t s2 = t.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return false;
  const std::string_view d = t.substr(0, s1), m = t.substr(s1 + 1, s2 - s1 - 1), y = t.substr(s2 + 1);
  // Day and month take one or two digits and the year up to four. A third slash ends up in y and
  // fails AllDigits.
  if (!AllDigits(d) || d.size() > 2 || !AllDigits(m) || m.size() > 2 || !AllDigits(y) || y.size() > 4)
    return false;
  int year = DigitsValue(y);
  // A one- or two-digit year takes the current century: in the 2000s "5/3/24" gives year 2024. A
  // three-digit year is taken as written.
  if (y.size() <= 2) year += CurrentEnv().LocalTime().year / 100 * 100;
  const TJulianDay r = JulianFromYmd(year, DigitsValue(m), DigitsValue(d));
  if (r == kNoDate) return false;
  jd = r;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Numbers

bool ParseNumber(std::string_view text, double& v) {
  TNumberParts p;
  if (!SplitNumber(text, p)) return false;
  // from_chars reads the same syntax without the sign; the checks above ruled out its other
  // forms (inf, nan, hexadecimal).
  std::string_view t = TrimBlanks(text);
  // t is not empty, since SplitNumber found a digit. The sign is removed because from_chars
  // refuses '+', and it is applied at the end.
  if (t.front() == '+' || t.front() == '-') t.remove_prefix(1);
  double r = 0;
  const auto res = std::from_chars(t.data(), t.data() + t.size(), r, std::chars_format::general);
  // from_chars must have read the whole text.
  if (res.ptr != t.data() + t.size()) return false;
  if (res.ec == std::errc::result_out_of_range) {
    // Too large is no value; too small is the nearest value, 0. The place of the first
    // significant digit tells which.
    std::string_view whole = p.whole;
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    // place is the position of the first significant digit relative to the point. "1e400" gives
    // 1+400 and fails; "0.001e-400" gives -2-400 and reads as 0.
    const int64_t place = whole.empty()
        ? -static_cast<int64_t>(p.fraction.find_first_not_of('0')) + p.exponent
        : static_cast<int64_t>(whole.size()) + p.exponent;
    if (place > 0) return false;
    r = 0;
  } else if (res.ec != std::errc() || !std::isfinite(r)) {
    return false;
  }
  v = p.negative ? -r : r;
  return true;
}

TDecimalRead ParseDecimal(std::string_view text, TDecimal& d) {
  TNumberParts p;
  if (!SplitNumber(text, p)) return TDecimalRead::kNotANumber;
  // The significant digits, without leading zeros of the whole part and trailing zeros of the
  // fraction; scale counts the decimals kept.
  std::string_view whole = p.whole, fraction = p.fraction;
  while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  std::string digits(whole);
  digits += fraction;
  // For "0012.3400e1" the digits are "1234" and the scale is 2-1=1, so the value is 123.4.
  int64_t scale = static_cast<int64_t>(fraction.size()) - p.exponent;
  // Trailing zeros of the whole part are dropped while decimals remain: "100e-2" goes from "100"
  // scale 2 to "1" scale 0.
  while (scale > 0 && !digits.empty() && digits.back() == '0') {
    digits.pop_back();
    --scale;
  }
  size_t lead = digits.find_first_not_of('0');
  // Only zeros gives the zero decimal, with its sign dropped.
  if (lead == std::string::npos) {
    d = TDecimal{};
    return TDecimalRead::kOk;
  }
  digits.erase(0, lead);
  if (scale < 0) {
    // A negative scale becomes zeros appended: "12e3" gives "12000" with scale 0. The check comes
    // first so that a huge exponent never builds a huge string.
    if (static_cast<int64_t>(digits.size()) - scale > 19) return TDecimalRead::kOutOfRange;
    digits.append(static_cast<size_t>(-scale), '0');
    scale = 0;
  }
  if (digits.size() > 19 || scale > 18) return TDecimalRead::kOutOfRange;
  uint64_t value = 0;
  // At most 19 digits stay below the uint64 limit, so value cannot wrap. The next check refuses 19
  // digits above INT64_MAX, such as "9999999999999999999".
  for (char c : digits) value = value * 10 + static_cast<uint64_t>(c - '0');
  if (value > static_cast<uint64_t>(INT64_MAX)) return TDecimalRead::kOutOfRange;
  const int64_t v = static_cast<int64_t>(value);
  d = TDecimal{p.negative ? -v : v, static_cast<int>(scale)};
  return TDecimalRead::kOk;
}

std::string FormatNumber(double v, int decimals) {
  if (!std::isfinite(v)) return {};
  if (decimals < 0) decimals = 0;
  // The shortest decimal form of |v|, then rounded half away from zero at the wanted decimals.
  char buf[400];
  // Fixed notation with no precision gives the shortest round-trip digits with no exponent. 400
  // bytes hold the largest double's 309 whole digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t dot = text.find('.');
  std::string digits(text.substr(0, dot));  // the whole digits, then the kept decimals
  const std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  const size_t want = static_cast<size_t>(decimals);
  digits.reserve(digits.size() + want);
  for (size_t i = 0; i < want; ++i) digits.push_back(i < frac.size() ? frac[i] : '0');
  // The rounding works on the decimal text, not on the binary value: 2.675 at 2 decimals gives
  // "2.68". For 9.995 the carry turns "999" into "000", and the inserted '1' makes "10.00".
  if (frac.size() > want && frac[want] >= '5') {
    size_t i = digits.size();
    while (i > 0 && digits[i - 1] == '9') digits[--i] = '0';
    if (i > 0)
      ++digits[i - 1];
    else
      digits.insert(digits.begin(), '1');
  }
  const size_t intLen = digits.size() - want;
  std::string out = digits.substr(0, intLen);
  if (decimals > 0) out += "." + digits.substr(intLen);
  // A value that rounds to nothing gets no minus: -0.001 at 2 decimals gives "0.00".
  const bool zero = digits.find_first_not_of('0') == std::string::npos;
  if (v < 0 && !zero) out.insert(out.begin(), '-');
  return out;
}

std::string FormatNumberShortest(double v) {
  if (!std::isfinite(v)) return {};
  if (v == 0) v = 0;  // no "-0"
  char buf[64];
  // Without a format, to_chars takes whichever of fixed or scientific is shorter, so 1e20 gives
  // "1e+20".
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// ---------------------------------------------------------------------------------------------
// Logicals

bool IsTrueLetter(char c) { return c != '\0' && std::strchr("TtYyJj", c) != nullptr; }
// The NUL check is needed because strchr also finds the string's terminating NUL.
bool IsFalseLetter(char c) { return c != '\0' && std::strchr("FfNn", c) != nullptr; }

bool ParseLogicalText(std::string_view text, bool& v) {
  // An empty text reads as false and counts as a value.
  if (text.empty()) {
    v = false;
    return true;
  }
  // Only the first character counts, so "Yes" is true and "no" is false. A leading blank is not
  // skipped: " T" goes on to ParseNumber and fails.
  if (IsTrueLetter(text.front()) || IsFalseLetter(text.front())) {
    v = IsTrueLetter(text.front());
    return true;
  }
  double n = 0;
  // Any other text must be a number, and any nonzero number is true.
  if (!ParseNumber(text, n)) return false;
  v = n != 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Case

char AsciiUpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
// Only ASCII letters change; every other byte, including those from 128 up, stays as it is.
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
  // Texts of different lengths are never equal, so the loop may index both with the same i.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpperChar(a[i]) != AsciiUpperChar(b[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Field bytes

double NumberOfFieldBytes(std::string_view raw) {
  double v = 0;
  // Bytes that are no number, blank fields included, give 0, so a caller cannot tell them from a
  // stored zero.
  if (!ParseNumber(raw, v)) return 0;
  return v;
}

}  // namespace tallimo::dbf
