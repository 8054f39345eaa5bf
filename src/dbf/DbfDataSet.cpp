// TDbfDataSet: properties, alias list, open/close, stepping, changes, Find, Pack, CreateIndex.
// One file past the usual size: every part works on the same position and index state.
#include "dbf/DbfDataSet.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/IniFile.h"
#include "core/TextHelpers.h"
#include "dbf/ExpTableSource.h"
#include "dbf/NtxFile.h"

namespace tallimo::dbf {

namespace {

[[noreturn]] void ThrowDb(const char* tmpl, std::initializer_list<std::string_view> args = {}) {
  throw EDatabaseError(DbfMessage(tmpl, args));
}

// ---- the alias list

struct TAliasList {
  std::mutex mutex;
  bool loaded = false;
  std::vector<std::pair<std::string, std::string>> entries;
};

TAliasList& Aliases() {
  static TAliasList list;
  return list;
}

void LoadAliasesLocked(TAliasList& list, const std::string& systemDir) {
  list.entries.clear();
  list.loaded = true;
  std::string dir = systemDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::optional<std::string> path = FindFileCaseless(dir + "DbfAlias.cfg");
  if (!path) return;
  try {
    list.entries = core::TIniFile(*path).Section("Alias");
  } catch (const core::ESettingsError&) {
    // an alias file that cannot be read names no aliases
  }
}

TAliasList& LoadedAliases() {
  TAliasList& list = Aliases();
  if (!list.loaded) LoadAliasesLocked(list, ProgramFolder());
  return list;
}

}  // namespace

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "./" : path.substr(0, slash + 1);
}

void LoadDbfAliases(const std::string& systemDir) {
  TAliasList& list = Aliases();
  std::lock_guard<std::mutex> lock(list.mutex);
  LoadAliasesLocked(list, systemDir);
}

std::optional<std::string> DbfAliasFolder(const std::string& name) {
  TAliasList& list = Aliases();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const auto& [n, folder] : LoadedAliases().entries)
    if (core::SameText(n, name)) return folder;
  return std::nullopt;
}

void SetDbfAlias(const std::string& name, const std::string& folder) {
  TAliasList& list = Aliases();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (auto& [n, f] : LoadedAliases().entries)
    if (core::SameText(n, name)) {
      f = folder;
      return;
    }
  list.entries.emplace_back(name, folder);
}

// ---------------------------------------------------------------------------------------------
// Properties

TDbfDataSet::TDbfDataSet() = default;

TDbfDataSet::~TDbfDataSet() { Close(); }

void TDbfDataSet::CheckActive() const {
  CheckBusy();
  if (!table_) ThrowDb(msg::kClosedDataset);
}

void TDbfDataSet::CheckBusy() const {
  if (busy_) ThrowDb(msg::kBusyBuilding);
}

void TDbfDataSet::SetDatabaseName(const std::string& name) {
  CheckBusy();
  if (table_) ThrowDb(msg::kOpenDataset);
  if (core::SameText(name, databaseName_)) return;
  std::string value = name;
  if (!core::SameText(value, "Default Directory")) {
    if (!value.empty() && (value.back() == '/' || value.back() == '\\')) value.pop_back();
    if (!value.empty() && !DbfAliasFolder(value)) SetDbfAlias(value, value);
  }
  databaseName_ = value;
}

