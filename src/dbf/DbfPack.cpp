// TDbfDataSet, Pack: the table rewritten without its deleted records, its memo texts moved with
// it and its indexes built again; the file replacement goes through the pack journal
// (PackJournal.h for the order of the steps).
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "dbf/Coding.h"
#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfError.h"
#include "dbf/DbfField.h"
#include "dbf/DbfFormat.h"
#include "dbf/DbfMemo.h"
#include "dbf/DiskFile.h"
#include "dbf/ExpTableSource.h"
#include "dbf/FileNames.h"
#include "dbf/LockProtocol.h"
#include "dbf/NtxFile.h"
#include "dbf/PackJournal.h"

namespace tallimo::dbf {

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
    for (const std::string& f : files) TDiskFile::DeleteQuietly(f);
  }
};

// Reserves a new name "~xxxxxxx<extension>" in folder (the file is created empty).
std::string ReserveTemp(const std::string& folder, const std::string& extension) {
  TDiskFile f;
  return f.CreateTemp(folder, extension);
}

// The copy reads and writes the files in steps of this many bytes.
constexpr size_t kPackStepBytes = size_t{1} << 20;

// The old memo file's texts, read through a window of large reads: the texts of a table mostly lie
// in the order of its records, so most of them are found in the window already.
class TMemoSource {
 public:
  explicit TMemoSource(TDiskFile& file)
      : file_(file), size_(file.Size()),
        window_(std::make_unique_for_overwrite<char[]>(kPackStepBytes + TDbfMemo::kMaxMemoLength)) {}

  // The text at `block` as TDbfMemo::Read gives it: up to its first 0x1A or the end of the file,
  // at most kMaxMemoLength bytes. A block at or past the end throws "Error on Read of file %s".
  std::string_view Text(uint32_t block) {
    const uint64_t start = static_cast<uint64_t>(block) * TDbfMemo::kBlockSize;
    if (start >= size_) ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {file_.FileName()}, file_.FileName());
    const uint64_t span = std::min<uint64_t>(size_ - start, TDbfMemo::kMaxMemoLength);
    if (start < at_ || start + span > at_ + held_) {
      held_ = file_.ReadAt(start, window_.get(), std::max<size_t>(kPackStepBytes, static_cast<size_t>(span)));
      at_ = start;
      if (held_ < span) ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {file_.FileName()}, file_.FileName());
    }
    const char* text = window_.get() + (start - at_);
    const void* end = std::memchr(text, 0x1A, static_cast<size_t>(span));
    return {text, end ? static_cast<size_t>(static_cast<const char*>(end) - text) : static_cast<size_t>(span)};
  }

 private:
  TDiskFile& file_;
  uint64_t size_;
  std::unique_ptr<char[]> window_;
  uint64_t at_ = 0;   // the file offset of the window
  size_t held_ = 0;   // the bytes in the window
};

// The new memo file, written from block 1 on, text after text (as TDbfMemo::Write lays out a new
// text: the bytes, 0x1A 0x1A, zeros to the end of its last block), in large writes.
class TMemoSink {
 public:
  explicit TMemoSink(TDiskFile& file)
      : file_(file), buffer_(std::make_unique_for_overwrite<char[]>(kCapacity)) {}

  // Adds a text (not empty); returns its first block.
  uint32_t Add(std::string_view text) {
    uint64_t size = (text.size() + TDbfMemo::kBlockSize - 1) / TDbfMemo::kBlockSize * TDbfMemo::kBlockSize;
    if (size - text.size() < 2) size += TDbfMemo::kBlockSize;
    const uint64_t first = next_;
    if (first + size / TDbfMemo::kBlockSize > 0xFFFFFFFFULL)
      ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {file_.FileName()}, file_.FileName());
    char* at = buffer_.get() + used_;
    std::memcpy(at, text.data(), text.size());
    at[text.size()] = 0x1A;
    at[text.size() + 1] = 0x1A;
    std::memset(at + text.size() + 2, 0, static_cast<size_t>(size) - text.size() - 2);
    used_ += static_cast<size_t>(size);
    next_ += size / TDbfMemo::kBlockSize;
    if (used_ >= kPackStepBytes) WriteOut();
    return static_cast<uint32_t>(first);
  }

  // Writes what is left and the next free block into the header.
  void Finish() {
    WriteOut();
    uint8_t head[4];
    PutU32(head, static_cast<uint32_t>(next_));
    file_.WriteAt(0, head, sizeof head);
  }

 private:
  // Room for a step and one more text of the longest kind with its end bytes and padding.
  static constexpr size_t kCapacity = kPackStepBytes + TDbfMemo::kMaxMemoLength + 2 * TDbfMemo::kBlockSize;

  void WriteOut() {
    if (used_ == 0) return;
    const uint64_t at = static_cast<uint64_t>(written_) * TDbfMemo::kBlockSize;
    file_.WriteAt(at, buffer_.get(), used_);
    file_.StartWriteback(at, used_);
    written_ = next_;
    used_ = 0;
  }

  TDiskFile& file_;
  std::unique_ptr<char[]> buffer_;  // the texts not written yet, from block written_ on
  size_t used_ = 0;
  uint64_t next_ = 1;     // the next free block
  uint64_t written_ = 1;  // the first block of buffer_
};

}  // namespace

