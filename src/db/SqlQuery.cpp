/*
 * Binds statement parameters into client-library message buffers, runs statements through the
 * connection, and keeps every result row in memory as its raw message bytes. Each TField records
 * where its column lies in those bytes and decodes it from the current row on each read. Open
 * prepares the statement inside a callable passed to the connection's Run, where Fetch describes
 * the columns and copies the rows; Open then moves fields and rows into the query and points each
 * field back at it. Editing keeps pending values by field index; Post and Delete build INSERT,
 * UPDATE or DELETE text from quoted catalogue names with "?" markers, run it through
 * ExecuteDirectCount, and then reread the rows at the same record number. A field can be read only
 * while its query is active and not at Eof.
 */
#include "db/SqlQuery.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/TextHelpers.h"
#include "db/SqlIdentifier.h"
#include "dbf/Values.h"

using namespace Firebird;

namespace tallimo::db {

namespace {

// The SQL dialect passed to every prepare in this file.
constexpr unsigned kDialect = 3;
// Character set set on every text parameter in BuildInput, so that parameter text is sent in that
// character set.
constexpr unsigned kCharsetWin1252 = 53;

// The ThrowStatusWrapper turns a failed client call into a thrown exception. The destructor
// disposes the status at scope end, even while such an exception unwinds.
struct Status {
  Status() : wrapper(FbMaster()->getStatus()) {}
  ~Status() { wrapper.dispose(); }
  ThrowStatusWrapper wrapper;
};

template <typename T>
struct Released {  // releases a reference-counted client library object
  T* p = nullptr;
  // Release happens at scope end, so a client call that throws still drops the reference. A member
  // set back to nullptr is not released.
  ~Released() {
    if (p) p->release();
  }
};

// Maps a client type code, its nullable bit already cleared by the caller, to a TFieldType. An
// integer type with a negative scale is a NUMERIC or DECIMAL with decimals, so SQL_LONG with scale
// -2 becomes BCD. Blob subtype 1 is text and becomes Memo.
TFieldType KindOf(unsigned type, int scale, int subType) {
  switch (type) {
    case SQL_TEXT:
    case SQL_VARYING: return TFieldType::String;
    case SQL_SHORT: return scale < 0 ? TFieldType::BCD : TFieldType::SmallInt;
    case SQL_LONG: return scale < 0 ? TFieldType::BCD : TFieldType::Integer;
    case SQL_INT64: return scale < 0 ? TFieldType::BCD : TFieldType::LargeInt;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: return TFieldType::Float;
    case SQL_TYPE_DATE: return TFieldType::Date;
    case SQL_TIMESTAMP: return TFieldType::DateTime;
    case SQL_TYPE_TIME: return TFieldType::Time;
    case SQL_BOOLEAN: return TFieldType::Boolean;
    case SQL_BLOB: return subType == 1 ? TFieldType::Memo : TFieldType::Blob;
    default: return TFieldType::Unknown;
  }
}

// The input message: every parameter bound with the type of its value.
struct InputMessage {
  // Metadata the buffer is laid out by; it is passed to execute or openCursor along with buf.
  Released<IMessageMetadata> meta;
  // Each value sits at its parameter's offset, and a 16-bit null flag sits at its null offset.
  std::vector<unsigned char> buf;
};

// A real calendar date (31 February is none), else ESqlError.
ISC_DATE EncodeDate(const TSqlDate& date) {
  // The Julian conversion gives kNoDate for a day that does not exist, such as 31 February, so
  // that date is refused before encoding.
  if (dbf::JulianFromYmd(date.year, date.month, date.day) == dbf::kNoDate)
    throw ESqlError("A date parameter is out of range");
  return FbMaster()->getUtilInterface()->encodeDate(static_cast<unsigned>(date.year),
                                                    static_cast<unsigned>(date.month),
                                                    static_cast<unsigned>(date.day));
}

// Works in two passes. The first retypes each described parameter through a builder, giving it the
// type of its given value. The second lays out a zeroed buffer from the built metadata and writes
// each value and its null flag. The counts must match exactly. With no parameters, in stays empty
// and callers pass a null buffer.
void BuildInput(ThrowStatusWrapper* st, IStatement* stmt, const TSqlParams& params, InputMessage* in) {
  Released<IMessageMetadata> described;
  described.p = stmt->getInputMetadata(st);
  unsigned count = described.p->getCount(st);
  if (count != params.size())
    throw ESqlError("The statement takes " + std::to_string(count) + " parameters, " +
                    std::to_string(params.size()) + " given");
  if (count == 0) return;
  Released<IMetadataBuilder> b;
  b.p = described.p->getBuilder(st);
  for (unsigned i = 0; i < count; ++i) {
    const TSqlValue& v = params[i];
    // Scale and subtype are reset on every parameter so that the described ones do not carry over;
    // only a decimal sets a scale again.
    b.p->setScale(st, i, 0);
    b.p->setSubType(st, i, 0);
    if (std::holds_alternative<std::int64_t>(v)) {
      // The +1 sets the nullable bit of the type code, so the null flag written in the second pass
      // is honoured.
      b.p->setType(st, i, SQL_INT64 + 1);
      b.p->setLength(st, i, sizeof(ISC_INT64));
    } else if (std::holds_alternative<double>(v)) {
      b.p->setType(st, i, SQL_DOUBLE + 1);
      b.p->setLength(st, i, sizeof(double));
    } else if (auto* dec = std::get_if<TSqlDecimal>(&v)) {
      // The scale counts decimals and is stored negated. Value 12345 with scale 2 goes out as
      // INT64 12345 with scale -2, meaning 123.45.
      if (dec->scale < 0 || dec->scale > 18) throw ESqlError("A decimal parameter has an invalid scale");
      b.p->setType(st, i, SQL_INT64 + 1);
      b.p->setLength(st, i, sizeof(ISC_INT64));
      b.p->setScale(st, i, -dec->scale);
    } else if (std::holds_alternative<TSqlDate>(v)) {
      b.p->setType(st, i, SQL_TYPE_DATE + 1);
      b.p->setLength(st, i, sizeof(ISC_DATE));
    } else if (std::holds_alternative<TSqlTimestamp>(v)) {
      b.p->setType(st, i, SQL_TIMESTAMP + 1);
      b.p->setLength(st, i, sizeof(ISC_TIMESTAMP));
    } else {
      // Text and NULL both land here. A NULL is declared as a VARYING of length 1, because a
      // length of 0 is never set, and only its null flag matters.
      size_t len = std::holds_alternative<std::string>(v) ? std::get<std::string>(v).size() : 0;
      if (len > 32765) throw ESqlError("A text parameter is too long");
      b.p->setType(st, i, SQL_VARYING + 1);
      b.p->setLength(st, i, static_cast<unsigned>(len ? len : 1));
      b.p->setCharSet(st, i, kCharsetWin1252);
    }
  }
  in->meta.p = b.p->getMetadata(st);
  // The buffer is zero-filled, so the data bytes of a NULL stay zero.
  in->buf.assign(in->meta.p->getMessageLength(st), 0);
  for (unsigned i = 0; i < count; ++i) {
    unsigned char* data = in->buf.data() + in->meta.p->getOffset(st, i);
    auto* null = reinterpret_cast<ISC_SHORT*>(in->buf.data() + in->meta.p->getNullOffset(st, i));
    const TSqlValue& v = params[i];
    *null = std::holds_alternative<std::monostate>(v) ? -1 : 0;
    if (auto* iv = std::get_if<std::int64_t>(&v)) {
      ISC_INT64 x = *iv;
      std::memcpy(data, &x, sizeof x);
    } else if (auto* dv = std::get_if<double>(&v)) {
      std::memcpy(data, dv, sizeof(double));
    } else if (auto* dec = std::get_if<TSqlDecimal>(&v)) {
      ISC_INT64 x = dec->value;
      std::memcpy(data, &x, sizeof x);
    } else if (auto* date = std::get_if<TSqlDate>(&v)) {
      ISC_DATE x = EncodeDate(*date);
      std::memcpy(data, &x, sizeof x);
    } else if (auto* ts = std::get_if<TSqlTimestamp>(&v)) {
      // The fraction is in the client's ten-thousandths of a second, hence 0..9999.
      if (ts->hour < 0 || ts->hour > 23 || ts->minute < 0 || ts->minute > 59 || ts->second < 0 ||
          ts->second > 59 || ts->fraction < 0 || ts->fraction > 9999)
        throw ESqlError("A time parameter is out of range");
      ISC_TIMESTAMP x;
      x.timestamp_date = EncodeDate(ts->date);
      x.timestamp_time = FbMaster()->getUtilInterface()->encodeTime(
          static_cast<unsigned>(ts->hour), static_cast<unsigned>(ts->minute),
          static_cast<unsigned>(ts->second), static_cast<unsigned>(ts->fraction));
      std::memcpy(data, &x, sizeof x);
    } else if (auto* sv = std::get_if<std::string>(&v)) {
      // A VARYING is a 16-bit length followed by the bytes. The length fits because the first pass
      // refused text over 32765 bytes.
      ISC_USHORT n = static_cast<ISC_USHORT>(sv->size());
      std::memcpy(data, &n, sizeof n);
      std::memcpy(data + sizeof n, sv->data(), sv->size());
    }
  }
}

}  // namespace

// %.15G gives up to 15 significant digits and an upper-case E. 1e20 prints as "1E+20" and becomes
// "1E20"; 1.5e-7 prints as "1.5E-07" and becomes "1.5E-7".
std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return "";  // no decimal text, as the table engine writes it (dbf/Values.h)
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", v);
  std::string s = buf;
  // C writes "1E+20"; keep the exponent without its plus sign and leading zeros.
  size_t e = s.find('E');
  if (e != std::string::npos) {
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    std::string sign;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      if (exp[0] == '-') sign = "-";
      exp.erase(0, 1);
    }
    while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
    s = mant + "E" + sign + exp;
  }
  // Negative zero prints as "-0" and is shown as "0".
  if (s == "-0") s = "0";
  return s;
}