std::string TDbfDataSet::DatabaseFolder() const {
  std::string folder;
  if (core::SameText(databaseName_, "Default Directory")) return ProgramFolder();
  folder = DbfAliasFolder(databaseName_).value_or(databaseName_);
  folder = NormalizeSlashes(folder);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

void TDbfDataSet::SetTableName(const std::string& name) {
  CheckBusy();
  if (table_) ThrowDb(msg::kOpenDataset);
  tableName_ = name;
  indexFiles_.clear();
}

void TDbfDataSet::SetFilter(const std::string& text) {
  CheckBusy();
  filter_ = text;
  if (table_) {
    CompileFilter();
    if (filtered_) First();
  }
}

void TDbfDataSet::SetFiltered(bool on) {
  CheckBusy();
  filtered_ = on;
  if (table_) {
    CompileFilter();
    First();
  }
}

void TDbfDataSet::CompileFilter() {
  filterExp_.reset();
  if (!filtered_ || core::Trim(filter_).empty()) return;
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
  if (core::Trim(tableName_).empty()) ThrowDb(msg::kTableNameMissing);
  std::string name = NormalizeSlashes(tableName_);
  if (!HasExtension(name)) name += ".DBF";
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
  table_ = std::move(table);
  try {
    fields_.clear();
    for (const TDbfField& f : table_->Fields()) {
      TDataField d;
      d.name = f.name;
      d.fieldNo = f.number;
      switch (f.type) {
        case 'C': d.kind = TFieldKind::String; d.size = static_cast<int>(f.width); break;
        case 'N':
        case 'F':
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
        default: continue;  // no field object
      }
      fields_.push_back(d);
    }
    state_ = TDataSetState::Browse;
    CompileFilter();
    OpenIndexes(true);
    selected_ = nullptr;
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
// Index files

std::string TDbfDataSet::ResolveIndexName(const std::string& name) const {
  std::string n = NormalizeSlashes(core::Trim(name));
  if (n.find('/') == std::string::npos) n = DatabaseFolder() + n;
  if (!HasExtension(n)) n += ".ndx";
  return n;
}

void TDbfDataSet::OpenIndexes(bool atOpen) {
  for (const std::string& entry : indexFiles_) {
    std::string path = ResolveIndexName(entry);
    std::optional<std::string> found = FindFileCaseless(path);
    if (!found) {
      if (atOpen) ThrowDb(msg::kCannotFindFile, {path});
      ThrowDbf(TDbfErrorKind::kIndexNotFound, msg::kIndexFileNotFound, {path}, path);
    }
    for (const auto& open : indexes_)
      if (open->FileName() == *found) ThrowDb(msg::kIndexAlreadyOpen, {path});
    if (indexes_.size() >= static_cast<size_t>(kMaxIndexFilesPerTable)) ThrowDb(msg::kErrorGetting, {path});
    auto ntx = std::make_unique<TNtxFile>();
    try {
      ntx->Open(*table_, *found);
    } catch (const std::exception&) {
      ThrowDb(msg::kErrorGetting, {path});
    }
    indexes_.push_back(std::move(ntx));
  }
}

void TDbfDataSet::CloseIndexes() {
  selected_ = nullptr;
  for (auto& ntx : indexes_) ntx->Close();
  indexes_.clear();
}

TNtxFile* TDbfDataSet::FindTag(const std::string& tag) const {
  for (const auto& ntx : indexes_)
    if (core::SameText(ntx->Tag().Name(), core::Trim(tag))) return ntx.get();
  return nullptr;
}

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
  if (!table_) {
    indexName_ = tag;
    return;
  }
  PostIfEditing();
  if (core::Trim(tag).empty()) {
    selected_ = nullptr;
    indexName_.clear();
  } else {
    TNtxFile* t = FindTag(tag);
    if (!t) ThrowDbf(TDbfErrorKind::kIndex, msg::kCannotFindTag, {tag});
    selected_ = t;
    indexName_ = tag;
  }
  First();
}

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
  SetIndexName(tagName);
}

// ---------------------------------------------------------------------------------------------
// Stepping

bool TDbfDataSet::ReadRecord(uint32_t recno) {
  try {
    table_->Read(recno);
  } catch (const EDbfError& e) {
    throw EDatabaseError(std::string(msg::kBeyondRange) + ". Original error: " + e.what());
  }
  return !table_->Eof();
}

bool TDbfDataSet::Hidden() {
  if (!useDeleted && table_->Deleted()) return true;
  if (filtered_) {
    if (filterExp_ && !filterExp_->EvaluateTrue()) return true;
    if (onFilterRecord && !onFilterRecord(*this)) return true;
  }
  return false;
}

void TDbfDataSet::SetPosition(bool found) {
  if (found) {
    current_ = table_->RecNo();
    eof_ = bof_ = false;
  }
}

// From record `from` (0: before the first / after the last) to the next visible one.
void TDbfDataSet::StepFromRecord(int64_t from, bool forward) {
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

void TDbfDataSet::First() {
  CheckActive();
  PostIfEditing();
  current_ = 0;
  eof_ = bof_ = true;
  if (selected_) {
    selected_->Tag().First();
    StepFromIndex(true);
  } else {
    StepFromRecord(0, true);
  }
  bof_ = true;
}

void TDbfDataSet::Last() {
  CheckActive();
  PostIfEditing();
  current_ = 0;
  eof_ = bof_ = true;
  if (selected_) {
    selected_->Tag().Last();
    StepFromIndex(false);
  } else {
    StepFromRecord(static_cast<int64_t>(table_->RecordCount()) + 1, false);
  }
  eof_ = true;
}

// Puts the selected tag's cursor back on the current record.
void TDbfDataSet::Resync() {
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

void TDbfDataSet::Next() {
  CheckActive();
  PostIfEditing();
  if (eof_ && current_ == 0) return;
  bof_ = false;
  if (selected_) {
    TNtxTag& tag = selected_->Tag();
    if (!tag.Valid() || tag.RecNo() != current_) {
      ReadRecord(current_);
      if (!tag.Locate(selected_->KeyOf(table_->Record(), current_), current_)) {
        eof_ = true;
        return;
      }
    }
    if (!tag.Next()) {
      eof_ = true;
      ReadRecord(current_);
      return;
    }
    StepFromIndex(true);
  } else {
    StepFromRecord(current_, true);
  }
}

void TDbfDataSet::Prior() {
  CheckActive();
  PostIfEditing();
  if (bof_ && current_ == 0) return;
  eof_ = false;
  if (selected_) {
    TNtxTag& tag = selected_->Tag();
    if (!tag.Valid() || tag.RecNo() != current_) {
      ReadRecord(current_);
      if (!tag.Locate(selected_->KeyOf(table_->Record(), current_), current_)) {
        bof_ = true;
        return;
      }
    }
    if (!tag.Prior()) {
      bof_ = true;
      ReadRecord(current_);
      return;
    }
    StepFromIndex(false);
  } else {
    StepFromRecord(current_, false);
  }
}

uint32_t TDbfDataSet::RecNo() const { return table_ ? current_ : 0; }

void TDbfDataSet::SetRecNo(uint32_t recno) {
  CheckActive();
  PostIfEditing();
  if (recno == 0 || !ReadRecord(recno)) {
    if (current_) ReadRecord(current_);
    return;
  }
  SetPosition(true);
  if (selected_) selected_->Tag().Locate(selected_->KeyOf(table_->Record(), current_), current_);
}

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

std::string TDbfDataSet::Bookmark() const { return current_ ? std::to_string(current_) : std::string(); }

void TDbfDataSet::GotoBookmark(const std::string& bookmark) {
  CheckActive();
  char* end = nullptr;
  unsigned long v = std::strtoul(bookmark.c_str(), &end, 10);
  if (bookmark.empty() || *end != '\0' || v == 0 || v > table_->RecordCount())
    throw EDatabaseError(msg::kBookmarkInvalid + table_->FileName());
  SetRecNo(static_cast<uint32_t>(v));
}

// ---------------------------------------------------------------------------------------------
// Fields

const TDataField* TDbfDataSet::FindField(const std::string& name) const {
  for (const TDataField& f : fields_)
    if (core::SameText(f.name, core::Trim(name))) return &f;
  return nullptr;
}

const TDataField& TDbfDataSet::FieldByName(const std::string& name) const {
  const TDataField* f = FindField(name);
  if (!f) ThrowDb(msg::kNoSuchField, {name});
  return *f;
}

TDbfValue TDbfDataSet::FieldValue(const std::string& name) {
  CheckActive();
  const TDataField& d = FieldByName(name);
  const TDbfField& f = table_->Field(d.fieldNo);
  const char* rec = table_->Record();
  std::string_view raw = f.Raw(rec);
  bool blank = raw.find_first_not_of(' ') == std::string_view::npos;
  switch (d.kind) {
    case TFieldKind::String:
      if (blank) return std::monostate{};
      return table_->GetString(d.fieldNo);
    case TFieldKind::SmallInt:
    case TFieldKind::Integer:
    case TFieldKind::LargeInt:
      if (blank) return std::monostate{};
      if (f.type == 'I') {
        int32_t v;
        std::memcpy(&v, raw.data(), std::min<size_t>(4, raw.size()));
        return static_cast<int64_t>(v);
      }
      return static_cast<int64_t>(std::llround(table_->GetNumber(d.fieldNo)));
    case TFieldKind::Float:
      if (blank) return std::monostate{};
      return table_->GetNumber(d.fieldNo);
    case TFieldKind::Date: {
      TJulianDay jd = f.GetDate(rec);
      if (jd == kNoDate) return std::monostate{};
      return TDbfDate{jd};
    }
    case TFieldKind::Boolean:
      return f.GetLogical(rec);
    case TFieldKind::Memo:
      if (f.MemoBlock(rec) == 0) return std::monostate{};
      return table_->GetMemo(d.fieldNo);
    case TFieldKind::Blob:
      if (f.MemoBlock(rec) == 0) return std::monostate{};
      return table_->GetMemoRaw(d.fieldNo);
    default:
      if (blank) return std::monostate{};
      return std::string(raw);
  }
}

std::string TDbfDataSet::FieldText(const std::string& name) {
  TDbfValue v = FieldValue(name);
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return FormatNumber(*d, static_cast<int>(table_->Field(FieldByName(name).fieldNo).decimals));
  if (auto* b = std::get_if<bool>(&v)) return *b ? "T" : "F";
  if (auto* dt = std::get_if<TDbfDate>(&v)) return JulianToText(dt->jd);
  return {};
}

void TDbfDataSet::SetFieldValue(const std::string& name, const TDbfValue& value) {
  CheckActive();
  if (state_ != TDataSetState::Edit && state_ != TDataSetState::Insert) ThrowDb(msg::kNotEditing);
  const TDataField& d = FieldByName(name);
  int n = d.fieldNo;
  const TDbfField& f = table_->Field(n);
  if (d.kind == TFieldKind::Memo || d.kind == TFieldKind::Blob) {
    std::string text;
    if (auto* s = std::get_if<std::string>(&value)) text = *s;
    if (d.kind == TFieldKind::Memo) table_->PutMemo(n, text);
    else table_->PutMemoRaw(n, text);
    return;
  }
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          table_->PutRaw(n, "");
        } else if constexpr (std::is_same_v<V, std::string>) {
          table_->PutString(n, v);
        } else if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, double>) {
          if (f.IsNumeric()) table_->PutNumber(n, static_cast<double>(v));
          else if (f.type == 'L') table_->PutLogical(n, v != 0);
          else table_->PutString(n, FormatNumber(static_cast<double>(v), std::is_same_v<V, double> ? 2 : 0));
        } else if constexpr (std::is_same_v<V, bool>) {
          if (f.type == 'L') table_->PutLogical(n, v);
          else if (f.IsNumeric()) table_->PutNumber(n, v ? 1 : 0);
          else table_->PutString(n, v ? "T" : "F");
        } else if constexpr (std::is_same_v<V, TDbfDate>) {
          if (f.type == 'D') table_->PutDate(n, v.jd);
          else table_->PutString(n, JulianToText(v.jd));
        }
      },
      value);
}