namespace {

// Stores a memo text's first block in its field of the new record as PutNumber does (the digits
// right-aligned after spaces), without going through a number's text.
void PutMemoBlock(const TDbfField& f, char* record, uint32_t block) {
  char digits[10];
  size_t n = 0;
  for (uint32_t v = block; n == 0 || v > 0; v /= 10) digits[sizeof digits - ++n] = static_cast<char>('0' + v % 10);
  if (n > f.width) {
    f.PutNumber(record, block);
    return;
  }
  char* p = record + f.offset;
  std::memset(p, ' ', f.width - n);
  std::memcpy(p + f.width - n, digits + sizeof digits - n, n);
}

// Copies every live record of `t` into the new, empty table `n`, straight from file to file in
// large reads and writes (both are held exclusively), each memo text to the next blocks of the
// new memo file. `onRecord` hears of each record copied.
void CopyLiveRecords(TDbfTable& t, TDbfTable& n, bool hasMemo, const std::function<void(uint32_t)>& onRecord) {
  const std::string& tableFile = t.FileName();
  const uint32_t count = t.RecordCount();
  const uint32_t inLength = t.RecordLength();
  const uint32_t length = n.RecordLength();  // the fields' widths: never more than inLength
  const uint32_t step = std::max<uint32_t>(1, static_cast<uint32_t>(kPackStepBytes / inLength));
  const auto in = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(step) * inLength);
  const auto outBuffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(step) * length + 1);
  char* const out = outBuffer.get();
  std::vector<const TDbfField*> memoFields;
  for (const TDbfField& f : t.Fields())
    if (f.IsMemo()) memoFields.push_back(&f);
  std::optional<TMemoSource> memoIn;
  std::optional<TMemoSink> memoOut;
  if (hasMemo) memoOut.emplace(n.Memo().File());  // held open (exclusively) through the switch
  uint64_t outAt = n.HeaderLength();
  size_t used = 0;  // bytes in out
  for (uint32_t first = 1; first <= count; first += step) {
    const uint32_t records = std::min(step, count - first + 1);
    const size_t bytes = static_cast<size_t>(records) * inLength;
    if (t.File().ReadAt(t.HeaderLength() + static_cast<uint64_t>(first - 1) * inLength, in.get(), bytes) < bytes)
      ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {tableFile}, tableFile);
    for (uint32_t k = 0; k < records; ++k) {
      const char* rec = in.get() + static_cast<size_t>(k) * inLength;
      if (rec[0] != ' ') continue;  // deleted
      onRecord(first + k);
      char* copy = out + used;
      std::memcpy(copy, rec, length);
      used += length;
      for (const TDbfField* f : memoFields) {
        const uint32_t block = f->MemoBlock(rec);
        if (block == 0) {
          f->PutRaw(copy, "");
          continue;
        }
        if (!memoIn) memoIn.emplace(t.Memo().File());
        std::string_view text = memoIn->Text(block);
        PutMemoBlock(*f, copy, text.empty() ? 0 : memoOut->Add(text));
      }
    }
    const size_t copied = used;
    if (first + records > count) out[used++] = static_cast<char>(kDbfEndOfFile);
    n.File().WriteAt(outAt, out, used);
    n.File().StartWriteback(outAt, used);
    outAt += copied;
    used = 0;
  }
  if (count == 0) {
    const char mark = static_cast<char>(kDbfEndOfFile);
    n.File().WriteAt(outAt, &mark, 1);
  }
  if (memoOut) memoOut->Finish();
  n.TakeCountFromFile();
}

}  // namespace