// Value 5 with scale -3 pads its digits to "0005", splits them into "0" and "005", and gives
// "0.005". Value -1250 with scale -2 splits into "12" and "50", drops the trailing zero and gives
// "-12.5". A zero or positive scale prints the integer unscaled.
std::string FormatScaled(std::int64_t v, int scale) {
  if (scale >= 0) return std::to_string(v);
  bool neg = v < 0;
  // Work on the magnitude as unsigned so that the smallest value has no overflow.
  std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string digits = std::to_string(mag);
  size_t dec = static_cast<size_t>(-scale);
  // Pads with zeros so that at least one digit is left before the point.
  if (digits.size() <= dec) digits.insert(0, dec - digits.size() + 1, '0');
  std::string ip = digits.substr(0, digits.size() - dec), fp = digits.substr(digits.size() - dec);
  while (!fp.empty() && fp.back() == '0') fp.pop_back();
  std::string s = ip + (fp.empty() ? "" : "." + fp);
  if (neg && s != "0") s.insert(0, "-");
  return s;
}

// ---- TField ----

const unsigned char* TField::Data() const {
  // Every read goes through here. It needs the owning query active and positioned on a row, and
  // gives that row's raw message bytes.
  if (!query_ || query_->Eof()) throw ESqlError("No current record for field '" + name_ + "'");
  return query_->rows_[query_->pos_].data();
}

