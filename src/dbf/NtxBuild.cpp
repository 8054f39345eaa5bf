// NTX index files: the build by sorting into a new file, and Create.
#include <algorithm>
#include <cstring>
#include <optional>

#include "dbf/Coding.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/DiskFile.h"
#include "dbf/FileNames.h"
#include "dbf/KeySort.h"
#include "dbf/NtxFile.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Build by sorting: a stack of open pages, one per level, each filled up to the threshold e and
// appended to the file in order.

namespace {

class TNtxBuilder {
 public:
  TNtxBuilder(TNtxPager& pager, size_t keys)
      : pager_(pager), h_(pager.Header()), next_(pager.FirstPage()) {
    size_t m = h_.maxKeys;
    size_t d = keys / m + 1;
    threshold_ = static_cast<int>((keys + d - 1) / d);
  }

  void AddKey(std::string_view key, uint32_t recno) { Add(0, 0, recno, key); }

  // Closes every level from the bottom and returns the root's offset.
  uint32_t Finish() {
    if (levels_.empty()) levels_.emplace_back(NewLevel());
    uint32_t root = 0;
    for (size_t lv = 0; lv < levels_.size(); ++lv) {
      TLevel& L = levels_[lv];
      if (lv > 0) --L.n;  // the last item keeps only its child: the right-hand reference
      // The slot after the last key carries the right-hand child; in a leaf it is 0.
      if (lv == 0) PutU32(Slot(L, L.n), 0);
      uint32_t off = WritePage(L);
      root = off;
      if (lv + 1 < levels_.size()) {
        const char* s = Slot(L, L.n);
        Add(lv + 1, off, GetU32(s + 4), std::string_view(s + 8, h_.keySize));
      }
    }
    FlushOut();
    return root;
  }

 private:
  struct TLevel {
    std::vector<char> page;
    int n = 0;
  };
  TLevel NewLevel() {
    TLevel L;
    L.page.assign(kNtxPageSize, 0);
    return L;
  }
  char* Slot(TLevel& L, int i) { return L.page.data() + NtxSlotOffset(h_.maxKeys, h_.itemSize, i); }
  void Store(TLevel& L, uint32_t child, uint32_t recno, std::string_view key) {
    char* s = Slot(L, L.n);
    PutU32(s, child);
    PutU32(s + 4, recno);
    size_t k = std::min<size_t>(key.size(), h_.keySize);
    std::memcpy(s + 8, key.data(), k);
    std::memset(s + 8 + k, ' ', h_.keySize - k);
    ++L.n;
  }
  void Add(size_t level, uint32_t child, uint32_t recno, std::string_view key) {
    if (level >= static_cast<size_t>(kNtxMaxLevels))
      pager_.Corrupt(0);
    if (level == levels_.size()) levels_.emplace_back(NewLevel());
    TLevel& L = levels_[level];
    if (L.n < threshold_) {
      Store(L, child, recno, key);
      return;
    }
    if (level == 0) {
      PutU32(Slot(L, L.n), 0);
      uint32_t off = WritePage(L);
      L.n = 0;
      Add(1, off, recno, key);
      return;
    }
    --L.n;  // the last item leaves the key count; its slot is the right-hand child
    const char* s = Slot(L, L.n);
    uint32_t upRec = GetU32(s + 4);
    std::string upKey(s + 8, h_.keySize);
    uint32_t off = WritePage(L);
    L.n = 0;
    Add(level + 1, off, upRec, upKey);
    TLevel& again = levels_[level];  // Add may have grown levels_
    Store(again, child, recno, key);
  }
  uint32_t WritePage(TLevel& L) {
    PutU16(L.page.data(), static_cast<uint32_t>(L.n));
    for (int i = 0; i <= h_.maxKeys; ++i)
      PutU16(L.page.data() + 2 + 2 * i, static_cast<uint32_t>(NtxSlotOffset(h_.maxKeys, h_.itemSize, i)));
    uint32_t off = static_cast<uint32_t>(next_);
    out_.insert(out_.end(), L.page.begin(), L.page.end());
    next_ += kNtxPageSize;
    if (out_.size() >= 64 * kNtxPageSize) FlushOut();
    return off;
  }
  void FlushOut() {
    if (!out_.empty()) pager_.WriteRun(outStart_, out_.data(), out_.size());
    outStart_ = next_;
    out_.clear();
  }