// What one pack has made so far, from step to step.
struct TDbfDataSet::TPackWork {
  std::string tableFile;
  std::string folder;
  bool hasMemo = false;
  std::string memoFile;
  TPackTemps temps;
  TPackSwitch sw;
  TDiskFile journal;
  std::string newTable;
  // The index files `build` replaces that exist, held exclusively until the switch is done: no
  // other program may be using them, and none can open them in between.
  std::vector<std::unique_ptr<TDiskFile>> replaced;
  std::vector<std::string> builtNames;  // as the dataset's IndexFiles take them afterwards
};

void TDbfDataSet::Pack() { Pack({}); }

void TDbfDataSet::Pack(const std::vector<TPackIndex>& build) {
  CheckActive();
  PostIfEditing();
  TDbfTable& t = *table_;
  if (!t.File().Exclusive())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"Pack", t.FileName()}, t.FileName());
  if (!t.File().LockRetry(kWholeFileLockRange))
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"CopyFile", t.FileName()}, t.FileName());

  TPackWork w;
  w.tableFile = t.FileName();
  w.folder = FolderOf(w.tableFile);
  w.hasMemo = t.HasMemoFields();
  w.memoFile = w.hasMemo ? FindFileCaseless(t.MemoFileName()).value_or(t.MemoFileName()) : "";
  try {
    PackCopy(w);                 // 1. the live records into a new table
    PackIndexes(w, build);       // 2. its indexes
    PackWriteJournal(w);         // 3. from here on the pack is complete on the disk
  } catch (...) {
    PackFailedBeforeJournal(w);
    throw;  // w.temps removes the new files
  }
  w.temps.keep = true;
  const bool renamedInPlace = PackSwitch(w);  // 4.
  PackTakeNewFiles(w, renamedInPlace);        // 5.
}

// 1. The copy: every live record into a new table under a temporary name.
void TDbfDataSet::PackCopy(TPackWork& w) {
  TDbfTable& t = *table_;
  Report(-1, 6, static_cast<int>(t.RecordCount()));
  std::string newMemo;
  for (;;) {
    w.newTable = ReserveTemp(w.folder, ".dbf");
    w.temps.files.push_back(w.newTable);
    newMemo = StemOf(w.newTable) + ".DBT";
    if (!w.hasMemo || !FindFileCaseless(newMemo)) break;
    TDiskFile::Delete(w.newTable);  // its memo name is taken
    w.temps.files.pop_back();
  }
  if (w.hasMemo) w.temps.files.push_back(newMemo);
  TDbfBuilder builder(w.newTable);
  for (const TDbfField& f : t.Fields()) builder.AddField(f.name, f.type, f.width, f.IsText() ? 0 : f.decimals);
  builder.Create();
  if (w.hasMemo) TDbfMemo::CreateFile(newMemo, FileNameOf(StemOf(w.tableFile)));  // its own name inside
  w.temps.table = std::make_unique<TDbfTable>();
  TDbfTable& n = *w.temps.table;
  n.Open(w.newTable, t.Options());
  // The new files are flushed together after the index builds (PackIndexes); their writing has
  // started meanwhile.
  CopyLiveRecords(t, n, w.hasMemo, [this](uint32_t recno) { Report(6, static_cast<int>(recno), 0); });
  // Two phase ends, as a pack has always reported them: the copy's, and the one of the table
  // taken up again under its own name before its indexes are rebuilt. That now happens at the
  // switch (step 4), after the builds, but a status handler sees the same reports in the same
  // order (the server's progress lines count every report as a step).
  Report(0, 0, 0);
  Report(0, 0, 0);
}

