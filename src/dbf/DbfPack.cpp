// TDbfDataSet, Pack: the table rewritten without its deleted records, its memo texts moved with
// it and its indexes built again; and the journal that makes the file replacement safe (see
// DbfPack.h for the order of the steps).
#include "dbf/DbfPack.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "dbf/DataSetHelpers.h"
#include "dbf/DbfDataSet.h"
#include "dbf/ExpTableSource.h"
#include "dbf/NtxFile.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// The journal

namespace {

constexpr const char* kJournalFirstLine = "TALLIMO PACK 1";
constexpr size_t kMaxJournalBytes = 64 * 1024;

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

void DeleteQuietly(const std::string& path) {
  if (path.empty()) return;
  try {
    TDiskFile::Delete(path);
  } catch (...) {
  }
}

}  // namespace

std::string TPackSwitch::Encode() const {
  std::string text = std::string(kJournalFirstLine) + "\n";
  text += "table\t" + newTable + "\t" + table + "\n";
  text += "backup\t" + backup + "\n";
  for (const auto& [from, to] : renames) text += "rename\t" + from + "\t" + to + "\n";
  text += "end\n";
  return text;
}

bool TPackSwitch::Parse(const std::string& text, const std::string& folder, TPackSwitch& out) {
  out = TPackSwitch{};
  out.folder = folder;
  size_t pos = 0;
  bool first = true, ended = false;
  while (pos < text.size() && !ended) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) return false;
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (first) {
      if (line != kJournalFirstLine) return false;
      first = false;
      continue;
    }
    std::vector<std::string> p = SplitTabs(line);
    if (p[0] == "table" && p.size() == 3) {
      out.newTable = p[1];
      out.table = p[2];
    } else if (p[0] == "backup" && p.size() == 2) {
      out.backup = p[1];
    } else if (p[0] == "rename" && p.size() == 3) {
      out.renames.emplace_back(p[1], p[2]);
    } else if (p[0] == "end" && p.size() == 1) {
      ended = true;
    } else {
      return false;
    }
  }
  return ended && !out.newTable.empty() && !out.table.empty() && !out.backup.empty();
}

std::string PackJournalName(const std::string& tablePath) { return StemOf(tablePath) + ".pck"; }

void WritePackJournal(const TPackSwitch& s, TDiskFile& journal) {
  std::string text = s.Encode();
  journal.CreateTemp(s.folder, ".tmp");
  try {
    journal.WriteAt(0, text.data(), text.size());
    journal.Flush();
    journal.RenameTo(PackJournalName(s.folder + s.table));
    TDiskFile::SyncFolder(s.folder);
  } catch (...) {
    std::string name = journal.FileName();
    journal.Close();
    DeleteQuietly(name);
    throw;
  }
}

void CompletePackSwitch(const TPackSwitch& s, const std::string& journalPath) {
  auto at = [&s](const std::string& name) { return s.folder + name; };
  // The new table keeps its temporary name until the last rename: while it has it, the switch is
  // not complete.
  if (FileExists(at(s.newTable))) {
    if (FileExists(at(s.table))) TDiskFile::Rename(at(s.table), at(s.backup));
    for (const auto& [from, to] : s.renames)
      if (FileExists(at(from))) TDiskFile::Rename(at(from), at(to));
    TDiskFile::Rename(at(s.newTable), at(s.table));
  }
  TDiskFile::SyncFolder(s.folder);
  TDiskFile::Delete(at(s.backup));
  TDiskFile::Delete(journalPath);
  TDiskFile::SyncFolder(s.folder);
}

