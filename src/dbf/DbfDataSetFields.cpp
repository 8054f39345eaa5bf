// TDbfDataSet, fields: the field objects and the conversion of values to and from the record.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dbf/DataSetHelpers.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfError.h"
#include "dbf/DbfField.h"

namespace tallimo::dbf {

// Rebuilds fields_ from the table's descriptors, turning each type letter into a field kind.
// fieldNo keeps the table's own field number, so later lookups go back to the table field. A type
// letter not listed here gets no entry, so fields_ can be shorter than the table's field list, and
// FindField never finds such a field.
void TDbfDataSet::BuildFields() {
  fields_.clear();
  for (const TDbfField& f : table_->Fields()) {
    TDataField d;
    d.name = f.name;
    d.fieldNo = f.number;
    switch (f.type) {
      // Only String fields record a size, and it is the full field width.
      case 'C': d.kind = TFieldKind::String; d.size = static_cast<int>(f.width); break;
      case 'N':
      case 'F':
        // For N and F the decimals byte decides first, then the width. Width 4 gives SmallInt and
        // width 9 gives Integer. Width 12 gives Integer under asInteger, LargeInt under
        // asLargeInt, and Float under any other largeIntegerAs setting. An F field with no
        // decimals also becomes an integer kind.
        if (f.decimals > 0) d.kind = TFieldKind::Float;
        else if (f.width < 5) d.kind = TFieldKind::SmallInt;
        else if (f.width < 10) d.kind = TFieldKind::Integer;
        else d.kind = largeIntegerAs == TLargeIntegerAs::asInteger   ? TFieldKind::Integer
                      : largeIntegerAs == TLargeIntegerAs::asLargeInt ? TFieldKind::LargeInt
                                                                      : TFieldKind::Float;
        break;
      case 'I': d.kind = TFieldKind::Integer; break;
      case 'D': d.kind = TFieldKind::Date; break;
      case 'L': d.kind = TFieldKind::Boolean; break;
      case 'M': d.kind = TFieldKind::Memo; break;
      case 'B':
      case 'G': d.kind = TFieldKind::Blob; break;
      case 'T': d.kind = TFieldKind::DateTime; break;
      case 'Y': d.kind = TFieldKind::Currency; break;
      // Skips the push_back below.
      default: continue;  // no field object
    }
    fields_.push_back(d);
  }
}

// ---------------------------------------------------------------------------------------------
// Fields

const TDataField* TDbfDataSet::FindField(const std::string& name) const {
  // The name is trimmed on every pass and compared with SameText. The pointer returned points into
  // fields_ and is only valid until BuildFields next clears it.
  for (const TDataField& f : fields_)
    if (SameText(f.name, Trim(name))) return &f;
  return nullptr;
}

const TDataField& TDbfDataSet::FieldByName(const std::string& name) const {
  const TDataField* f = FindField(name);
  // An unknown name raises the dataset error "Field '%s' not found" with the name as given.
  if (!f) ThrowDb(msg::kNoSuchField, {name});
  return *f;
}

TDbfValue TDbfDataSet::FieldValue(const std::string& name) {
  CheckActive();
  const TDataField& d = FieldByName(name);
  const TDbfField& f = table_->Field(d.fieldNo);
  const char* rec = table_->Record();
  std::string_view raw = f.Raw(rec);
  // A field of width 0 also counts as blank, because find_first_not_of then returns npos.
  bool blank = raw.find_first_not_of(' ') == std::string_view::npos;
  switch (d.kind) {
    case TFieldKind::String:
      if (blank) return std::monostate{};
      return table_->GetString(d.fieldNo);
    case TFieldKind::SmallInt:
    case TFieldKind::Integer:
    case TFieldKind::LargeInt:
      if (blank) return std::monostate{};
      // An 'I' field holds a binary 32-bit integer in host byte order. The blank test ran first,
      // so four bytes that are all spaces read as null.
      if (f.type == 'I') {
        int32_t v;
        std::memcpy(&v, raw.data(), std::min<size_t>(4, raw.size()));
        return static_cast<int64_t>(v);
      }
      // llround rounds halves away from zero: 2.5 reads as 3 and -2.5 as -3.
      return static_cast<int64_t>(std::llround(table_->GetNumber(d.fieldNo)));
    case TFieldKind::Float:
      if (blank) return std::monostate{};
      return table_->GetNumber(d.fieldNo);
    case TFieldKind::Date: {
      // Date fields skip the blank test; GetDate gives kNoDate for blank or impossible dates, and
      // that reads as null.
      TJulianDay jd = f.GetDate(rec);
      if (jd == kNoDate) return std::monostate{};
      return TDbfDate{jd};
    }
    case TFieldKind::Boolean:
      // A logical field is never null; anything that is not a true letter reads false.
      return f.GetLogical(rec);
    case TFieldKind::Memo:
      // Block number 0 is how an empty memo or blob reads as null.
      if (f.MemoBlock(rec) == 0) return std::monostate{};
      return table_->GetMemo(d.fieldNo);
    case TFieldKind::Blob:
      if (f.MemoBlock(rec) == 0) return std::monostate{};
      return table_->GetMemoRaw(d.fieldNo);
    // DateTime, Currency and any other kind return the raw field bytes, untrimmed.
    default:
      if (blank) return std::monostate{};
      return std::string(raw);
  }
}

// Null values, and any alternative not tested below, give an empty string.
std::string TDbfDataSet::FieldText(const std::string& name) {
  TDbfValue v = FieldValue(name);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  // A double is formatted with the field's own decimals, so the field is looked up a second time.
  if (auto* d = std::get_if<double>(&v)) return FormatNumber(*d, static_cast<int>(table_->Field(FieldByName(name).fieldNo).decimals));
  if (auto* b = std::get_if<bool>(&v)) return *b ? "T" : "F";
  if (auto* dt = std::get_if<TDbfDate>(&v)) return JulianToText(dt->jd);
  return {};
}

// Requires an active dataset in Edit or Insert state; otherwise it raises "Dataset not in edit or
// insert mode".
void TDbfDataSet::SetFieldValue(const std::string& name, const TDbfValue& value) {
  CheckActive();
  if (state_ != TDataSetState::Edit && state_ != TDataSetState::Insert) ThrowDb(msg::kNotEditing);
  const TDataField& d = FieldByName(name);
  int n = d.fieldNo;
  const TDbfField& f = table_->Field(n);
  // Memo and blob fields take only strings; any other value, null included, stores an empty text.
  if (d.kind == TFieldKind::Memo || d.kind == TFieldKind::Blob) {
    std::string text;
    if (auto* s = std::get_if<std::string>(&value)) text = *s;
    if (d.kind == TFieldKind::Memo) table_->PutMemo(n, text);
    else table_->PutMemoRaw(n, text);
    return;
  }
  // Dispatches on the alternative held by the value; the field's type letter then picks the store.
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          // Null stores an empty text through the table's raw store.
          table_->PutRaw(n, "");
        } else if constexpr (std::is_same_v<V, std::string>) {
          table_->PutString(n, v);
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>) {
          // Numbers go to N and F fields as numbers. On L fields any non-zero value stores true.
          // On other fields they are stored as text, with 2 decimals for a double and none for an
          // integer.
          if (f.IsNumeric()) table_->PutNumber(n, static_cast<double>(v));
          else if (f.type == 'L') table_->PutLogical(n, v != 0);
          else table_->PutString(n, FormatNumber(static_cast<double>(v), std::is_same_v<V, double> ? 2 : 0));
        } else if constexpr (std::is_same_v<V, bool>) {
          // true becomes 1 on numeric fields and the text "T" on fields of other types.
          if (f.type == 'L') table_->PutLogical(n, v);
          else if (f.IsNumeric()) table_->PutNumber(n, v ? 1 : 0);
          else table_->PutString(n, v ? "T" : "F");
        } else if constexpr (std::is_same_v<V, TDbfDate>) {
          // Only D fields store the date itself; others get JulianToText's form.
          if (f.type == 'D') table_->PutDate(n, v.jd);
          else table_->PutString(n, JulianToText(v.jd));
        }
      },
      value);
}

}  // namespace tallimo::dbf