// 2. The indexes: those of `build` with their key, the others open on the dataset with the layout
// of their files; then every new file is flushed.
void TDbfDataSet::PackIndexes(TPackWork& w, const std::vector<TPackIndex>& build) {
  TDbfTable& t = *table_;
  TDbfTable& n = *w.temps.table;
  std::vector<std::string> targets;
  auto add = [&](const std::string& built, const std::string& target) {
    w.temps.files.push_back(built);
    auto ntx = std::make_unique<TNtxFile>();
    ntx->Open(n, built);
    w.temps.indexes.push_back(std::move(ntx));
    w.sw.renames.emplace_back(FileNameOf(built), FileNameOf(target));
  };
  for (const TPackIndex& index : build) {
    std::string path = TNtxFile::ResolveName(t, ResolveIndexName(index.fileName));
    if (LowerExtension(path) != ".ntx") ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {path}, path);
    std::optional<std::string> existing = FindFileCaseless(path);
    std::string target = existing ? *existing : path;
    if (existing) {
      bool openHere = false;
      for (const auto& old : indexes_) openHere = openHere || old->FileName() == *existing;
      if (!openHere) {
        w.replaced.push_back(std::make_unique<TDiskFile>());
        w.replaced.back()->Open(*existing, TOpenMode::kReadWriteExclusive);
      }
    }
    add(TNtxFile::BuildTemp(n, w.folder, index.keyExpr, "", false, false, onStatus, false), target);
    targets.push_back(target);
    w.builtNames.push_back(index.fileName);
  }
  for (const auto& old : indexes_) {
    if (std::find(targets.begin(), targets.end(), old->FileName()) != targets.end()) continue;
    add(TNtxFile::BuildTempLike(n, w.folder, old->Header(), onStatus, false), old->FileName());
  }
  // Every new file on the disk before the journal names it: the table, its memo file and the
  // indexes (open on the new table).
  n.Flush();
  if (w.hasMemo) w.sw.renames.insert(w.sw.renames.begin(), {FileNameOf(n.Memo().FileName()), FileNameOf(w.memoFile)});
}

// 3. The journal: from here on the pack is complete on the disk.
void TDbfDataSet::PackWriteJournal(TPackWork& w) {
  w.sw.folder = w.folder;
  w.sw.newTable = FileNameOf(w.newTable);
  w.sw.table = FileNameOf(w.tableFile);
  w.sw.backup = FileNameOf(ReserveTemp(w.folder, ".old"));
  w.temps.files.push_back(w.folder + w.sw.backup);
  WritePackJournal(w.sw, w.journal);
}

// A failure before the switch: the old table goes on as it was.
void TDbfDataSet::PackFailedBeforeJournal(TPackWork& w) {
  TDbfTable& t = *table_;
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
    journalLeft = FileExists(PackJournalName(w.tableFile));
  } catch (...) {
  }
  if (journalLeft) w.temps.keep = true;
}

// 4. The switch, through the open files so that they carry their new names. Returns false when
// the files could not all be renamed in place (the switch is then finished by name).
bool TDbfDataSet::PackSwitch(TPackWork& w) {
  TDbfTable& t = *table_;
  TDbfTable& n = *w.temps.table;
  const std::string journalPath = w.journal.FileName();
  bool renamedInPlace = true;
  try {
    t.File().RenameTo(w.folder + w.sw.backup);
    size_t k = 0;
    if (w.hasMemo) n.Memo().File().RenameTo(w.folder + w.sw.renames[k++].second);
    for (auto& ntx : w.temps.indexes) ntx->RenameTo(w.folder + w.sw.renames[k++].second);
    n.File().RenameTo(w.tableFile);
  } catch (const EDbfError&) {
    renamedInPlace = false;
  }
  try {
    try {
      CompletePackSwitch(w.sw, journalPath);
    } catch (const EDbfError&) {
      CompletePackSwitch(w.sw, journalPath);  // once more: every step is done only once
    }
  } catch (...) {
    // The switch is finished by the next open of the table (RecoverPack).
    w.temps.indexes.clear();
    n.Close();
    w.journal.Close();
    Close();
    throw;
  }
  w.journal.Close();
  // The replaced files stay held a while: a program that opened one of them just before the
  // switch must not get its share mode on it now, but open the new file.
  t.HoldReplacedFiles();
  for (const auto& old : indexes_) old->IndexDiskFile().HoldReplaced();
  for (const auto& old : w.replaced) old->HoldReplaced();
  return renamedInPlace;
}

// 5. The dataset goes on with the new files; the indexes built for `build` are its index files
// now as well.
void TDbfDataSet::PackTakeNewFiles(TPackWork& w, bool renamedInPlace) {
  TDbfTable& t = *table_;
  TDbfTable& n = *w.temps.table;
  const std::string savedIndexName = indexName_;
  const bool wasFiltered = filtered_;
  const TDbfOpenOptions options = t.Options();
  for (const std::string& name : w.builtNames) {
    bool listed = false;
    for (const std::string& entry : indexFiles_) listed = listed || ResolveIndexName(entry) == ResolveIndexName(name);
    if (!listed) indexFiles_.push_back(name);
  }
  CloseIndexes();
  filterExp_.reset();
  filterSource_.reset();
  t.Close();
  if (renamedInPlace) {
    table_ = std::move(w.temps.table);
    indexes_ = std::move(w.temps.indexes);
  } else {
    w.temps.indexes.clear();
    n.Close();
    table_->Open(w.tableFile, options);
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
