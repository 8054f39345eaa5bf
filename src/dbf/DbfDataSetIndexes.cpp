// TDbfDataSet, index management: the index files of the dataset, the selected tag, Find in it and
// CreateIndex.
#include <optional>

#include "dbf/DataSetHelpers.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfError.h"
#include "dbf/ExpFunctions.h"
#include "dbf/ExpTableSource.h"
#include "dbf/FileNames.h"
#include "dbf/NtxFile.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Index files

// The one rule of FileNames.h: a plain index name lies beside its table (before the table is
// open, in the database folder, where a plain table name lies too).
std::string TDbfDataSet::ResolveIndexName(const std::string& name) const {
  // With the table open, a plain name resolves against the table's file; before that, against the
  // database folder. The name is trimmed first.
  return IndexPath(table_ ? table_->FileName() : DatabaseFolder(), Trim(name));
}

// Opens every entry of indexFiles_ and appends it to indexes_. A missing file raises a dataset
// error at open, and EDbfIndexNotFound (with the path as File()) at other times. Files opened
// before a failure stay in indexes_.
void TDbfDataSet::OpenIndexes(bool atOpen) {
  for (const std::string& entry : indexFiles_) {
    std::string path = ResolveIndexName(entry);
    std::optional<std::string> found = FindFileCaseless(path);
    if (!found) {
      if (atOpen) ThrowDb(msg::kCannotFindFile, {path});
      ThrowDbf(TDbfErrorKind::kIndexNotFound, msg::kIndexFileNotFound, {path}, path);
    }
    // Earlier entries of the same list are already in indexes_, so a file listed twice is caught
    // here too.
    for (const auto& open : indexes_)
      if (open->FileName() == *found) ThrowDb(msg::kIndexAlreadyOpen, {path});
    // Reaching kMaxIndexFilesPerTable open files is reported as "Error getting".
    if (indexes_.size() >= static_cast<size_t>(kMaxIndexFilesPerTable)) ThrowDb(msg::kErrorGetting, {path});
    auto ntx = std::make_unique<TNtxFile>();
    // Any std::exception from the open is replaced by a dataset error "Error getting" naming the
    // path.
    try {
      ntx->Open(*table_, *found);
    } catch (const std::exception&) {
      ThrowDb(msg::kErrorGetting, {path});
    }
    indexes_.push_back(std::move(ntx));
  }
}

void TDbfDataSet::CloseIndexes() {
  // The selection and the read-lock state are cleared before the files are closed and destroyed.
  // This keeps the pointers from dangling and makes a later EndIndexReading do nothing.
  selected_ = nullptr;
  readLocked_ = nullptr;  // its lock goes with the file
  readLocks_ = 0;
  for (auto& ntx : indexes_) ntx->Close();
  indexes_.clear();
}

TNtxFile* TDbfDataSet::FindTag(const std::string& tag) const {
  // Matches by tag name, not by file name; the first open index with that tag wins.
  for (const auto& ntx : indexes_)
    if (SameText(ntx->Tag().Name(), Trim(tag))) return ntx.get();
  return nullptr;
}

// While the dataset is closed, only the list is stored. When it is open, all indexes are closed
// and the new list is opened. The remembered tag is selected again if one of the new files has it,
// and forgotten otherwise. An empty list always forgets the tag.
void TDbfDataSet::SetIndexFiles(const std::vector<std::string>& files) {
  CheckBusy();
  indexFiles_ = files;
  if (!table_) return;
  PostIfEditing();
  CloseIndexes();
  if (files.empty()) indexName_.clear();
  OpenIndexes(false);
  selected_ = indexName_.empty() ? nullptr : FindTag(indexName_);
  if (!selected_) indexName_.clear();
  Resync();
}

void TDbfDataSet::SetIndexName(const std::string& tag) {
  CheckBusy();
  // While closed, the tag is only remembered; it is looked up when the index files are opened.
  if (!table_) {
    indexName_ = tag;
    return;
  }
  PostIfEditing();
  // A blank tag selects natural record order.
  if (Trim(tag).empty()) {
    selected_ = nullptr;
    indexName_.clear();
  } else {
    TNtxFile* t = FindTag(tag);
    // An unknown tag raises an index error and leaves the previous selection in place.
    if (!t) ThrowDbf(TDbfErrorKind::kIndex, msg::kCannotFindTag, {tag});
    selected_ = t;
    indexName_ = tag;
  }
  // The cursor moves to the first record of the new order.
  First();
}

// Returns -1 without opening anything when the file is already among the open indexes. Otherwise
// it opens the file and appends it to both indexes_ and indexFiles_, so a later SetIndexFiles
// reopens it, and returns 0.
int TDbfDataSet::OpenIndexFile(const std::string& fileName) {
  CheckActive();
  std::string path = TNtxFile::ResolveName(*table_, fileName);
  std::optional<std::string> found = FindFileCaseless(path);
  for (const auto& open : indexes_)
    if (found && open->FileName() == *found) return -1;
  auto ntx = std::make_unique<TNtxFile>();
  ntx->Open(*table_, path);
  indexes_.push_back(std::move(ntx));
  indexFiles_.push_back(fileName);
  return 0;
}