// ---------------------------------------------------------------------------------------------
// Changes

void TDbfDataSet::PostIfEditing() {
  if (state_ == TDataSetState::Edit || state_ == TDataSetState::Insert) Post();
}

void TDbfDataSet::Append() {
  CheckActive();
  PostIfEditing();
  beforeInsert_ = current_;
  table_->Blank();
  state_ = TDataSetState::Insert;
}

void TDbfDataSet::Edit() {
  CheckActive();
  if (state_ != TDataSetState::Browse) return;
  if (current_ == 0) {
    Append();
    return;
  }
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
    uint32_t recno = table_->Append();
    state_ = TDataSetState::Browse;
    current_ = recno;
    eof_ = bof_ = false;
  } else if (state_ == TDataSetState::Edit) {
    table_->Write(current_);
    state_ = TDataSetState::Browse;
    table_->UnlockRecord();
  } else {
    ThrowDb(msg::kNotEditing);
  }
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
  if (state_ == TDataSetState::Insert) {
    Cancel();
    return;
  }
  PostIfEditing();
  if (current_ == 0) ThrowDb(msg::kCannotDelete);
  try {
    ReadRecord(current_);
    table_->Delete();
  } catch (const std::exception&) {
    ThrowDb(msg::kCannotDelete);
  }
  // Re-read the position: a record now hidden gives way to the next visible one.
  if (Hidden()) {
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
    selected_->Tag().Locate(selected_->KeyOf(table_->Record(), current_), current_);
  }
}