bool TField::IsNull() const {
  ISC_SHORT n;
  // A non-zero 16-bit flag at nullOffset_ means NULL.
  std::memcpy(&n, Data() + nullOffset_, sizeof n);
  return n != 0;
}

// Integers are read at their storage width, and then the scale is applied by dividing by ten: raw
// 12345 with scale -2 becomes 123, truncated toward zero. Floats are truncated after a range
// check. Text goes through std::stoll, and any parse failure becomes ESqlError.
std::int64_t TField::AsInteger() const {
  if (IsNull()) return 0;
  const unsigned char* p = Data() + offset_;
  std::int64_t raw = 0;
  switch (sqlType_) {
    case SQL_SHORT: { ISC_SHORT x; std::memcpy(&x, p, sizeof x); raw = x; break; }
    case SQL_LONG: { ISC_LONG x; std::memcpy(&x, p, sizeof x); raw = x; break; }
    case SQL_INT64: { ISC_INT64 x; std::memcpy(&x, p, sizeof x); raw = x; break; }
    // Booleans return early, so the scale loop below never applies to them.
    case SQL_BOOLEAN: return *p ? 1 : 0;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT: {
      double d = AsFloat();
      // The negated test also refuses NaN, and ±9.2e18 lies inside the int64 range, so the cast is
      // defined.
      if (!(d > -9.2e18 && d < 9.2e18)) throw ESqlError("Value of field '" + name_ + "' is out of range");
      return static_cast<std::int64_t>(d);
    }
    case SQL_TEXT:
    case SQL_VARYING: {
      std::string s = AsString();
      try {
        size_t used = 0;
        long long v = std::stoll(s, &used);
        return v;
      } catch (...) {
        throw ESqlError("'" + s + "' is not a valid integer value");
      }
    }
    default: throw ESqlError("Field '" + name_ + "' is not a number");
  }
  for (int i = scale_; i < 0; ++i) raw /= 10;
  return raw;
}

