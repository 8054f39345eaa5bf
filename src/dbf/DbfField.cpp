// Field value rules: numbers, dates, logicals and the raw text store.
#include "dbf/DbfField.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dbf/DbfError.h"

namespace tallimo::dbf {

namespace {

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimRight(s);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

int Digits(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Days from 1 March of year 0 style civil calendar (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;  // days since 1970-01-01
}

constexpr int64_t kUnixEpochJulian = 2440588;  // 1 January 1970

[[noreturn]] void InvalidValue(const char* what, const std::string& field) {
  ThrowDbf(TDbfErrorKind::kInvalidValue, msg::kInvalidValue, {what, field});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Dates

TJulianDay JulianFromYmd(int year, int month, int day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return kNoDate;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int maxDay = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > maxDay) return kNoDate;
  return static_cast<TJulianDay>(DaysFromCivil(year, month, day) + kUnixEpochJulian);
}

bool YmdFromJulian(TJulianDay jd, int& year, int& month, int& day) {
  if (jd <= 0) return false;
  int64_t z = static_cast<int64_t>(jd) - kUnixEpochJulian + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
  return true;
}

TJulianDay JulianToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return JulianFromYmd(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string JulianToText(TJulianDay jd) {
  int y, m, d;
  if (!YmdFromJulian(jd, y, m, d)) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", d, m, y);
  return buf;
}

std::string JulianToDtos(TJulianDay jd) {
  int y, m, d;
  if (!YmdFromJulian(jd, y, m, d)) return std::string(8, ' ');
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, m, d);
  return buf;
}

bool ParseDateText(std::string_view text, TJulianDay& jd) {
  text = Trim(text);
  if (text.size() == 8 && AllDigits(text)) {
    jd = JulianFromYmd(Digits(text.substr(0, 4)), Digits(text.substr(4, 2)), Digits(text.substr(6, 2)));
    return jd != kNoDate;
  }
  size_t s1 = text.find('/');
  if (s1 == std::string_view::npos) return false;
  size_t s2 = text.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return false;
  std::string_view d = text.substr(0, s1), m = text.substr(s1 + 1, s2 - s1 - 1), y = text.substr(s2 + 1);
  if (d.empty() || d.size() > 2 || m.empty() || m.size() > 2 || !(y.size() == 2 || y.size() == 4) ||
      !AllDigits(d) || !AllDigits(m) || !AllDigits(y))
    return false;
  int year = Digits(y);
  if (y.size() == 2) year += year < 50 ? 2000 : 1900;
  jd = JulianFromYmd(year, Digits(m), Digits(d));
  return jd != kNoDate;
}

// ---------------------------------------------------------------------------------------------
// Numbers

std::string FormatNumber(double v, int decimals) {
  if (decimals < 0) decimals = 0;
  if (decimals > 30) decimals = 30;
  if (!std::isfinite(v)) v = 0;
  // Round half away from zero on the shortest decimal form of v, so 1.005 gives 1.01 as written.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::fixed);
  std::string_view text(buf, res.ptr - buf);
  size_t dot = text.find('.');
  std::string digits(text.substr(0, dot));  // integer digits, then the kept decimals
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  for (int i = 0; i < decimals; ++i) digits.push_back(i < static_cast<int>(frac.size()) ? frac[i] : '0');
  if (static_cast<int>(frac.size()) > decimals && frac[decimals] >= '5') {
    int i = static_cast<int>(digits.size()) - 1;
    while (i >= 0 && digits[i] == '9') digits[i--] = '0';
    if (i >= 0)
      ++digits[i];
    else
      digits.insert(digits.begin(), '1');
  }
  size_t intLen = digits.size() - static_cast<size_t>(decimals);
  std::string out = digits.substr(0, intLen);
  if (decimals > 0) out += "." + digits.substr(intLen);
  bool zero = digits.find_first_not_of('0') == std::string::npos;
  if (v < 0 && !zero) out.insert(out.begin(), '-');
  return out;
}

bool ParseNumber(std::string_view text, double& v) {
  text = Trim(text);
  if (text.empty()) return false;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  double r = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), r, std::chars_format::general);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  if (!std::isfinite(r)) return false;
  v = negative ? -r : r;
  return true;
}

// ---------------------------------------------------------------------------------------------
// TDbfField

void TDbfField::PutRaw(char* record, std::string_view text) const {
  char* p = record + offset;
  std::memset(p, ' ', width);
  size_t n = text.size() < width ? text.size() : width;
  if (type == 'C' || type == 'D' || type == 'L')
    std::memcpy(p, text.data(), n);
  else
    std::memcpy(p + width - n, text.data(), n);
}

double TDbfField::GetNumber(const char* record) const {
  std::string_view s = TrimRight(Raw(record));
  double v = 0;
  if (s.empty() || !ParseNumber(s, v)) return 0;
  return v;
}

bool TDbfField::PutNumber(char* record, double v) const {
  std::string text = FormatNumber(v, static_cast<int>(IsMemo() ? 0 : decimals));
  if (text.size() > width) return false;  // the field keeps its old content
  PutRaw(record, text);
  return true;
}

bool TDbfField::PutNumberText(char* record, std::string_view text) const {
  text = TrimRight(text);
  if (text.empty()) return PutNumber(record, 0);
  double v = 0;
  if (!ParseNumber(text, v)) InvalidValue("Number", name);
  return PutNumber(record, v);
}

TJulianDay TDbfField::GetDate(const char* record) const {
  std::string_view s = TrimRight(Raw(record));
  if (s.size() != 8 || s == "00000000" || !AllDigits(s)) return kNoDate;
  return JulianFromYmd(Digits(s.substr(0, 4)), Digits(s.substr(4, 2)), Digits(s.substr(6, 2)));
}

void TDbfField::PutDate(char* record, TJulianDay jd) const {
  if (jd > 0) {
    PutRaw(record, JulianToDtos(jd));
  } else {
    PutRaw(record, "");
  }
}

void TDbfField::PutDateText(char* record, std::string_view text) const {
  text = TrimRight(text);
  if (text.empty() || text == "00000000") return PutDate(record, kNoDate);
  if (text.size() == 8 && AllDigits(text))
    return PutDate(record, JulianFromYmd(Digits(text.substr(0, 4)), Digits(text.substr(4, 2)),
                                         Digits(text.substr(6, 2))));
  TJulianDay jd = kNoDate;
  if (!ParseDateText(text, jd)) InvalidValue("Date", name);
  PutDate(record, jd);
}

bool TDbfField::GetLogical(const char* record) const {
  if (width == 0) return false;
  return std::strchr("TtYyJj", record[offset]) != nullptr && record[offset] != '\0';
}

void TDbfField::PutLogical(char* record, bool v) const {
  if (type != 'L') InvalidValue("Logical", name);
  PutRaw(record, v ? "T" : "F");
}

void TDbfField::PutLogicalText(char* record, std::string_view text) const {
  if (text.empty()) return PutRaw(record, "F");
  char c = text.front();
  if (c != '\0' && std::strchr("TtYyJj", c)) return PutRaw(record, "T");
  if (c != '\0' && std::strchr("FfNn", c)) return PutRaw(record, "F");
  double v = 0;
  if (!ParseNumber(text, v)) InvalidValue("Logical", name);
  PutRaw(record, v != 0 ? "T" : "F");
}

uint32_t TDbfField::MemoBlock(const char* record) const {
  double v = GetNumber(record);
  if (!(v >= 1) || v > 4294967295.0) return 0;
  return static_cast<uint32_t>(v);
}

std::string TDbfField::AsText(const char* record) const {
  switch (type) {
    case 'C':
      return std::string(TrimRight(Raw(record)));
    case 'N':
    case 'F': {
      std::string_view s = Trim(Raw(record));
      if (s.empty()) return FormatNumber(0, static_cast<int>(decimals));
      return std::string(s);
    }
    case 'D':
      return JulianToText(GetDate(record));
    case 'L':
      return GetLogical(record) ? "T" : "F";
    case 'B':
      return MemoBlock(record) ? "--BINARY--" : "--binary--";
    case 'G':
      return MemoBlock(record) ? "-GENERAL--" : "-general--";
    case 'M': {
      uint32_t b = MemoBlock(record);
      return b ? std::to_string(b) : std::string();
    }
    default:
      return std::string(Trim(Raw(record)));
  }
}

void TDbfField::PutText(char* record, std::string_view text) const {
  switch (type) {
    case 'N':
    case 'F':
      PutNumberText(record, text);
      break;
    case 'D':
      PutDateText(record, text);
      break;
    case 'L':
      PutLogicalText(record, text);
      break;
    default:
      PutRaw(record, text);
      break;
  }
}

}  // namespace tallimo::dbf
