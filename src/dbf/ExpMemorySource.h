// An in-memory record source for key and filter expressions: a field list and rows of raw record
// bytes (deletion flag first, as in a DBF record), with a current row. Used where no table file is
// at hand: tests, the fuzz target, benchmarks, and expressions checked before a table exists.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "dbf/ExpHandler.h"

namespace tallimo::dbf {

class TExpMemorySource : public TExpRecordSource {
 public:
  explicit TExpMemorySource(std::string tableName) : table_(std::move(tableName)) {}

  // Adds a field (name upper-cased); returns its 0-based index. Widths as in the record.
  int AddField(std::string name, char type, int width, int decimals = 0);
  // Appends a blank row (deletion flag " ", every field spaces) and makes it current; returns its
  // 1-based record number.
  int64_t AppendBlank();
  // Stores raw bytes into a field of the current row: left-aligned for C, D, L, right-aligned for
  // the rest, padded with spaces, cut to the width.
  void Set(const std::string& field, std::string_view raw);
  void SetMemo(const std::string& field, std::string text);  // memo text of the current row
  void SetDeleted(bool deleted);

  // Moves to record n (1-based); 0 gives the beginning-of-file state, count + 1 end-of-file.
  void Go(int64_t n);
  int64_t Count() const { return static_cast<int64_t>(rows_.size()); }
  // The current row's raw bytes (blank when at BOF/EOF).
  const std::string& Row() const;

  std::string TableName() const override { return table_; }
  int FieldCount() const override { return static_cast<int>(fields_.size()); }
  const TExpField& Field(int index) const override { return fields_[static_cast<size_t>(index)]; }
  std::string_view FieldBytes(int index) const override;
  std::string MemoText(int index) const override;
  int64_t RecNo() const override { return recno_; }
  bool Deleted() const override;
  bool Bof() const override { return bof_; }
  bool Eof() const override { return eof_; }

 private:
  int IndexOf(const std::string& field) const;
  std::string BlankRow() const;

  std::string table_;
  std::vector<TExpField> fields_;
  std::vector<int> offsets_;
  int recordLength_ = 1;
  std::vector<std::string> rows_;
  std::map<std::pair<int64_t, int>, std::string> memos_;
  std::string blank_;
  int64_t recno_ = 0;
  bool bof_ = true;
  bool eof_ = true;
};

}  // namespace tallimo::dbf

