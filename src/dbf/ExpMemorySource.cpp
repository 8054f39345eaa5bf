// In-memory record source (see ExpMemorySource.h).
#include "dbf/ExpMemorySource.h"

#include <stdexcept>

#include "dbf/Values.h"

namespace tallimo::dbf {

// Each field starts where the record length stood before it, and the length begins at 1 for the
// deletion flag, so the first field sits at offset 1; existing rows grow by the field's width in
// spaces and blank_ is rebuilt, so every row and the BOF/EOF row keep the full record length.
int TExpMemorySource::AddField(std::string name, char type, int width, int decimals) {
  TExpField f;
  f.name = AsciiUpper(name);
  f.type = AsciiUpperChar(type);
  f.width = width;
  f.decimals = decimals;
  fields_.push_back(f);
  offsets_.push_back(recordLength_);
  recordLength_ += width;
  for (std::string& row : rows_) row.append(static_cast<size_t>(width), ' ');
  blank_ = BlankRow();
  return static_cast<int>(fields_.size()) - 1;
}

std::string TExpMemorySource::BlankRow() const {
  return std::string(static_cast<size_t>(recordLength_), ' ');
}

// After the push, Count() is the new row's number, so Go makes it current.
int64_t TExpMemorySource::AppendBlank() {
  rows_.push_back(BlankRow());
  Go(Count());
  return recno_;
}

// The name is matched upper-cased, so "qty" finds "QTY"; an unknown name raises
// std::invalid_argument.
int TExpMemorySource::IndexOf(const std::string& field) const {
  std::string want = AsciiUpper(field);
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == want) return static_cast<int>(i);
  throw std::invalid_argument("no field " + field);
}

// Needs a current row (not BOF or EOF). Example: "42" in an N field of width 5 becomes "   42", in
// a C field "42   "; text longer than the width is cut.
void TExpMemorySource::Set(const std::string& field, std::string_view raw) {
  if (bof_ || eof_) throw std::logic_error("no current row");
  int i = IndexOf(field);
  const TExpField& f = fields_[static_cast<size_t>(i)];
  std::string value(static_cast<size_t>(f.width), ' ');
  std::string_view cut = raw.substr(0, static_cast<size_t>(f.width));
  bool left = f.type == 'C' || f.type == 'D' || f.type == 'L';
  value.replace(left ? 0 : value.size() - cut.size(), cut.size(), cut);
  rows_[static_cast<size_t>(recno_ - 1)].replace(static_cast<size_t>(offsets_[static_cast<size_t>(i)]),
                                                 value.size(), value);
}

void TExpMemorySource::SetMemo(const std::string& field, std::string text) {
  if (bof_ || eof_) throw std::logic_error("no current row");
  // Memo texts are kept per record number and field index, not in the row bytes.
  memos_[{recno_, IndexOf(field)}] = std::move(text);
}

void TExpMemorySource::SetDeleted(bool deleted) {
  if (bof_ || eof_) throw std::logic_error("no current row");
  // Byte 0 of the row is the deletion flag; Deleted counts any byte but a space as deleted.
  rows_[static_cast<size_t>(recno_ - 1)][0] = deleted ? '*' : ' ';
}

// n is clamped to 0..Count()+1; at BOF the record number still reads 1. With 3 rows, Go(9) gives
// record 4 at EOF; with no rows, Go(0) gives BOF and Go(1) EOF.
void TExpMemorySource::Go(int64_t n) {
  if (n < 0) n = 0;
  if (n > Count()) n = Count() + 1;
  recno_ = n;
  bof_ = n == 0;
  eof_ = n == Count() + 1;
  if (bof_) recno_ = 1;
}

const std::string& TExpMemorySource::Row() const {
  if (bof_ || eof_) return blank_;
  return rows_[static_cast<size_t>(recno_ - 1)];
}

// The view points into the stored row or blank_, so AddField, AppendBlank or Set can invalidate or
// change it.
std::string_view TExpMemorySource::FieldBytes(int index) const {
  const std::string& row = Row();
  return std::string_view(row).substr(static_cast<size_t>(offsets_[static_cast<size_t>(index)]),
                                      static_cast<size_t>(fields_[static_cast<size_t>(index)].width));
}

// Gives "" at BOF or EOF and when no memo was stored for that record and field.
std::string TExpMemorySource::MemoText(int index) const {
  if (bof_ || eof_) return {};
  auto it = memos_.find({recno_, index});
  return it == memos_.end() ? std::string() : it->second;
}

bool TExpMemorySource::Deleted() const { return Row()[0] != ' '; }

}  // namespace tallimo::dbf