double TField::AsFloat() const {
  if (IsNull()) return 0;
  const unsigned char* p = Data() + offset_;
  switch (sqlType_) {
    case SQL_FLOAT: { float x; std::memcpy(&x, p, sizeof x); return x; }
    case SQL_DOUBLE:
    case SQL_D_FLOAT: { double x; std::memcpy(&x, p, sizeof x); return x; }
    case SQL_SHORT:
    case SQL_LONG:
    case SQL_INT64: {
      std::int64_t raw;
      if (sqlType_ == SQL_SHORT) { ISC_SHORT x; std::memcpy(&x, p, sizeof x); raw = x; }
      else if (sqlType_ == SQL_LONG) { ISC_LONG x; std::memcpy(&x, p, sizeof x); raw = x; }
      else { ISC_INT64 x; std::memcpy(&x, p, sizeof x); raw = x; }
      // A scaled integer is divided by ten to the power of its decimals: raw 12345 with scale -2
      // gives 123.45, as the nearest double.
      return static_cast<double>(raw) / std::pow(10.0, -scale_);
    }
    case SQL_TEXT:
    case SQL_VARYING: {
      const std::string s = AsString();
      double v = 0;
      // Text is parsed by the table engine's number parser, and a parse failure becomes ESqlError.
      if (!dbf::ParseNumber(s, v)) throw ESqlError("'" + s + "' is not a valid floating point value");
      return v;
    }
    default: throw ESqlError("Field '" + name_ + "' is not a number");
  }
}

// Only DATE and TIMESTAMP fill the outputs; on false none of them is written. A DATE decodes time
// 0, which gives 00:00:00. The fraction of a second is dropped.
bool TField::AsDateTime(int* y, int* m, int* d, int* hh, int* nn, int* ss) const {
  if (IsNull()) return false;
  const unsigned char* p = Data() + offset_;
  ISC_DATE date;
  ISC_TIME time = 0;
  if (sqlType_ == SQL_TYPE_DATE) {
    std::memcpy(&date, p, sizeof date);
  } else if (sqlType_ == SQL_TIMESTAMP) {
    ISC_TIMESTAMP ts;
    std::memcpy(&ts, p, sizeof ts);
    date = ts.timestamp_date;
    time = ts.timestamp_time;
  } else {
    return false;
  }
  unsigned uy, um, ud, uh, un, us, frac;
  IUtil* util = FbMaster()->getUtilInterface();
  util->decodeDate(date, &uy, &um, &ud);
  util->decodeTime(time, &uh, &un, &us, &frac);
  *y = static_cast<int>(uy); *m = static_cast<int>(um); *d = static_cast<int>(ud);
  *hh = static_cast<int>(uh); *nn = static_cast<int>(un); *ss = static_cast<int>(us);
  return true;
}