// ---------------------------------------------------------------------------------------------
// Find

bool TDbfDataSet::Find(const std::string& key, bool exact, bool nearest) {
  CheckActive();
  PostIfEditing();
  if (!selected_) ThrowDb(msg::kNoIndexForFind);
  if (table_->RecordCount() == 0) return false;
  bool clip = lockProtocol == TLockProtocol::ClipLock;
  if (clip) table_->LockIndexFiles();
  bool found = false, positioned = false;
  try {
    std::string search = selected_->SearchKeyOf(table_->ToOem(key));
    TNtxTag& tag = selected_->Tag();
    positioned = tag.Seek(search, exact);
    while (positioned) {
      if (ReadRecord(tag.RecNo()) && !Hidden()) break;
      positioned = tag.Next();
    }
    found = positioned && tag.Matches(search, exact);
  } catch (...) {
    if (clip) table_->UnlockIndexFiles();
    throw;
  }
  if (clip) table_->UnlockIndexFiles();
  if (found || (nearest && positioned)) {
    SetPosition(true);
    return found;
  }
  Last();
  eof_ = true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Pack

void TDbfDataSet::Pack() {
  CheckActive();
  PostIfEditing();
  std::string savedIndexName = indexName_;
  selected_ = nullptr;
  indexName_.clear();
  bool wasFiltered = filtered_;
  filtered_ = false;
  table_->SetReadAhead(false);
  TDbfTable& t = *table_;
  if (!t.File().Exclusive())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"Pack", t.FileName()}, t.FileName());

  // The copy step: every live record into a new table under a free temporary name.
  if (!t.LockWholeFileRetry())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"CopyFile", t.FileName()}, t.FileName());
  std::string tableFile = t.FileName();
  std::string folder = tableFile.substr(0, tableFile.find_last_of('/') + 1);
  std::string tempFile;
  try {
    t.ReReadHeader();
    Report(-1, 6, static_cast<int>(t.RecordCount()));
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint64_t stamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    do {
      std::string digits;
      uint64_t v = stamp++;
      for (int i = 0; i < 7; ++i, v /= 36) digits.insert(digits.begin(), kDigits[v % 36]);
      tempFile = folder + "a" + digits + ".dbf";
    } while (std::filesystem::exists(tempFile) ||
             std::filesystem::exists(tempFile.substr(0, tempFile.size() - 4) + ".DBT"));
    TDbfBuilder builder(tempFile);
    for (const TDbfField& f : t.Fields()) builder.AddField(f.name, f.type, f.width, f.IsText() ? 0 : f.decimals);
    builder.Create();
    TDbfOpenOptions copyOpt;
    copyOpt.exclusive = true;
    copyOpt.translate = false;
    TDbfTable copy;
    copy.Open(tempFile, copyOpt);
    uint32_t count = t.RecordCount();
    for (uint32_t r = 1; r <= count; ++r) {
      t.Read(r);
      if (t.Deleted()) continue;
      Report(6, static_cast<int>(r), 0);
      copy.SetRecord(std::string_view(t.Record(), t.RecordLength()));
      for (const TDbfField& f : t.Fields()) {
        if (!f.IsMemo()) continue;
        copy.PutRaw(f.number, "");
        if (f.MemoBlock(t.Record()) != 0) copy.PutMemoRaw(f.number, t.GetMemoRaw(f.number));
      }
      copy.Append();
    }
    copy.Close();
    Report(0, 0, 0);
  } catch (...) {
    t.UnlockWholeFile();
    if (!tempFile.empty()) {
      std::error_code ec;
      std::filesystem::remove(tempFile, ec);
      std::filesystem::remove(tempFile.substr(0, tempFile.size() - 4) + ".DBT", ec);
    }
    throw;
  }
  t.UnlockWholeFile();

  // Swap the files, then re-open the table and rebuild its indexes.
  bool hasMemo = t.HasMemoFields();
  std::string memoFile = hasMemo ? FindFileCaseless(t.MemoFileName()).value_or(t.MemoFileName()) : "";
  TDbfOpenOptions opt = t.Options();
  CloseIndexes();
  filterExp_.reset();
  filterSource_.reset();
  t.Close();
  // rename() replaces the old file in one step, so no moment exists without the table.
  auto rename = [](const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) ThrowDbf(TDbfErrorKind::kRename, msg::kRename, {from}, from);
  };
  rename(tempFile, tableFile);
  if (hasMemo) rename(tempFile.substr(0, tempFile.size() - 4) + ".DBT", memoFile);
  table_->Open(tableFile, opt);
  Report(0, 0, 0);
  OpenIndexes(false);
  for (auto& ntx : indexes_) ntx->Reindex(onStatus);
  filtered_ = wasFiltered;
  CompileFilter();
  indexName_ = savedIndexName;
  selected_ = indexName_.empty() ? nullptr : FindTag(indexName_);
  if (!selected_) indexName_.clear();
  First();
}

// ---------------------------------------------------------------------------------------------
// CreateIndex

void TDbfDataSet::CreateIndex(const std::string& fileName, const std::string& /*tagName*/,
                              const std::string& keyExpr, const std::string& forExpr, int duplicates,
                              int order) {
  CheckActive();
  PostIfEditing();
  CloseIndexes();
  indexFiles_.clear();
  indexName_.clear();
  std::string expr = keyExpr;
  if (order == 7 || order == 8) {
    // Upper-cased keys: only character keys are changed.
    TExpTableSource source(*table_);
    TExpHandler probe;
    probe.Compile(keyExpr, &source, true);
    if (probe.Compiled() && probe.KeyInfo().kind == 'C') expr = "UPPER(" + keyExpr + ")";
  }
  bool descending = order == 1 || order == 8;
  busy_ = true;
  try {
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
