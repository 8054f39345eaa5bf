// Field value rules: numbers, dates, logicals and the raw text store, by the engine's value
// rules (Values.h).
#include "dbf/DbfField.h"

#include <cstring>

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

[[noreturn]] void InvalidValue(const char* what, const std::string& field) {
  // The two arguments fill the two %s of "Invalid %s value for field %s" in that order.
  ThrowDbf(TDbfErrorKind::kInvalidValue, msg::kInvalidValue, {what, field});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TDbfField

void TDbfField::PutRaw(char* record, std::string_view text) const {
  char* p = record + offset;
  // The field is blanked first, so a shorter text leaves spaces. For example, "42" in an N field
  // of width 5 becomes three spaces followed by 42, and in a C field 42 followed by three spaces.
  std::memset(p, ' ', width);
  size_t n = text.size() < width ? text.size() : width;
  if (type == 'C' || type == 'D' || type == 'L')
    std::memcpy(p, text.data(), n);
  else
    std::memcpy(p + width - n, text.data(), n);
}

double TDbfField::GetNumber(const char* record) const { return NumberOfFieldBytes(Raw(record)); }

bool TDbfField::PutNumber(char* record, double v) const {
  // Memo-type fields hold block numbers, so they are formatted with 0 decimals.
  std::string text = FormatNumber(v, static_cast<int>(IsMemo() ? 0 : decimals));
  // For example, 1234 in an N field of width 3 returns false and leaves the field unchanged.
  if (text.empty() || text.size() > width) return false;  // the field keeps its old content
  PutRaw(record, text);
  return true;
}

bool TDbfField::PutNumberText(char* record, std::string_view text) const {
  // Only trailing spaces go; leading spaces reach ParseNumber.
  text = TrimRight(text);
  if (text.empty()) return PutNumber(record, 0);
  double v = 0;
  if (!ParseNumber(text, v)) InvalidValue("Number", name);
  return PutNumber(record, v);
}

TJulianDay TDbfField::GetDate(const char* record) const { return DateOfFieldBytes(Raw(record)); }

void TDbfField::PutDate(char* record, TJulianDay jd) const {
  // Any day number not above 0 blanks the field.
  if (jd > 0) {
    PutRaw(record, JulianToDtos(jd));
  } else {
    PutRaw(record, "");
  }
}

void TDbfField::PutDateText(char* record, std::string_view text) const {
  text = TrimRight(text);
  if (text.empty()) return PutDate(record, kNoDate);
  // Eight digits that are no date (among them "00000000") store no date.
  if (text.size() == 8 && text.find_first_not_of("0123456789") == std::string_view::npos)
    return PutDate(record, JulianFromDtos(text));
  TJulianDay jd = kNoDate;
  if (!ParseDateText(text, jd)) InvalidValue("Date", name);
  PutDate(record, jd);
}

bool TDbfField::GetLogical(const char* record) const { return LogicalOfFieldBytes(Raw(record)); }

void TDbfField::PutLogical(char* record, bool v) const {
  // Only L fields accept a logical; SetFieldValue calls this only for them.
  if (type != 'L') InvalidValue("Logical", name);
  PutRaw(record, v ? "T" : "F");
}

void TDbfField::PutLogicalText(char* record, std::string_view text) const {
  bool v = false;
  if (!ParseLogicalText(text, v)) InvalidValue("Logical", name);
  PutRaw(record, v ? "T" : "F");
}

uint32_t TDbfField::MemoBlock(const char* record) const {
  double v = GetNumber(record);
  // The negated test also turns NaN into 0. Values below 1, or above the 32-bit range, give 0, and
  // fractions are cut off: 12.7 gives block 12.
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
      // A blank numeric field shows zero formatted with the field's decimals.
      if (s.empty()) return FormatNumber(0, static_cast<int>(decimals));
      return std::string(s);
    }
    case 'D':
      return JulianToText(GetDate(record));
    case 'L':
      return GetLogical(record) ? "T" : "F";
    case 'B':
      // Upper case means a block exists, lower case means the field is empty.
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
  // Numeric, date and logical texts are parsed and can throw; C and every other type are stored
  // raw.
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