namespace {

// 24 bytes hold the 20 characters of the most negative int64.
void AppendInteger(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

// hh:nn:ss
void AppendClock(std::string& out, long long h, long long n, long long s) {
  core::AppendPadded(out, h, 2);
  out += ':';
  core::AppendPadded(out, n, 2);
  out += ':';
  core::AppendPadded(out, s, 2);
}

}  // namespace

std::string TField::AsString() const {
  std::string text;
  AppendText(text);
  return text;
}

void TField::AppendText(std::string& out) const {
  // NULL appends nothing, so AsString gives "" both for NULL and for empty text.
  if (IsNull()) return;
  const unsigned char* p = Data() + offset_;
  switch (type_) {
    case TFieldType::String:
      if (sqlType_ == SQL_VARYING) {
        ISC_USHORT n;
        std::memcpy(&n, p, sizeof n);
        out.append(reinterpret_cast<const char*>(p + sizeof n), n);
        return;
      }
      // CHAR is fixed length, so all size_ bytes are appended, including any trailing padding.
      out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(size_));
      return;
    case TFieldType::SmallInt:
    case TFieldType::Integer:
    case TFieldType::LargeInt: AppendInteger(out, AsInteger()); return;
    case TFieldType::Boolean: out += *p ? "True" : "False"; return;
    case TFieldType::Float: out += FormatFloat(AsFloat()); return;
    // BCD is formatted from the raw integer rather than through AsFloat, so its decimal digits are
    // exact.
    case TFieldType::BCD: {
      std::int64_t raw;
      if (sqlType_ == SQL_SHORT) { ISC_SHORT x; std::memcpy(&x, p, sizeof x); raw = x; }
      else if (sqlType_ == SQL_LONG) { ISC_LONG x; std::memcpy(&x, p, sizeof x); raw = x; }
      else { ISC_INT64 x; std::memcpy(&x, p, sizeof x); raw = x; }
      if (scale_ >= 0) AppendInteger(out, raw);
      else out += FormatScaled(raw, scale_);
      return;
    }
    case TFieldType::Date:
    case TFieldType::DateTime: {
      // dd/mm/yyyy, and " hh:nn:ss" for a time of day other than midnight.
      int y, m, d, hh, nn, ss;
      // The result is not checked: Date and DateTime come only from DATE and TIMESTAMP in KindOf,
      // and NULL has already returned.
      AsDateTime(&y, &m, &d, &hh, &nn, &ss);
      core::AppendPadded(out, d, 2);
      out += '/';
      core::AppendPadded(out, m, 2);
      out += '/';
      core::AppendPadded(out, y, 4);
      // A DateTime at exactly midnight prints as the date alone, without " 00:00:00".
      if (type_ == TFieldType::Date || (hh == 0 && nn == 0 && ss == 0)) return;
      out += ' ';
      AppendClock(out, hh, nn, ss);
      return;
    }
    case TFieldType::Time: {
      ISC_TIME t;
      std::memcpy(&t, p, sizeof t);
      unsigned h, n, s, f;
      // The fraction of a second is decoded but not shown.
      FbMaster()->getUtilInterface()->decodeTime(t, &h, &n, &s, &f);
      AppendClock(out, h, n, s);
      return;
    }
    default: return;  // blobs are not read into the row
  }
}

TSqlValue TField::Value() const {
  if (IsNull()) return std::monostate{};
  switch (type_) {
    case TFieldType::SmallInt:
    case TFieldType::Integer:
    case TFieldType::LargeInt:
    // Booleans come back as 0 or 1.
    case TFieldType::Boolean: return AsInteger();
    case TFieldType::Float:
    // BCD comes back as a double here, so its decimals are approximate.
    case TFieldType::BCD: return AsFloat();
    default: return AsString();
  }
}

// ---- TSqlQuery ----

TSqlQuery::~TSqlQuery() = default;

void TSqlQuery::Close() {
  active_ = false;
  // Clearing fields_ leaves any TField pointer or reference from FindField, Fields or FieldByName
  // dangling.
  fields_.clear();
  rows_.clear();
  pos_ = 0;
}

void TSqlQuery::Refresh() {
  Close();
  Open();
}

void TSqlQuery::First() { pos_ = 0; }
void TSqlQuery::Next() {
  // Next stops at rows_.size(), the Eof position one past the last row; Prior stops at the first
  // row.
  if (pos_ < rows_.size()) ++pos_;
}
void TSqlQuery::Prior() {
  if (pos_ > 0) --pos_;
}

// The exact pass comes first, so an exact match wins over an earlier field that differs only in
// case. The pointer stays valid until fields_ is next cleared.
TField* TSqlQuery::FindField(const std::string& name) {
  for (auto& f : fields_)
    if (f.name_ == name) return &f;
  for (auto& f : fields_)  // field names compare without regard to case as a fallback
    if (dbf::AsciiSameText(f.name_, name)) return &f;
  return nullptr;
}

TField& TSqlQuery::FieldByName(const std::string& name) {
  TField* f = FindField(name);
  if (!f) throw ESqlError("Field '" + name + "' not found");
  return *f;
}

// The rows of a statement, read on the connection's executor (see TSqlConnection::Run).
struct TSqlQuery::TFetched {
  std::vector<TField> fields;
  std::vector<std::vector<unsigned char>> rows;
};