  TNtxPager& pager_;
  const TNtxHeader& h_;
  uint64_t next_;
  uint64_t outStart_ = next_;
  int threshold_ = 0;
  std::vector<TLevel> levels_;
  std::vector<char> out_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Create

namespace {

// Deletes a temporary file on every path out, unless released.
struct TTempFileGuard {
  std::string path;
  ~TTempFileGuard() { TDiskFile::DeleteQuietly(path); }
};

}  // namespace

std::string TNtxFile::BuildTemp(TDbfTable& table, const std::string& folder, const std::string& keyExpr,
                                const std::string& forExpr, bool unique, bool descending,
                                const TStatusReport& status, bool flush) {
  TNtxHeader h;
  h.keyExpr = keyExpr;
  h.forExpr = forExpr;
  h.signature = forExpr.find_first_not_of(' ') == std::string::npos ? kNtxSignature : kNtxSignatureFor;
  if (h.signature == kNtxSignature) h.forExpr.clear();
  h.unique = unique;
  h.descending = descending;
  return BuildTempFile(table, folder, h, false, status, flush);
}

std::string TNtxFile::BuildTempLike(TDbfTable& table, const std::string& folder, const TNtxHeader& like,
                                    const TStatusReport& status, bool flush) {
  return BuildTempFile(table, folder, like, true, status, flush);
}

std::string TNtxFile::BuildTempFile(TDbfTable& table, const std::string& folder, const TNtxHeader& h,
                                    bool keepLayout, const TStatusReport& status, bool flush) {
  TNtxFile ntx;
  ntx.table_ = &table;
  // The key expression gives the layout, so the header is complete before the file is made.
  ntx.Compile(h);
  TNtxHeader header = h;
  TExpKeyInfo info = ntx.keyExp_.KeyInfo();
  if (keepLayout) {
    info.size = h.keySize;  // as Open reads an existing file
    info.decimals = h.decimals;
  } else {
    TKeySort probe(info.size + 1, false, false);  // "Sort key length must be 1-240 bytes, is %d"
    TNtxPageLimits limits = NtxPageLimits(info.size);
    header.keySize = static_cast<uint16_t>(info.size);
    header.itemSize = static_cast<uint16_t>(info.size + 8);
    header.decimals = static_cast<uint16_t>(info.kind == 'N' ? info.decimals : 0);
    header.maxKeys = static_cast<uint16_t>(limits.maxKeys);
    header.halfPage = static_cast<uint16_t>(limits.halfPage);
  }
  ntx.keyInfo_ = info;
  header.counter = 1;
  header.root = kNtxPageSize;
  header.freeList = 0;
  TTempFileGuard temp{ntx.pager_.CreateTemp(folder, header)};
  ntx.Build(status);
  if (flush) ntx.pager_.Flush();  // on the disk before any rename gives it a name that matters
  else ntx.IndexDiskFile().StartWriteback(0, 0);
  ntx.Close();
  std::string path = temp.path;
  temp.path.clear();
  return path;
}

void TNtxFile::Create(TDbfTable& table, const std::string& fileName, const std::string& keyExpr,
                      const std::string& forExpr, bool unique, bool descending,
                      const TStatusReport& status) {
  std::vector<TDbfIndexHook*> attached = table.Indexes();
  for (TDbfIndexHook* h : attached) table.DetachIndex(h);
  std::string name = ResolveName(table, fileName);
  if (LowerExtension(name) != ".ntx") ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name);

  // The file replaced is held exclusively until the new one has its name: no other program may
  // be using it, and none can open it in between.
  TDiskFile old;
  std::optional<std::string> existing = FindFileCaseless(name);
  if (existing && *existing == name) old.Open(name, TOpenMode::kReadWriteExclusive);
  std::string folder = FolderOf(name);
  TTempFileGuard temp{BuildTemp(table, folder, keyExpr, forExpr, unique, descending, status)};
  TDiskFile::Rename(temp.path, name);
  temp.path.clear();
  TDiskFile::SyncFolder(folder);
  old.HoldReplaced();  // a program that opened it just before must open the new file
  old.Close();
  table.Read(kReadFirst);
}

void TNtxFile::Rebuild(TDbfTable& table, const std::string& fileName, const TStatusReport& status) {
  std::string name = ResolveName(table, fileName);
  TDiskFile old;
  old.Open(name, TOpenMode::kReadWriteExclusive);
  char page[kNtxPageSize];
  if (old.ReadAt(0, page, kNtxPageSize) < kNtxPageSize)
    ThrowDbf(TDbfErrorKind::kIndex, msg::kIndexCorrupt, {old.FileName(), "0"}, old.FileName());
  TNtxHeader h = TNtxHeader::Decode(page, old.FileName());
  std::string folder = FolderOf(old.FileName());
  TTempFileGuard temp{BuildTempLike(table, folder, h, status)};
  TDiskFile::Rename(temp.path, old.FileName());
  temp.path.clear();
  TDiskFile::SyncFolder(folder);
  old.HoldReplaced();
  old.Close();
}

// ---------------------------------------------------------------------------------------------
// Build

void TNtxFile::Build(const TStatusReport& status) {
  TDbfTable& table = *table_;
  uint32_t count = table.RecordCount();
  if (status) status(-1, 1, static_cast<int>(count));
  TKeySort sorter(Header().keySize + 1, Header().unique, Header().descending);
  bool readAhead = table.ReadAhead();
  table.SetReadAhead(true);
  std::string key;
  try {
    for (uint32_t r = 1; r <= count; ++r) {
      table.Read(r);
      const char* rec = table.Record();
      if (ForHolds(rec, r)) {
        EvaluateKey(rec, r, key);
        sorter.Add(key, r);
      }
      if (status) status(1, static_cast<int>(r), 0);
    }
  } catch (...) {
    table.SetReadAhead(readAhead);
    throw;
  }
  table.SetReadAhead(readAhead);
  if (status) {
    status(0, 0, 0);
    status(-1, 2, static_cast<int>(count));
  }
  TNtxBuilder builder(pager_, sorter.Count());
  int n = 0;
  sorter.Sort([&](std::string_view sorted, uint32_t recno) {
    builder.AddKey(sorted, recno);
    if (status) status(2, ++n, 0);
  });
  pager_.FinishBuild(builder.Finish());
  if (status) status(0, 0, 0);
}

}  // namespace tallimo::dbf
