// Index key bytes (numbers, dates, search texts), the ordering of key values, and the wildcard
// match of filters.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/ExpHandler.h"
#include "dbf/Values.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Keys.

std::string NumberKey(double v, int size, int decimals) {
  if (size <= 0) return {};
  if (decimals < 0) decimals = 0;
  bool negative = v < 0;
  std::string s;
  if (decimals < size) s = FormatNumber(std::fabs(v), decimals);  // empty when not finite
  if (!s.empty() && s.size() <= static_cast<size_t>(size)) {
    s.insert(0, static_cast<size_t>(size) - s.size(), '0');
  } else {
    // Too wide for the key (or not a number): the largest key of that sign, so that the order of
    // values is kept as far as the key can show it.
    s.assign(static_cast<size_t>(size), '9');
    if (decimals > 0 && decimals < size) s[static_cast<size_t>(size - decimals - 1)] = '.';
  }
  if (s.find_first_not_of("0.") == std::string::npos) negative = false;  // -0 is 0
  if (negative)
    for (char& c : s)
      if (c >= '0' && c <= '9') c = static_cast<char>(92 - c);
  return s;
}

std::string DateKey(double julianDay) { return JulianToDtos(julianDay); }

std::string SearchKey(const TExpKeyInfo& info, std::string_view text) {
  switch (info.kind) {
    case 'N': {
      double v = 0;
      if (!ParseNumber(text, v)) v = 0;
      return NumberKey(v, info.size, info.decimals);
    }
    case 'D': {
      TJulianDay jd = kNoDate;
      ParseDateText(text, jd);
      return DateKey(jd);
    }
    default:
      return std::string(core::TrimRightSpaces(text));
  }
}

int CompareKeyValues(const TExpValue& a, const TExpValue& b) {
  if (IsNumericKind(a.kind) && IsNumericKind(b.kind))
    return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  if (IsTextKind(a.kind) && IsTextKind(b.kind)) {
    std::string_view x = core::TrimRightSpaces(a.text), y = core::TrimRightSpaces(b.text);
    size_t n = std::min(x.size(), y.size());
    int c = n ? std::memcmp(x.data(), y.data(), n) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
  }
  if (a.kind == TExpKind::Boolean && b.kind == TExpKind::Boolean)
    return a.boolean == b.boolean ? 0 : a.boolean ? 1 : -1;
  throw EDbfError(TDbfErrorKind::kIndex, msg::kVariantMismatch);
}

// Anchored glob match without recursion: on a mismatch after an "any run" the run grows by one.
bool WildcardMatch(std::string_view text, std::string_view pattern, char anyRun, char oneChar) {
  size_t t = 0, p = 0;
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == anyRun) {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == oneChar || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == anyRun) ++p;
  return p == pattern.size();
}

}  // namespace tallimo::dbf