bool RecoverPack(const std::string& tablePath) {
  std::string journal;
  if (std::optional<std::string> table = FindFileCaseless(tablePath)) {
    journal = PackJournalName(*table);
    if (!FileExists(journal)) return false;
  } else {
    std::optional<std::string> found = FindFileCaseless(PackJournalName(NormalizeSlashes(tablePath)));
    if (!found) return false;
    journal = *found;
  }
  TDiskFile f;
  try {
    f.Open(journal, TOpenMode::ReadWriteExclusive);
  } catch (const EDbfError& e) {
    if (e.Kind() == TDbfErrorKind::kFileNotFound) return false;  // finished meanwhile
    if (e.Kind() == TDbfErrorKind::kSharing)  // the packing program is still at work
      ThrowDbf(TDbfErrorKind::kSharing, msg::kSharing, {tablePath}, tablePath, e.SysErrno());
    throw;
  }
  std::string text(kMaxJournalBytes, '\0');
  text.resize(f.ReadAt(0, text.data(), text.size()));
  TPackSwitch s;
  if (!TPackSwitch::Parse(text, FolderOf(f.FileName()), s))
    ThrowDbf(TDbfErrorKind::kHeaderInvalid, msg::kHeaderInvalid, {f.FileName()}, f.FileName());
  CompletePackSwitch(s, f.FileName());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Pack

namespace {

// The new files of a pack until the switch: removed again when the pack fails before it.
struct TPackTemps {
  std::unique_ptr<TDbfTable> table;
  std::vector<std::unique_ptr<TNtxFile>> indexes;
  std::vector<std::string> files;
  bool keep = false;
  ~TPackTemps() {
    if (keep) return;
    indexes.clear();
    if (table) table->Close();
    for (const std::string& f : files) DeleteQuietly(f);
  }
};

// Reserves a new name "~xxxxxxx<extension>" in folder (the file is created empty).
std::string ReserveTemp(const std::string& folder, const std::string& extension) {
  TDiskFile f;
  return f.CreateTemp(folder, extension);
}

}  // namespace

void TDbfDataSet::Pack() { Pack({}); }

void TDbfDataSet::Pack(const std::vector<TPackIndex>& build) {
  CheckActive();
  PostIfEditing();
  TDbfTable& t = *table_;
  if (!t.File().Exclusive())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"Pack", t.FileName()}, t.FileName());
  if (!t.File().LockRetry(kWholeFileLockRange))
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"CopyFile", t.FileName()}, t.FileName());

  const std::string tableFile = t.FileName();
  const std::string folder = FolderOf(tableFile);
  const bool hasMemo = t.HasMemoFields();
  const std::string memoFile = hasMemo ? FindFileCaseless(t.MemoFileName()).value_or(t.MemoFileName()) : "";
  TPackTemps temps;
  TPackSwitch sw;
  TDiskFile journal;
  // The index files `build` replaces that exist, held exclusively until the switch is done: no
  // other program may be using them, and none can open them in between.
  std::vector<std::unique_ptr<TDiskFile>> replaced;
  std::vector<std::string> builtNames;  // as the dataset's IndexFiles take them afterwards
  try {
    // 1. The copy: every live record into a new table under a temporary name.
    Report(-1, 6, static_cast<int>(t.RecordCount()));
    std::string newTable, newMemo;
    for (;;) {
      newTable = ReserveTemp(folder, ".dbf");
      temps.files.push_back(newTable);
      newMemo = StemOf(newTable) + ".DBT";
      if (!hasMemo || !FindFileCaseless(newMemo)) break;
      TDiskFile::Delete(newTable);  // its memo name is taken
      temps.files.pop_back();
    }
    if (hasMemo) temps.files.push_back(newMemo);
    TDbfBuilder builder(newTable);
    for (const TDbfField& f : t.Fields()) builder.AddField(f.name, f.type, f.width, f.IsText() ? 0 : f.decimals);
    builder.Create();
    if (hasMemo) TDbfMemo::CreateFile(newMemo, FileNameOf(StemOf(tableFile)));  // its own name inside
    temps.table = std::make_unique<TDbfTable>();
    TDbfTable& n = *temps.table;
    n.Open(newTable, t.Options());
    n.LockTable();  // one header write at the end
    t.SetReadAhead(true);
    uint32_t count = t.RecordCount();
    for (uint32_t r = 1; r <= count; ++r) {
      t.Read(r);
      if (t.Deleted()) continue;
      Report(6, static_cast<int>(r), 0);
      std::memcpy(n.Record(), t.Record(), t.RecordLength());
      for (const TDbfField& f : t.Fields()) {
        if (!f.IsMemo()) continue;
        n.PutRaw(f.number, "");
        if (f.MemoBlock(t.Record()) != 0) n.PutMemoRaw(f.number, t.GetMemoRaw(f.number));
      }
      n.Append();
    }
    t.SetReadAhead(false);
    n.UnlockTable();
    if (hasMemo) n.Memo();  // held open (exclusively) through the switch
    n.Flush();
    Report(0, 0, 0);
    Report(0, 0, 0);

    // 2. The indexes: those of `build` with their key, the others open on the dataset with the
    // layout of their files.
    std::vector<std::string> targets;
    for (const TPackIndex& index : build) {
      std::string path = TNtxFile::ResolveName(t, ResolveIndexName(index.fileName));
      if (LowerExtension(path) != ".ntx") ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {path}, path);
      std::optional<std::string> existing = FindFileCaseless(path);
      std::string target = existing ? *existing : path;
      if (existing) {
        bool openHere = false;
        for (const auto& old : indexes_) openHere = openHere || old->FileName() == *existing;
        if (!openHere) {
          replaced.push_back(std::make_unique<TDiskFile>());
          replaced.back()->Open(*existing, TOpenMode::ReadWriteExclusive);
        }
      }
      std::string built = TNtxFile::BuildTemp(n, folder, index.keyExpr, "", false, false, onStatus);
      temps.files.push_back(built);
      auto ntx = std::make_unique<TNtxFile>();
      ntx->Open(n, built);
      temps.indexes.push_back(std::move(ntx));
      sw.renames.emplace_back(FileNameOf(built), FileNameOf(target));
      targets.push_back(target);
      builtNames.push_back(index.fileName);
    }
    for (const auto& old : indexes_) {
      if (std::find(targets.begin(), targets.end(), old->FileName()) != targets.end()) continue;
      std::string built = TNtxFile::BuildTempLike(n, folder, old->Header(), onStatus);
      temps.files.push_back(built);
      auto ntx = std::make_unique<TNtxFile>();
      ntx->Open(n, built);
      temps.indexes.push_back(std::move(ntx));
      sw.renames.emplace_back(FileNameOf(built), FileNameOf(old->FileName()));
    }
    if (hasMemo) sw.renames.insert(sw.renames.begin(), {FileNameOf(n.Memo().FileName()), FileNameOf(memoFile)});

    // 3. The journal: from here on the pack is complete on the disk.
    sw.folder = folder;
    sw.newTable = FileNameOf(newTable);
    sw.table = FileNameOf(tableFile);
    sw.backup = FileNameOf(ReserveTemp(folder, ".old"));
    temps.files.push_back(folder + sw.backup);
    WritePackJournal(sw, journal);
  } catch (...) {
    t.SetReadAhead(false);
    try {
      t.UnlockWholeFile();
    } catch (...) {
    }
    // A journal that could not be taken back again (it is complete: it got its name only after
    // its flush) makes the next open finish the switch, which needs every new file. When that
    // cannot be told, they stay too (at worst as temporary files the repair after a crash removes).
    bool journalLeft = true;
    try {
      journalLeft = FileExists(PackJournalName(tableFile));
    } catch (...) {
    }
    if (journalLeft) temps.keep = true;
    throw;  // temps removes the new files
  }
  temps.keep = true;

  // 4. The switch, through the open files so that they carry their new names.
  const std::string journalPath = journal.FileName();
  TDbfTable& n = *temps.table;
  bool renamedInPlace = true;
  try {
    t.File().RenameTo(folder + sw.backup);
    size_t k = 0;
    if (hasMemo) n.Memo().File().RenameTo(folder + sw.renames[k++].second);
    for (auto& ntx : temps.indexes) ntx->RenameTo(folder + sw.renames[k++].second);
    n.File().RenameTo(tableFile);
  } catch (const EDbfError&) {
    renamedInPlace = false;
  }
  std::string savedIndexName = indexName_;
  bool wasFiltered = filtered_;
  TDbfOpenOptions options = t.Options();
  try {
    try {
      CompletePackSwitch(sw, journalPath);
    } catch (const EDbfError&) {
      CompletePackSwitch(sw, journalPath);  // once more: every step is done only once
    }
  } catch (...) {
    // The switch is finished by the next open of the table (RecoverPack).
    temps.indexes.clear();
    n.Close();
    journal.Close();
    Close();
    throw;
  }
  journal.Close();

  // 5. The dataset goes on with the new files; the indexes built for `build` are its index files
  // now as well.
  for (const std::string& name : builtNames) {
    bool listed = false;
    for (const std::string& entry : indexFiles_) listed = listed || ResolveIndexName(entry) == ResolveIndexName(name);
    if (!listed) indexFiles_.push_back(name);
  }
  CloseIndexes();
  filterExp_.reset();
  filterSource_.reset();
  t.Close();
  if (renamedInPlace) {
    table_ = std::move(temps.table);
    indexes_ = std::move(temps.indexes);
  } else {
    temps.indexes.clear();
    n.Close();
    table_->Open(tableFile, options);
    OpenIndexes(false);
  }
  filtered_ = wasFiltered;
  CompileFilter();
  indexName_ = savedIndexName;
  selected_ = indexName_.empty() ? nullptr : FindTag(indexName_);
  if (!selected_) indexName_.clear();
  First();
}

}  // namespace tallimo::dbf