void TSqlQuery::Open() {
  if (active_) return;
  if (!connection_) throw ESqlError("The query has no connection");
  // Closing before the fetch means a failure inside Run leaves the query closed with no old rows.
  Close();
  // Results are gathered in a TFetched shared with the callable and moved into the query only
  // after Run returns, so the members change only when the fetch succeeds.
  auto fetched = std::make_shared<TFetched>();
  const std::string typed = TypedStatement(sql_, Params);
  connection_->Run([fetched, typed, params = Params](IAttachment* att, ITransaction* tra) {
    Status st;
    Released<IStatement> stmt;
    stmt.p = att->prepare(&st.wrapper, tra, 0, typed.c_str(), kDialect,
                          IStatement::PREPARE_PREFETCH_METADATA);
    Fetch(stmt.p, tra, params, *fetched);
  });
  fields_ = std::move(fetched->fields);
  // Fetch builds fields with no owner; each is pointed at this query so that Data can find the
  // current row.
  for (TField& f : fields_) f.query_ = this;
  rows_ = std::move(fetched->rows);
  active_ = true;
  pos_ = 0;
}

// Describes the output columns and then reads every row into out. A statement with no output
// columns is executed instead, and out stays empty.
void TSqlQuery::Fetch(void* stmtPtr, void* traPtr, const TSqlParams& params, TFetched& out) {
  auto* stmt = static_cast<IStatement*>(stmtPtr);
  auto* tra = static_cast<ITransaction*>(traPtr);
  out = TFetched();  // a second run starts afresh
  Status st;
  InputMessage in;
  BuildInput(&st.wrapper, stmt, params, &in);
  Released<IMessageMetadata> meta;
  meta.p = stmt->getOutputMetadata(&st.wrapper);
  unsigned count = meta.p->getCount(&st.wrapper);
  if (count == 0) {
    stmt->execute(&st.wrapper, tra, in.meta.p, in.buf.empty() ? nullptr : in.buf.data(), nullptr, nullptr);
    return;
  }
  for (unsigned i = 0; i < count; ++i) {
    TField f;
    const char* alias = meta.p->getAlias(&st.wrapper, i);
    // The alias names the field when it is set, else the column name: SELECT NAME AS N gives a
    // field named N.
    f.name_ = alias && *alias ? alias : meta.p->getField(&st.wrapper, i);
    // Clearing bit 0 drops the nullable flag, so sqlType_ compares equal to the plain SQL_ codes.
    f.sqlType_ = meta.p->getType(&st.wrapper, i) & ~1u;
    f.scale_ = meta.p->getScale(&st.wrapper, i);
    const char* rel = meta.p->getRelation(&st.wrapper, i);
    // An expression has no relation. An empty relation_ makes EditTable, Post and
    // CurrentRowCondition leave the field out.
    f.relation_ = rel ? rel : "";
    f.column_ = meta.p->getField(&st.wrapper, i);
    f.type_ = KindOf(f.sqlType_, f.scale_, meta.p->getSubType(&st.wrapper, i));
    unsigned len = meta.p->getLength(&st.wrapper, i);
    f.size_ = static_cast<int>(len);
    f.offset_ = meta.p->getOffset(&st.wrapper, i);
    f.nullOffset_ = meta.p->getNullOffset(&st.wrapper, i);
    out.fields.push_back(std::move(f));
  }
  unsigned msgLen = meta.p->getMessageLength(&st.wrapper);
  Released<IResultSet> cursor;
  cursor.p = stmt->openCursor(&st.wrapper, tra, in.meta.p, in.buf.empty() ? nullptr : in.buf.data(),
                              meta.p, 0);
  std::vector<unsigned char> row(msgLen);
  while (cursor.p->fetchNext(&st.wrapper, row.data()) == IStatus::RESULT_OK) out.rows.push_back(row);
  cursor.p->close(&st.wrapper);
  // close ends the cursor object itself, so the pointer is cleared to keep Released from releasing
  // it a second time.
  cursor.p = nullptr;
}

std::int64_t TSqlQuery::ExecSQL() {
  // Any rows held are dropped first; the statement runs without a cursor.
  Close();
  if (!connection_) throw ESqlError("The query has no connection");
  return connection_->ExecuteDirectCount(sql_, Params);
}