// Spot-checks each open index against the table while holding the table's index-file lock. It
// returns the text for the first index that fails, or an empty string when none fails.
std::string TDbfDataSet::ForeignIndex() {
  CheckActive();
  PostIfEditing();
  std::string problem;
  table_->LockIndexFiles();
  try {
    for (const auto& ntx : indexes_) {
      std::string wrong = ntx->SpotCheck();
      if (wrong.empty()) continue;
      problem = "Index file " + ntx->FileName() + " is not an index of " + table_->FileName() + ": " + wrong;
      break;
    }
  } catch (...) {
    table_->UnlockIndexFiles();
    First();
    throw;
  }
  table_->UnlockIndexFiles();
  First();
  return problem;
}

// Splits the list on commas, semicolons, spaces and tabs outside double quotes. Quote marks are
// dropped, and runs of separators yield no empty names. For example, a.ntx, "my file.ntx";b gives
// a.ntx, my file.ntx and b.
void TDbfDataSet::SetIndexList(const std::string& listText, const std::string& tagName) {
  std::vector<std::string> names;
  std::string cur;
  bool quoted = false;
  for (char c : listText) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (!quoted && (c == ',' || c == ';' || c == ' ' || c == '\t')) {
      if (!cur.empty()) names.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!cur.empty()) names.push_back(cur);
  SetIndexFiles(names);
  // Runs after SetIndexFiles so that the tag is looked up among the new files.
  SetIndexName(tagName);
}

// ---------------------------------------------------------------------------------------------
// Index reading

void TDbfDataSet::BeginIndexReading() {
  // Calls nest: only the outermost call locks, and it locks the index selected at that moment.
  // With no index selected, no lock is taken and the count stays 0, so the matching
  // EndIndexReading calls do nothing.
  CheckActive();
  if (readLocks_ > 0) {
    ++readLocks_;
    return;
  }
  if (!selected_) return;
  selected_->LockRead();
  readLocked_ = selected_;
  readLocks_ = 1;
}

void TDbfDataSet::EndIndexReading() {
  // Only the call that brings the count to 0 unlocks, and it unlocks the file recorded in
  // readLocked_, even if the selection has changed since.
  if (readLocks_ == 0 || --readLocks_ > 0) return;
  if (readLocked_) readLocked_->UnlockRead();
  readLocked_ = nullptr;
}

// ---------------------------------------------------------------------------------------------
// Find

bool TDbfDataSet::Find(const std::string& key, bool exact, bool nearest) {
  CheckActive();
  PostIfEditing();
  // Find needs a selected index; otherwise it raises "No index is assigned for Find operation".
  if (!selected_) ThrowDb(msg::kNoIndexForFind);
  // An empty table returns false without moving the cursor.
  if (table_->RecordCount() == 0) return false;
  // The seek and the steps over hidden records see one state of the index: the index read lock,
  // shared with other readers, keeps writers out meanwhile.
  TReading reading(*this);
  bool found = false, positioned = false;
  // The key is translated to the table's OEM text first, then turned into the index's own search
  // form.
  std::string search = selected_->SearchKeyOf(table_->ToOem(key));
  TNtxTag& tag = selected_->Tag();
  positioned = tag.Seek(search, exact);
  // Steps forward in index order past records that cannot be read or are hidden, until one is
  // usable or the index runs out.
  while (positioned) {
    if (ReadRecord(tag.RecNo()) && !Hidden()) break;
    positioned = tag.Next();
  }
  found = positioned && tag.Matches(search, exact);
  // With nearest set, any position reached is kept, and the result still tells whether the key
  // matched.
  if (found || (nearest && positioned)) {
    SetPosition(true);
    return found;
  }
  // With no usable match, the cursor is left on the last record with eof_ set.
  Last();
  eof_ = true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// CreateIndex

void TDbfDataSet::CreateIndex(const std::string& fileName, const std::string& /*tagName*/,
                              const std::string& keyExpr, const std::string& forExpr, int duplicates,
                              int order) {
  CheckActive();
  PostIfEditing();
  // All open indexes are closed and the file list and tag are forgotten, so the new file is not
  // opened by this call. The tag name argument is not used.
  CloseIndexes();
  indexFiles_.clear();
  indexName_.clear();
  std::string expr = keyExpr;
  // Orders 7 and 8 wrap a character key in UPPER(). If the key does not compile, or is not of kind
  // 'C', it is kept as given. Order 8 also descends, as does order 1.
  if (order == 7 || order == 8) {
    // Upper-cased keys: only character keys are changed.
    TExpTableSource source(*table_);
    TExpHandler probe;
    probe.Compile(keyExpr, &source, true);
    if (probe.Compiled() && probe.KeyInfo().kind == 'C') expr = "UPPER(" + keyExpr + ")";
  }
  bool descending = order == 1 || order == 8;
  // busy_ marks the table as building an index; it is cleared on both the normal and the failing
  // path.
  busy_ = true;
  try {
    // duplicates 0 passes true. A status callback is forwarded only when onStatus is set.
    TNtxFile::Create(*table_, fileName, expr, forExpr, duplicates == 0, descending,
                     onStatus ? TStatusReport([this](int a, int b, int c) { onStatus(a, b, c); })
                              : TStatusReport());
  } catch (...) {
    busy_ = false;
    First();
    throw;
  }
  busy_ = false;
  First();
}

}  // namespace tallimo::dbf
