// Binds key and filter expressions to an open TDbfTable: field lookups, the current record's field
// values, record number, deleted flag and BOF/EOF come from the table.
//
// By default field and memo text are the bytes as stored (OEM), which is what index keys are built
// from. With `translate` on, C and memo text are converted to ANSI as the table's string values are
// (for filters written in the program's own text and for display).
//
// Index code evaluating a key for a record image other than the table's buffer (the old image of a
// rewritten record) sets it with UseImage() for the duration of the evaluation.
#pragma once

#include <string>
#include <vector>

#include "dbf/DbfTable.h"
#include "dbf/ExpHandler.h"

namespace tallimo::dbf {

class TExpTableSource : public TExpRecordSource {
 public:
  // The table must be open and must outlive this object; its fields are read now.
  explicit TExpTableSource(TDbfTable& table, bool translate = false);

  // Reads field values from `image` (RecordLength() bytes) instead of the table's record buffer;
  // null returns to the buffer. The image must stay valid while it is in use.
  void UseImage(const char* image) { image_ = image; }

  std::string TableName() const override { return tableName_; }
  int FieldCount() const override { return static_cast<int>(fields_.size()); }
  const TExpField& Field(int index) const override { return fields_[static_cast<size_t>(index)]; }
  std::string_view FieldBytes(int index) const override;
  std::string MemoText(int index) const override;
  int64_t RecNo() const override { return table_.RecNo(); }
  bool Deleted() const override { return Record()[0] != ' '; }
  bool Bof() const override { return table_.Bof(); }
  bool Eof() const override { return table_.Eof(); }

 private:
  const char* Record() const { return image_ ? image_ : table_.Record(); }

  TDbfTable& table_;
  bool translate_;
  const char* image_ = nullptr;
  std::string tableName_;
  std::vector<TExpField> fields_;
  mutable std::vector<std::string> translated_;  // per field, when translating C fields
};

}  // namespace tallimo::dbf

