// TDbfDataSet: properties, open and close, stepping and changes. The other parts: fields and
// values (DbfDataSetFields.cpp), index files, Find and CreateIndex (DbfDataSetIndexes.cpp), Pack
// (DbfPack.cpp).
#include "dbf/DbfDataSet.h"

#include "dbf/DataSetHelpers.h"
#include "dbf/DbfAlias.h"
#include "dbf/DbfError.h"
#include "dbf/ExpTableSource.h"
#include "dbf/FileNames.h"
#include "dbf/NtxFile.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Properties

TDbfDataSet::TDbfDataSet() = default;

// Close drops a pending edit or insert without posting it.
TDbfDataSet::~TDbfDataSet() { Close(); }

// The busy check runs first, so during a build that error wins over the closed one.
void TDbfDataSet::CheckActive() const {
  CheckBusy();
  if (!table_) ThrowDb(msg::kClosedDataset);
}

void TDbfDataSet::CheckBusy() const {
  if (busy_) ThrowDb(msg::kBusyBuilding);
}

// Allowed only while closed; a name equal to the current one in any letter case is ignored.
void TDbfDataSet::SetDatabaseName(const std::string& name) {
  CheckBusy();
  if (table_) ThrowDb(msg::kOpenDataset);
  if (SameText(name, databaseName_)) return;
  std::string value = name;
  // "Default Directory" is kept as is; any other name loses one trailing slash and, when the alias
  // list has no entry for it, is added as an alias of itself, so the name works as a folder.
  if (!SameText(value, "Default Directory")) {
    if (!value.empty() && (value.back() == '/' || value.back() == '\\')) value.pop_back();
    if (!value.empty() && !DbfAliasFolder(value)) SetDbfAlias(value, value);
  }
  databaseName_ = value;
}