std::int64_t TSqlConnection::ExecuteDirectCount(const std::string& sql, const TSqlParams& params) {
  auto affected = std::make_shared<std::int64_t>(0);
  const std::string typed = TypedStatement(sql, params);
  // The count is written through a pointer shared with the callable and read after Run returns.
  Run([affected, typed, params](IAttachment* att, ITransaction* tra) {
    Status st;
    Released<IStatement> stmt;
    stmt.p = att->prepare(&st.wrapper, tra, 0, typed.c_str(), kDialect, 0);
    InputMessage in;
    BuildInput(&st.wrapper, stmt.p, params, &in);
    stmt.p->execute(&st.wrapper, tra, in.meta.p, in.buf.empty() ? nullptr : in.buf.data(), nullptr, nullptr);
    *affected = static_cast<std::int64_t>(stmt.p->getAffectedRecords(&st.wrapper));
  });
  return *affected;
}

}  // namespace tallimo::db

// ---- Editing ----

namespace tallimo::db {

// Expression fields are skipped, and all other fields must share one relation. A join with columns
// from two tables throws.
std::string TSqlQuery::EditTable() const {
  std::string table;
  for (const auto& f : fields_) {
    if (f.relation_.empty()) continue;
    if (table.empty()) table = f.relation_;
    if (f.relation_ != table) throw ESqlError("The rows of a join cannot be edited");
  }
  if (table.empty()) throw ESqlError("The query's rows come from no table");
  return table;
}

// Reads the primary key columns of table from the catalogue in key order, using a separate query
// on the same connection with the name bound as a parameter. A table without a primary key gives
// an empty list.
std::vector<std::string> TSqlQuery::KeyColumns(const std::string& table) {
  TSqlQuery q(connection_);
  q.SetSQL(
      "SELECT TRIM(S.RDB$FIELD_NAME) FROM RDB$RELATION_CONSTRAINTS C "
      "JOIN RDB$INDEX_SEGMENTS S ON S.RDB$INDEX_NAME = C.RDB$INDEX_NAME "
      "WHERE C.RDB$RELATION_NAME = ? AND C.RDB$CONSTRAINT_TYPE = 'PRIMARY KEY' "
      "ORDER BY S.RDB$FIELD_POSITION");
  q.Params = {table};
  q.Open();
  std::vector<std::string> cols;
  for (; !q.Eof(); q.Next()) cols.push_back(q.Fields(0).AsString());
  return cols;
}

void TSqlQuery::Append() {
  if (!active_) throw ESqlError("The query is not open");
  pending_.clear();
  appending_ = true;
}

void TSqlQuery::SetValue(const std::string& field, const TSqlValue& value) {
  if (!active_) throw ESqlError("The query is not open");
  TField& f = FieldByName(field);
  // The pointer difference turns the found field into its index in fields_.
  SetValue(static_cast<int>(&f - fields_.data()), value);
}

void TSqlQuery::SetValue(int field, const TSqlValue& value) {
  if (!active_) throw ESqlError("The query is not open");
  TField& f = fields_.at(field);
  // Editing a row needs a current row unless a new row is being appended.
  if (!appending_ && Eof()) throw ESqlError("No current record to edit");
  // The value is converted when it is set, so text the column cannot hold throws here rather than
  // in Post. Setting a field twice keeps the last value.
  pending_[field] = ValueForColumn(f, value);
}

TSqlValue TSqlQuery::NewValue(int field) const {
  auto it = pending_.find(field);
  if (it != pending_.end()) return it->second;
  if (appending_ || Eof()) return TSqlValue{};
  return fields_.at(field).Value();
}

void TSqlQuery::Cancel() {
  pending_.clear();
  appending_ = false;
}

// INSERT lists only pending values of table columns, in field-index order. With none, the row is
// inserted with DEFAULT VALUES. UPDATE sets the pending columns, and the parameters of
// CurrentRowCondition follow the SET values in params.
void TSqlQuery::Post() {
  if (!Modified()) return;
  if (BeforePost) BeforePost(*this);
  const std::string table = EditTable();
  TSqlParams params;
  std::string sql;
  if (appending_) {
    std::string cols, marks;
    for (const auto& [i, v] : pending_) {
      if (fields_[i].relation_.empty()) continue;
      cols += (cols.empty() ? "" : ", ") + QuoteIdentifier(fields_[i].column_);
      marks += marks.empty() ? "?" : ", ?";
      params.push_back(v);
    }
    sql = cols.empty() ? "INSERT INTO " + QuoteIdentifier(table) + " DEFAULT VALUES"
                       : "INSERT INTO " + QuoteIdentifier(table) + " (" + cols + ") VALUES (" + marks + ")";
  } else {
    std::string sets;
    for (const auto& [i, v] : pending_) {
      if (fields_[i].relation_.empty()) continue;
      sets += (sets.empty() ? "" : ", ") + QuoteIdentifier(fields_[i].column_) + " = ?";
      params.push_back(v);
    }
    // An edit that touched only expression fields writes nothing and just drops the pending
    // values.
    if (sets.empty()) {
      Cancel();
      return;
    }
    sql = "UPDATE " + QuoteIdentifier(table) + " SET " + sets + CurrentRowCondition(table, params);
  }
  // RecNo is saved before the write because Reread closes the query.
  const int keepPos = RecNo();
  // Zero affected rows on an UPDATE means the WHERE matched no row; the count of an INSERT is not
  // checked.
  if (connection_->ExecuteDirectCount(sql, params) == 0 && !appending_)
    throw ESqlError("The row to update was not found (changed or deleted meanwhile)");
  // Pending values are dropped only after a successful write, so after an exception they stay for
  // another Post.
  Cancel();
  Reread(keepPos);
}

// Builds the condition from the current row's values. It uses the primary key columns when the
// table has a key, else every column of the table except blobs and memos. IS NOT DISTINCT FROM
// also matches NULL values, and ROWS 1 limits the statement to one row.
std::string TSqlQuery::CurrentRowCondition(const std::string& table, TSqlParams& params) {
  std::vector<std::string> keys = KeyColumns(table);
  std::string where;
  for (const auto& f : fields_) {
    if (f.relation_ != table || f.type_ == TFieldType::Blob || f.type_ == TFieldType::Memo) continue;
    bool isKey = keys.empty() || std::find(keys.begin(), keys.end(), f.column_) != keys.end();
    if (!isKey) continue;
    where += (where.empty() ? "" : " AND ") + QuoteIdentifier(f.column_) + " IS NOT DISTINCT FROM ?";
    params.push_back(f.ParamValue());
  }
  // Throws when no field qualifies, for example when no key column is in the select list.
  if (where.empty()) throw ESqlError("The row cannot be found again for the update");
  return " WHERE " + where + " ROWS 1";
}

// Reopens with the same parameters, then moves to the saved record number, which MoveTo clamps
// when rows have gone.
void TSqlQuery::Reread(int keepRecNo) {
  TSqlParams saved = Params;
  Close();
  Params = saved;
  Open();
  MoveTo(keepRecNo);
}

void TSqlQuery::Delete() {
  if (!active_) throw ESqlError("The query is not open");
  // Pending edits are dropped before the delete.
  Cancel();
  if (Eof()) throw ESqlError("No current record to delete");
  const std::string table = EditTable();
  TSqlParams params;
  const std::string sql = "DELETE FROM " + QuoteIdentifier(table) + CurrentRowCondition(table, params);
  const int keepPos = RecNo();
  if (connection_->ExecuteDirectCount(sql, params) == 0)
    throw ESqlError("The row to delete was not found (changed or deleted meanwhile)");
  // The record number is kept, so the cursor lands on the row that followed the deleted one, or on
  // the last row when the deleted row was last.
  Reread(keepPos);
}

void TSqlQuery::MoveTo(int recNo) {
  // recNo 0 or less, or an empty result, goes to the first position. recNo 5 with 3 rows gives
  // pos_ 2, the last row.
  if (recNo <= 1 || rows_.empty()) {
    pos_ = 0;
  } else {
    pos_ = std::min(static_cast<size_t>(recNo), rows_.size()) - 1;
  }
}

// Moves pos_ to the row so that the field reads from it, then puts pos_ back. A row out of range
// gives "".
std::string TSqlQuery::RowText(int row, int field) {
  if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return std::string();
  const size_t keep = pos_;
  pos_ = row;
  std::string text = fields_.at(field).IsNull() ? std::string() : fields_.at(field).AsString();
  pos_ = keep;
  return text;
}

void TSqlTable::Open() {
  if (Active()) return;
  // The check runs before the name is quoted, so only a plain identifier reaches the statement
  // text.
  if (!IsPlainIdentifier(TableName)) throw ESqlError("Invalid table name \"" + TableName + "\"");
  // A plain name means what it means unquoted in SQL: the upper-case catalogue name, so that
  // "storlist" reads the table STORLIST.
  SetSQL("SELECT * FROM " + QuoteIdentifier(core::UpperCase(TableName)));
  TSqlQuery::Open();
}

}  // namespace tallimo::db
