// Values of the SQL layer: statements whose parameters are typed by their values, text turned
// into what a column holds, the exact values of a row for finding it again, the text of values.
#include "db/SqlValues.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/TextHelpers.h"
#include "db/SqlQuery.h"
#include "dbf/Values.h"

using namespace Firebird;

namespace tallimo::db {

namespace {

// The SQL type a parameter of this value is cast to (empty for NULL, which stays a bare "?").
std::string CastType(const TSqlValue& v) {
  if (std::holds_alternative<std::int64_t>(v)) return "BIGINT";
  if (std::holds_alternative<double>(v)) return "DOUBLE PRECISION";
  if (auto* dec = std::get_if<TSqlDecimal>(&v)) {
    if (dec->scale < 0 || dec->scale > 18) throw ESqlError("A decimal parameter has an invalid scale");
    return "NUMERIC(18, " + std::to_string(dec->scale) + ")";
  }
  if (std::holds_alternative<TSqlDate>(v)) return "DATE";
  if (std::holds_alternative<TSqlTimestamp>(v)) return "TIMESTAMP";
  if (auto* text = std::get_if<std::string>(&v)) {
    if (text->size() > 32765) throw ESqlError("A text parameter is too long");
    return "VARCHAR(" + std::to_string(text->empty() ? 1 : text->size()) + ") CHARACTER SET WIN1252";
  }
  return "";
}


bool IsBlankText(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The text of a date (and time) in the program's short date format, read by the engine's one
// date reader: "dd/mm/yyyy" (d/m/yy: a two-digit year in the current century) or yyyymmdd, with
// a time "hh:nn[:ss]" after a blank when `withTime`. False when the text is none of these.
bool DateTimeFromText(const std::string& text, bool withTime, TSqlTimestamp* out) {
  std::string t = core::Trim(text);
  std::string timePart;
  const size_t blank = t.find(' ');
  if (blank != std::string::npos) {
    if (!withTime) return false;
    timePart = core::Trim(t.substr(blank + 1));
    t.resize(blank);
  }
  dbf::TJulianDay jd = dbf::kNoDate;
  if (!dbf::ParseDateText(t, jd)) return false;
  TSqlTimestamp r;
  dbf::YmdFromJulian(jd, r.date.year, r.date.month, r.date.day);
  if (!timePart.empty()) {
    int used = 0;
    const int n = std::sscanf(timePart.c_str(), "%2d:%2d%n:%2d%n", &r.hour, &r.minute, &used, &r.second, &used);
    if (n < 2 || static_cast<size_t>(used) != timePart.size() || r.hour > 23 || r.minute > 59 || r.second > 59 ||
        r.hour < 0 || r.minute < 0 || r.second < 0)
      return false;
  }
  *out = r;
  return true;
}

// Text given for a column of a number kind, converted exactly to what the column holds: whole
// numbers for integer columns, decimals up to the column's scale for NUMERIC/DECIMAL, the
// nearest double for floating point. A value the column cannot hold as it was written (more
// decimals than it keeps, beyond its range) is refused: never stored altered.
TSqlValue NumberForColumn(const std::string& text, const std::string& column, TFieldType type, unsigned sqlType,
                          int scale) {
  const std::string quoted = "'" + text + "'";
  if (type == TFieldType::Float) {
    double v = 0;
    if (!dbf::ParseNumber(text, v)) throw ESqlError(quoted + " is not a valid floating point value");
    if (sqlType == SQL_FLOAT && std::fabs(v) > 3.4028234663852886e38)
      throw ESqlError(quoted + " is out of range for column " + column);
    return v;
  }
  const bool whole = type != TFieldType::BCD;
  dbf::TDecimal d;
  switch (dbf::ParseDecimal(text, d)) {
    case dbf::TDecimalRead::kNotANumber:
      throw ESqlError(quoted + (whole ? " is not a valid integer value" : " is not a valid floating point value"));
    case dbf::TDecimalRead::kOutOfRange:
      throw ESqlError(quoted + " is out of range for column " + column);
    case dbf::TDecimalRead::kOk:
      break;
  }
  const int keep = scale < 0 ? -scale : 0;  // decimals the column keeps
  if (d.scale > keep) {
    if (whole) throw ESqlError(quoted + " is not a valid integer value");
    throw ESqlError(quoted + " has more decimals than column " + column + " keeps (" + std::to_string(keep) + ")");
  }
  __int128 raw = d.digits;
  for (int i = d.scale; i < keep; ++i) raw *= 10;
  __int128 lo = INT64_MIN, hi = INT64_MAX;
  if (sqlType == SQL_SHORT) lo = INT16_MIN, hi = INT16_MAX;
  if (sqlType == SQL_LONG) lo = INT32_MIN, hi = INT32_MAX;
  if (raw < lo || raw > hi) throw ESqlError(quoted + " is out of range for column " + column);
  if (whole) return static_cast<std::int64_t>(raw);
  return TSqlDecimal{static_cast<std::int64_t>(raw), keep};
}

}  // namespace

// The statement with every "?" marker (outside literals, quoted names and comments) written as
// CAST(? AS <type of its value>): the database then types each parameter by its value, not by
// the column or expression it meets. Throws ESqlError when the markers and values differ in
// number.
std::string TypedStatement(const std::string& sql, const TSqlParams& params) {
  std::string out;
  out.reserve(sql.size() + 40 * params.size());
  size_t marker = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    size_t end = i;
    if (c == '\'' || c == '"') {
      end = sql.find(c, i + 1);  // a doubled quote inside is read as two literals: the same text
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      end = sql.find('\n', i);
    } else if (c == '/' && i + 1 < sql.size() && sql[i + 1] == '*') {
      end = sql.find("*/", i + 2);
      if (end != std::string::npos) ++end;
    } else if (c == '?') {
      if (marker < params.size()) {
        const std::string type = CastType(params[marker]);
        out += type.empty() ? "?" : "CAST(? AS " + type + ")";
      }
      ++marker;
      continue;
    }
    if (end == std::string::npos) end = sql.size() - 1;
    out.append(sql, i, end - i + 1);
    i = end;
  }
  if (marker != params.size())
    throw ESqlError("The statement takes " + std::to_string(marker) + " parameters, " +
                    std::to_string(params.size()) + " given");
  return out;
}

std::string SqlValueText(const TSqlValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return FormatFloat(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* dec = std::get_if<TSqlDecimal>(&v)) return FormatScaled(dec->value, -dec->scale);
  char buf[64];
  if (const auto* date = std::get_if<TSqlDate>(&v)) {
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", date->day, date->month, date->year);
    return buf;
  }
  if (const auto* ts = std::get_if<TSqlTimestamp>(&v)) {
    if (ts->hour == 0 && ts->minute == 0 && ts->second == 0)
      std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", ts->date.day, ts->date.month, ts->date.year);
    else
      std::snprintf(buf, sizeof buf, "%02d/%02d/%04d %02d:%02d:%02d", ts->date.day, ts->date.month,
                    ts->date.year, ts->hour, ts->minute, ts->second);
    return buf;
  }
  return std::string();
}

TSqlValue TField::ParamValue() const {
  if (IsNull()) return std::monostate{};
  const unsigned char* p = Data() + offset_;
  switch (type_) {
    case TFieldType::SmallInt:
    case TFieldType::Integer:
    case TFieldType::LargeInt: return AsInteger();
    case TFieldType::Float: return AsFloat();
    case TFieldType::BCD: {
      std::int64_t raw;
      if (sqlType_ == SQL_SHORT) { ISC_SHORT x; std::memcpy(&x, p, sizeof x); raw = x; }
      else if (sqlType_ == SQL_LONG) { ISC_LONG x; std::memcpy(&x, p, sizeof x); raw = x; }
      else { ISC_INT64 x; std::memcpy(&x, p, sizeof x); raw = x; }
      return TSqlDecimal{raw, -scale_};
    }
    case TFieldType::Date:
    case TFieldType::DateTime: {
      TSqlTimestamp ts;
      ISC_DATE date;
      ISC_TIME time = 0;
      if (sqlType_ == SQL_TYPE_DATE) {
        std::memcpy(&date, p, sizeof date);
      } else {
        ISC_TIMESTAMP x;
        std::memcpy(&x, p, sizeof x);
        date = x.timestamp_date;
        time = x.timestamp_time;
      }
      unsigned y, m, d, hh, nn, ss, frac;
      IUtil* util = FbMaster()->getUtilInterface();
      util->decodeDate(date, &y, &m, &d);
      util->decodeTime(time, &hh, &nn, &ss, &frac);
      ts.date = TSqlDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
      if (type_ == TFieldType::Date) return ts.date;
      ts.hour = static_cast<int>(hh);
      ts.minute = static_cast<int>(nn);
      ts.second = static_cast<int>(ss);
      ts.fraction = static_cast<int>(frac);
      return ts;
    }
    case TFieldType::Time: {
      ISC_TIME t;
      std::memcpy(&t, p, sizeof t);
      unsigned h, n, sec, f;
      FbMaster()->getUtilInterface()->decodeTime(t, &h, &n, &sec, &f);
      char buf[32];
      std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%04u", h, n, sec, f);
      return std::string(buf);
    }
    case TFieldType::Boolean: return std::string(*p ? "TRUE" : "FALSE");
    default: return AsString();
  }
}

TSqlValue ValueForColumn(const TField& f, const TSqlValue& value) {
  const auto* text = std::get_if<std::string>(&value);
  if (!text) return value;
  switch (f.DataType()) {
    case TFieldType::SmallInt:
    case TFieldType::Integer:
    case TFieldType::LargeInt:
    case TFieldType::BCD:
    case TFieldType::Float:
      // An empty number is no value, as an empty field of a DBF table holds none.
      if (IsBlankText(*text)) return std::monostate{};
      return NumberForColumn(*text, f.FieldName(), f.DataType(), f.sqlType_, f.scale_);
    case TFieldType::Date:
    case TFieldType::DateTime: {
      if (IsBlankText(*text)) return std::monostate{};
      TSqlTimestamp ts;
      const bool withTime = f.DataType() == TFieldType::DateTime;
      if (!DateTimeFromText(*text, withTime, &ts)) throw ESqlError("'" + *text + "' is not a valid date");
      if (!withTime) return ts.date;
      return ts;
    }
    default:
      return value;
  }
}

}  // namespace tallimo::db