std::string TDbfDataSet::DatabaseFolder() const {
  std::string folder;
  // The special name gives the program folder; otherwise the alias's folder or the name itself,
  // with '/' separators and a trailing '/', while an empty name leaves paths relative.
  if (SameText(databaseName_, "Default Directory")) return ProgramFolder();
  folder = DbfAliasFolder(databaseName_).value_or(databaseName_);
  folder = NormalizeSlashes(folder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void TDbfDataSet::SetTableName(const std::string& name) {
  CheckBusy();
  if (table_) ThrowDb(msg::kOpenDataset);
  tableName_ = name;
  // The listed index files belong to the previous table, so the list is emptied.
  indexFiles_.clear();
}

void TDbfDataSet::SetFilter(const std::string& text) {
  CheckBusy();
  filter_ = text;
  if (table_) {
    // The new text is compiled at once, so a bad expression throws here; the dataset moves to the
    // first record only while filtering is on.
    CompileFilter();
    if (filtered_) First();
  }
}

void TDbfDataSet::SetFiltered(bool on) {
  CheckBusy();
  filtered_ = on;
  if (table_) {
    CompileFilter();
    // Turning filtering on or off moves to the first visible record.
    First();
  }
}

void TDbfDataSet::CompileFilter() {
  // filterExp_ stays null when filtering is off or the text is blank, and Hidden then skips the
  // expression test; the table source is made once per open and released by Close.
  filterExp_.reset();
  if (!filtered_ || Trim(filter_).empty()) return;
  if (!filterSource_) filterSource_ = std::make_unique<TExpTableSource>(*table_, translateAscii);
  auto exp = std::make_unique<TExpHandler>();
  exp->SetCaseInsensitive(filterOptions.caseInsensitive);
  exp->SetPartialCompare(!filterOptions.noPartialCompare);
  exp->Compile(filter_, filterSource_.get());
  filterExp_ = std::move(exp);
}

void TDbfDataSet::Report(int a, int b, int c) const {
  if (onStatus) onStatus(a, b, c);
}

// ---------------------------------------------------------------------------------------------
// Open and close

void TDbfDataSet::Open() {
  CheckBusy();
  if (table_) return;
  if (Trim(tableName_).empty()) ThrowDb(msg::kTableNameMissing);
  std::string name = NormalizeSlashes(tableName_);
  if (!HasExtension(name)) name += ".DBF";
  // A name starting with '/' is used as a full path; any other name is looked up under the
  // database folder.
  std::string path = name.find('/') == 0 ? name : DatabaseFolder() + name;
  std::optional<std::string> found = FindFileCaseless(path);
  if (!found) ThrowDb(msg::kCannotFindFile, {path});

  TDbfOpenOptions opt;
  opt.readOnly = readOnly;
  opt.exclusive = exclusive;
  opt.lockProtocol = lockProtocol;
  opt.translate = translateAscii;
  opt.useDeleted = true;  // the dataset hides deleted records itself
  opt.autoFlush = autoFlush;
  opt.userId = userId;
  opt.password = encryptionKey;
  auto table = std::make_unique<TDbfTable>();
  table->Open(*found, opt);
  // table_ is set before the try so that Close in the handler also closes the table on any later
  // failure.
  table_ = std::move(table);
  try {
    BuildFields();
    state_ = TDataSetState::Browse;
    CompileFilter();
    OpenIndexes(true);
    selected_ = nullptr;
    // The tag is looked up only after OpenIndexes; an unknown tag makes Open fail and close again.
    if (!indexName_.empty()) {
      selected_ = FindTag(indexName_);
      if (!selected_) ThrowDbf(TDbfErrorKind::kIndex, msg::kCannotFindTag, {indexName_});
    }
    First();
  } catch (...) {
    Close();
    throw;
  }
}

void TDbfDataSet::Close() {
  if (!table_) return;
  // Only Edit holds a record lock; an unlock failure is ignored so that Close goes on.
  if (state_ == TDataSetState::Edit) {
    try {
      table_->UnlockRecord();
    } catch (...) {
    }
  }
  CloseIndexes();
  filterExp_.reset();
  filterSource_.reset();
  table_->Close();
  table_.reset();
  fields_.clear();
  state_ = TDataSetState::Inactive;
  eof_ = bof_ = true;
  current_ = 0;
}

// ---------------------------------------------------------------------------------------------
// Stepping

bool TDbfDataSet::ReadRecord(uint32_t recno) {
  // A failed read becomes EDatabaseError with the engine's text appended; a record number past the
  // end is no error but leaves the table on Eof, which gives false.
  try {
    table_->Read(recno);
  } catch (const EDbfError& e) {
    throw EDatabaseError(std::string(msg::kBeyondRange) + ". Original error: " + e.what());
  }
  return !table_->Eof();
}

// Works on the record the table last read; the filter expression and the OnFilterRecord callback
// are asked only while filtering is on, the callback only after the expression passed.
bool TDbfDataSet::Hidden() {
  if (!useDeleted && table_->Deleted()) return true;
  if (filtered_) {
    if (filterExp_ && !filterExp_->EvaluateTrue()) return true;
    if (onFilterRecord && !onFilterRecord(*this)) return true;
  }
  return false;
}

// With false the position stays as it was.
void TDbfDataSet::SetPosition(bool found) {
  if (found) {
    current_ = table_->RecNo();
    eof_ = bof_ = false;
  }
}

// From record `from` (0: before the first / after the last) to the next visible one.
void TDbfDataSet::StepFromRecord(int64_t from, bool forward) {
  // E.g. from 0 forward reads 1, 2, ...; from RecordCount()+1 back reads the last record first; on
  // reaching either end the end flag is set and the current record is read again so the table
  // buffer matches the position.
  int64_t n = from;
  for (;;) {
    n += forward ? 1 : -1;
    if (n < 1 || !ReadRecord(static_cast<uint32_t>(n))) break;
    if (!Hidden()) {
      SetPosition(true);
      return;
    }
  }
  if (forward) eof_ = true;
  else bof_ = true;
  if (current_ != 0) ReadRecord(current_);
}

// Walks the selected tag from its cursor to the next visible record.
void TDbfDataSet::StepFromIndex(bool forward) {
  // The entry under the cursor is tried before moving, because the callers have already placed the
  // cursor.
  TNtxTag& tag = selected_->Tag();
  bool ok = tag.Valid();
  while (ok) {
    if (ReadRecord(tag.RecNo()) && !Hidden()) {
      SetPosition(true);
      return;
    }
    ok = forward ? tag.Next() : tag.Prior();
  }
  if (forward) eof_ = true;
  else bof_ = true;
  if (current_ != 0) ReadRecord(current_);
}

void TDbfDataSet::First() { GoToEnd(true); }

void TDbfDataSet::Last() { GoToEnd(false); }

// The first (or last) record in the selected index's order or in record order; Bof (or Eof) is
// set as well.
void TDbfDataSet::GoToEnd(bool first) {
  CheckActive();
  PostIfEditing();
  // Holds the index read lock for the whole move.
  TReading reading(*this);
  // Cleared first, so an empty table or one with every record hidden ends on no record with both
  // flags set.
  current_ = 0;
  eof_ = bof_ = true;
  // SetPosition clears both flags on success, and the flag of the starting end is set again after
  // the walk, so First leaves Bof set while on a record.
  if (selected_) {
    if (first) selected_->Tag().First();
    else selected_->Tag().Last();
    StepFromIndex(first);
  } else {
    StepFromRecord(first ? 0 : static_cast<int64_t>(table_->RecordCount()) + 1, first);
  }
  (first ? bof_ : eof_) = true;
}

// Puts the selected tag's cursor back on the current record.
void TDbfDataSet::Resync() {
  // No current record, a record that can no longer be read, or a key the tag cannot find each fall
  // back to First.
  if (!table_ || current_ == 0) {
    if (table_) First();
    return;
  }
  if (!ReadRecord(current_)) {
    First();
    return;
  }
  if (selected_ && !selected_->Tag().Locate(selected_->KeyOf(table_->Record(), current_), current_)) First();
}

void TDbfDataSet::Next() { Step(true); }

void TDbfDataSet::Prior() { Step(false); }

// One record forward or back, in the selected index's order or in record order; at the end of
// the way the dataset stays on its record with Eof (forward) or Bof (back) set.
void TDbfDataSet::Step(bool forward) {
  CheckActive();
  PostIfEditing();
  bool& atEnd = forward ? eof_ : bof_;
  bool& atOtherEnd = forward ? bof_ : eof_;
  // Already at this end on no record: nothing to do.
  if (atEnd && current_ == 0) return;
  TReading reading(*this);
  // Any move clears the flag of the end behind it.
  atOtherEnd = false;
  if (selected_) {
    TNtxTag& tag = selected_->Tag();
    // The tag cursor may have been moved elsewhere, so it is put back on the current record by key
    // and record number; when Locate fails the dataset stays put with the end flag set.
    if (!tag.Valid() || tag.RecNo() != current_) {
      ReadRecord(current_);
      if (!tag.Locate(selected_->KeyOf(table_->Record(), current_), current_)) {
        atEnd = true;
        return;
      }
    }
    // No further entry: the dataset stays on its record, read again after the tag walk.
    if (!(forward ? tag.Next() : tag.Prior())) {
      atEnd = true;
      ReadRecord(current_);
      return;
    }
    StepFromIndex(forward);
  } else {
    StepFromRecord(current_, forward);
  }
}

uint32_t TDbfDataSet::RecNo() const { return table_ ? current_ : 0; }

void TDbfDataSet::SetRecNo(uint32_t recno) {
  CheckActive();
  PostIfEditing();
  // Record 0 or one past the end leaves the position unchanged; a valid number is taken even when
  // Hidden would pass over that record.
  if (recno == 0 || !ReadRecord(recno)) {
    if (current_) ReadRecord(current_);
    return;
  }
  SetPosition(true);
  if (selected_) selected_->Tag().Locate(selected_->KeyOf(table_->Record(), current_), current_);
}

// Without exactCount the table's own count, deleted and filtered records included; with it every
// record is read and the current one read back.
uint32_t TDbfDataSet::RecordCount() {
  CheckActive();
  if (!exactCount) return table_->RecordCount();
  uint32_t saved = current_;
  uint32_t n = 0;
  for (uint32_t r = 1; ReadRecord(r); ++r)
    if (!Hidden()) ++n;
  if (saved) ReadRecord(saved);
  return n;
}

// The record number in decimal, empty when the dataset is on no record.
std::string TDbfDataSet::Bookmark() const { return current_ ? std::to_string(current_) : std::string(); }

void TDbfDataSet::GotoBookmark(const std::string& bookmark) {
  CheckActive();
  char* end = nullptr;
  unsigned long v = std::strtoul(bookmark.c_str(), &end, 10);
  // E.g. "12x" fails on its trailing character; "0" and numbers above RecordCount() are refused as
  // well.
  if (bookmark.empty() || *end != '\0' || v == 0 || v > table_->RecordCount())
    throw EDatabaseError(msg::kBookmarkInvalid + table_->FileName());
  SetRecNo(static_cast<uint32_t>(v));
}

// ---------------------------------------------------------------------------------------------
// Changes

void TDbfDataSet::PostIfEditing() {
  // Each move first writes a pending edit or insert.
  if (state_ == TDataSetState::Edit || state_ == TDataSetState::Insert) Post();
}

void TDbfDataSet::Append() {
  CheckActive();
  PostIfEditing();
  // Kept so that Cancel can return to it.
  beforeInsert_ = current_;
  table_->Blank();
  state_ = TDataSetState::Insert;
}

void TDbfDataSet::Edit() {
  CheckActive();
  // Only from Browse; a dataset on no record appends instead.
  if (state_ != TDataSetState::Browse) return;
  if (current_ == 0) {
    Append();
    return;
  }
  // One lock attempt; the record is read again under the lock so the edit starts from its stored
  // values, and the lock is released when that read fails.
  if (!table_->LockRecord(current_)) ThrowDb(msg::kRecordLocked);
  try {
    ReadRecord(current_);
  } catch (...) {
    table_->UnlockRecord();
    throw;
  }
  state_ = TDataSetState::Edit;
}

void TDbfDataSet::Post() {
  CheckActive();
  if (state_ == TDataSetState::Insert) {
    // The new record's number becomes the position.
    uint32_t recno = table_->Append();
    state_ = TDataSetState::Browse;
    current_ = recno;
    eof_ = bof_ = false;
  } else if (state_ == TDataSetState::Edit) {
    table_->Write(current_);
    state_ = TDataSetState::Browse;
    // Written before the lock is released.
    table_->UnlockRecord();
  } else {
    ThrowDb(msg::kNotEditing);
  }
  // The key may have changed, so the tag cursor is put on the record again.
  if (selected_) selected_->Tag().Locate(selected_->KeyOf(table_->Record(), current_), current_);
}

void TDbfDataSet::Cancel() {
  CheckActive();
  if (state_ == TDataSetState::Edit) {
    state_ = TDataSetState::Browse;
    table_->UnlockRecord();
    ReadRecord(current_);
  } else if (state_ == TDataSetState::Insert) {
    state_ = TDataSetState::Browse;
    // Back to the record the dataset was on before Append, or to the first one when there was
    // none.
    if (beforeInsert_) {
      current_ = beforeInsert_;
      ReadRecord(current_);
    } else {
      First();
    }
  }
}

void TDbfDataSet::Delete() {
  CheckActive();
  // An unposted insert is only dropped.
  if (state_ == TDataSetState::Insert) {
    Cancel();
    return;
  }
  PostIfEditing();
  if (current_ == 0) ThrowDb(msg::kCannotDelete);
  // Any failure of the read or the delete is reported as the one cannot-delete error.
  try {
    ReadRecord(current_);
    table_->Delete();
  } catch (const std::exception&) {
    ThrowDb(msg::kCannotDelete);
  }
  // Re-read the position: a record now hidden gives way to the next visible one.
  if (Hidden()) {
    // E.g. deleting the last visible record: Next reaches Eof, so Prior is tried from the deleted
    // record; when nothing visible lies before it either, the dataset ends on no record with both
    // flags set.
    uint32_t gone = current_;
    Next();
    if (eof_) {
      current_ = gone;
      Prior();
      if (bof_) {
        current_ = 0;
        eof_ = bof_ = true;
      }
    }
  } else if (selected_) {
    // A deleted record that stays visible through useDeleted remains current; only the tag cursor
    // is aligned again.
    selected_->Tag().Locate(selected_->KeyOf(table_->Record(), current_), current_);
  }
}

}  // namespace tallimo::dbf
