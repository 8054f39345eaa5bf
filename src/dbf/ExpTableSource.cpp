// Expression record source over TDbfTable (see ExpTableSource.h).
#include "dbf/ExpTableSource.h"

#include "dbf/DbfField.h"
#include "dbf/DbfMemo.h"
#include "dbf/Values.h"

namespace tallimo::dbf {

// Each table field is copied into a TExpField once, here. Field(), FieldCount() and the field
// lookups serve these copies and never go back to the table.
TExpTableSource::TExpTableSource(TDbfTable& table, bool translate)
    : table_(table), translate_(translate) {
  tableName_ = AsciiUpper(table.BaseName());
  for (const TDbfField& f : table.Fields()) {
    TExpField e;
    e.name = f.name;
    e.type = f.type;
    e.width = static_cast<int>(f.width);
    e.decimals = static_cast<int>(f.decimals);
    fields_.push_back(e);
  }
  // One buffer per field, so a translated view of one C field stays valid while other fields are
  // read. It is overwritten only when the same field is read again.
  translated_.resize(fields_.size());
}

std::string_view TExpTableSource::FieldBytes(int index) const {
  const TDbfField& f = table_.Fields()[static_cast<size_t>(index)];
  std::string_view raw = f.Raw(Record());
  // Fields other than C, and every field when not translating, come back as a view straight into
  // the current record, either the image or the table's buffer.
  if (!translate_ || f.type != 'C') return raw;
  std::string& t = translated_[static_cast<size_t>(index)];
  t = table_.FromOem(raw);
  return t;
}

std::string TExpTableSource::MemoText(int index) const {
  const TDbfField& f = table_.Fields()[static_cast<size_t>(index)];
  uint32_t block = f.MemoBlock(Record());
  // Block 0 means the field has no memo, so the result is empty text and the memo file is not
  // read.
  if (block == 0) return {};
  std::string raw = table_.Memo().Read(block);
  return translate_ ? table_.FromOem(raw) : raw;
}

}  // namespace tallimo::dbf
