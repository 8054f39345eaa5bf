// NTX index files: one B-tree order ("tag") per file over one table, shared byte for byte with the
// other point-of-sale programs. The layout of header and pages is in NtxFormat.h.
//
// Keys of empty dates (D keys) are 8 spaces; files of older writers may hold "00000000" instead.
// Both forms are found, removed and accepted by the check, and a seek of an empty date finds both.
//
// Readers hold the index read lock (the update lock's byte, shared) around every cursor move, as
// the other programs do: writers hold it exclusively for the whole of a change, so a reader never
// sees half of one, and readers do not exclude each other.
//
// Pages are kept between operations (NtxPageCache.h) while the header's update counter says that
// no program has changed the file since it was last looked at: every writer changes the counter
// under the index update lock before it changes a page. The counter runs through all 65,536
// values (NextNtxCounter). A look at the header comes with every cursor move (First, Last, Seek,
// Locate, Next, Prior) and every record update; pages read from the file are kept only while they
// cannot be changing (the index lock is held, for reading or writing, or the file is open
// exclusively), and the kept pages are given up when the last look is more than kNtxCacheTrustMs
// old, so that even 65,536 updates of other programs between two looks cannot go unseen. When
// the file changed since the cursor's path was read, Next and Prior first find the current entry
// again from the root (or, when it is gone, the place where it stood).
//
// New pages are appended at the end of the file and never reused. The file end is taken again
// from the file length under the index update lock, so pages other programs appended are kept
// (kept from this object's own last change instead while the counter shows nobody else wrote).
//
// A change (one insert or remove, or the whole update of one record write) reaches the file so
// that a crash at any moment leaves the tree as it was before the change or as it is after it:
// the pages the change makes or alters are collected in memory, and then every one of them but
// one is written to new pages at the end of the file, where nothing refers to them yet; the one
// left — the lowest page that all the changed pages hang under, often the leaf alone — is written
// last, in place, and its single write switches the tree from the old pages to the new ones. Then,
// unless a new page refers to one of them, the pages moved to the end are written back to their old
// places (unreferenced since the switch), a second write of that page switches back to them, and
// the copies are cut off the end again: so an ordinary split still costs one new page (the lower
// half), with three more writes. The root keeps its position, as the format wants.
// Every length, count and offset read from the file is checked before use; a page that breaks
// the format raises "Index file %s is corrupt at offset %d".
//
// Two layers: the page layer TNtxPager (NtxPager.h: reading, keeping and writing pages, the
// header's counter, the change written as above and the undo of a record write) and the tree on
// it, TNtxFile and its cursor TNtxTag, which never touch the file themselves. The tree's parts
// live in NtxFile.cpp (open, keys, cursor paths, insert and remove), NtxBuild.cpp (build by
// sorting into a new file, create) and NtxCheck.cpp (walk and check).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/DbfIndexHook.h"
#include "dbf/DiskFile.h"
#include "dbf/ExpHandler.h"
#include "dbf/IndexBase.h"
#include "dbf/NtxFormat.h"
#include "dbf/NtxPager.h"

namespace tallimo::dbf {

class TDbfTable;

inline constexpr int kMaxIndexFilesPerTable = 63;

// A position in the tree: the pages from the root to the current entry and, in each, the index of
// the item or child taken. In the last frame idx is the current entry.
// The pages are shared with the page cache and never changed in place: a change works on a copy
// (MutablePage).
struct TNtxPath {
  struct Frame {
    std::shared_ptr<const TNtxPage> page;
    int idx = 0;
  };
  std::vector<Frame> frames;
  bool Valid() const { return !frames.empty(); }
  const TNtxItem& Entry() const {
    return frames.back().page->items[static_cast<size_t>(frames.back().idx)];
  }
};

class TNtxFile;

// What TNtxFile::Audit finds: a file whose tree cannot be trusted (a page that breaks the format,
// keys out of order: only a rebuild mends it), or entries to remove and to add so that every
// record has its one entry.
struct TNtxAudit {
  std::string structure;  // "" or the first problem of the tree itself
  // Entries that do not belong: a second entry of a record, an entry beyond the table, one whose
  // key is not its record's key (that record is then missing too), one failing the FOR condition.
  std::vector<std::pair<std::string, uint32_t>> surplus;
  // Records (holding the FOR condition) without their entry: their key and number.
  std::vector<std::pair<std::string, uint32_t>> missing;
  bool Sound() const { return structure.empty() && surplus.empty() && missing.empty(); }
};

// TNtxTag — the order of an NTX file and a cursor in it. Its name is the file's base name in upper
// case, at most 16 characters. The cursor re-reads the path from the root on every First, Last and
// Seek; Next and Prior move along the path held in memory.
class TNtxTag {
 public:
  explicit TNtxTag(TNtxFile& file) : file_(file) {}
  const std::string& Name() const { return name_; }
  TNtxFile& File() { return file_; }

  // Each returns true when positioned on an entry, false at the end (the cursor is then invalid).
  bool First();
  bool Last();
  bool Next();
  bool Prior();
  // Positions on the first entry whose key is not less than `key` (key bytes, e.g. SearchKey).
  // With `exact` off an entry key that begins with `key` compares equal. Returns true when
  // positioned on an entry (found or not); Matches() then tells whether it compares equal.
  // The key of an empty date finds the first entry of either form, and matches both.
  bool Seek(std::string_view key, bool exact);
  bool Matches(std::string_view key, bool exact) const;
  // Re-positions on the entry of recno with that key. False when it is not in the index.
  bool Locate(std::string_view key, uint32_t recno);

  bool Valid() const { return path_.Valid(); }
  uint32_t RecNo() const { return path_.Valid() ? path_.Entry().recno : 0; }
  std::string Key() const { return path_.Valid() ? path_.Entry().key : std::string(); }

 private:
  friend class TNtxFile;
  void StartPath();
  // After a look at the header: when the file changed since the path was read, the path is read
  // again for the same entry, or for the first entry after it when it is gone (false: none).
  bool Refresh(bool& onEntry);
  TNtxFile& file_;
  std::string name_;
  TNtxPath path_;
  uint64_t pathGeneration_ = 0;  // the file's generation_ when the path was read
};

// TNtxFile — one open NTX file on one table. It registers with the table (TDbfTable::AttachIndex)
// so that every append and rewrite of the table updates it under the index update lock. Not
// copyable. The table must stay open while the file is open.
class TNtxFile : public TDbfIndexHook {
 public:
  TNtxFile();
  ~TNtxFile() override;  // Close(); never throws
  TNtxFile(const TNtxFile&) = delete;
  TNtxFile& operator=(const TNtxFile&) = delete;

  // The file name rules of index files: the table's folder when the name has none, ".ndx" when it
  // has no extension. Only ".ntx" (any case) is this format.
  static std::string ResolveName(const TDbfTable& table, const std::string& fileName);

  // Creates (replacing) the NTX file for the open table and builds it from every record (deleted
  // ones included), then closes it. Detaches every index attached to the table; leaves the table
  // on its first record. Throws "File %s could not be found" for a name without the .ntx
  // extension, EDbfExpression for the key or FOR expression, "Sort key length must be 1-240 bytes,
  // is %d" for a key that is too long, and the disk-file errors. status gets the build reports.
  //
  // The index is built under a temporary name in the same folder and renamed over the file only
  // when complete and on the disk, so a failure at any step leaves the file as it was (or absent).
  // A file being replaced is held open exclusively meanwhile: "The process cannot access the file
  // %s because it is being used by another process" when another program has it open.
  static void Create(TDbfTable& table, const std::string& fileName, const std::string& keyExpr,
                     const std::string& forExpr, bool unique, bool descending,
                     const TStatusReport& status = {});
  // Builds an index of the open table into a new temporary file of `folder` (a unique name with
  // the extension .ntx), flushed to the disk and closed; returns its path. Nothing is left behind
  // when it throws (the errors of Create). Without `flush` the file is only on its way to the disk
  // (its writing started): the caller flushes it before anything relies on it.
  static std::string BuildTemp(TDbfTable& table, const std::string& folder, const std::string& keyExpr,
                               const std::string& forExpr, bool unique, bool descending,
                               const TStatusReport& status = {}, bool flush = true);
  // BuildTemp with the expressions, flags and page layout of an existing index's header (the key
  // size, decimals and page limits it was written with are kept).
  static std::string BuildTempLike(TDbfTable& table, const std::string& folder, const TNtxHeader& like,
                                   const TStatusReport& status = {}, bool flush = true);
  // Builds an existing NTX file of the open table again from every record, with the expressions,
  // flags and page layout of its header, under a temporary name renamed over it (as Create). The
  // file must not be open on the table; others attached stay so. Throws the corrupt-file message
  // for a header that cannot be read, the sharing message while another program has the file
  // open, and the errors of Create.
  static void Rebuild(TDbfTable& table, const std::string& fileName, const TStatusReport& status = {});
  // Gives the open file a new name (replacing a file of that name); the tag takes the new base
  // name. Throws "Error on Rename of file %s".
  void RenameTo(const std::string& path);

  // Opens an existing NTX file on the open table (found case-insensitively), with the table's
  // read-only and exclusive settings, and attaches it to the table. Throws "File %s could not be
  // found", the corrupt-file message for a bad header, EDbfExpression for its expressions.
  void Open(TDbfTable& table, const std::string& fileName);
  // The index read lock: the update lock's range, shared, waited for as the update lock is
  // ("Can not Lock file %s" when every attempt fails). Counted: nested calls, and a held update
  // lock, only raise the count. The cursor moves of the tag take it themselves; a caller holds it
  // around several moves to see the index unchanged between them (a whole listing).
  void LockRead();
  void UnlockRead();  // never throws
  // Detaches from the table and closes the file. Never throws.
  void Close();
  bool IsOpen() const { return pager_.IsOpen(); }

  const std::string& FileName() const { return pager_.FileName(); }
  const TNtxHeader& Header() const { return pager_.Header(); }
  const TExpKeyInfo& KeyInfo() const { return keyInfo_; }
  TNtxTag& Tag() { return tag_; }
  TDbfTable* Table() const { return table_; }

  // The key of a record image (RecordLength() bytes), exactly key-size bytes. Throws what the
  // expression throws.
  std::string KeyOf(const char* record, uint32_t recno = 0);
  // True when the index has no FOR condition or it holds for the record image.
  bool ForHolds(const char* record, uint32_t recno = 0);
  // Search text (ANSI/OEM as given) made into key bytes for this key kind.
  std::string SearchKeyOf(std::string_view text) const;

  // True for the key of an empty date in a D index, in either form (8 spaces or "00000000").
  bool IsEmptyDateKey(std::string_view key) const;

  // Key order of this index (descending reverses it). partial: see CompareKeys.
  int Compare(std::string_view entry, std::string_view search, bool partial = false) const;

  // Adds (key, recno) after all equal keys (not with the unique flag when the key is present).
  // A page that overflows gives keys to a neighbour under the same parent that has room (through
  // the parent, which keeps its count), and is split only when neither neighbour has room: pages
  // stay fuller under random inserts. The root keeps its position. One change (see the file
  // comment); into a leaf with room, made on the leaf's bytes (the same bytes written). The
  // caller holds the update lock.
  void Insert(std::string_view key, uint32_t recno);
  // Removes (key, recno); false when not present. One change. The caller holds the update lock.
  bool Remove(std::string_view key, uint32_t recno);


  // Calls fn for every entry in tree order. Every page is checked, and visited at most once (a
  // page reached twice, a cycle, or a path deeper than kNtxMaxLevels raises the corrupt-file
  // message). Returns the number of entries.
  size_t Walk(const std::function<void(uint32_t recno, std::string_view key)>& fn);
  // Verifies the index against the table: pages well formed and reachable once, keys in order,
  // every record (holding the FOR condition) with exactly one entry whose key is its key value.
  // Returns "" when sound, else the first problem.
  std::string Check();

  // Compares the index with the table as Check does and says what is wrong (TNtxAudit). The
  // caller holds the update lock, so that no writer is half way. Throws the table's read errors.
  TNtxAudit Audit();
  // Removes the surplus entries of an audit and adds the missing ones, each as a change of its
  // own. The caller holds the update lock (the audit's, still).
  void Mend(const TNtxAudit& audit);

  // The cheap look that the index is one of its table's: the first and the last entry in its order
  // are for records of the table, holding the FOR condition, whose key they hold. "" when so (or
  // the index is empty), else what is wrong ("its last entry is for record 8, beyond the table's
  // 7 records"). Reads those records (the table's record buffer changes). The caller holds the
  // update lock, so that no writer is half way.
  std::string SpotCheck();

  // Reads and checks one tree page from the file (never from the kept pages).
  TNtxPage ReadPage(uint32_t offset) const { return pager_.ReadPage(offset); }
  // The number of pages kept between operations (for tests and figures).
  size_t CachedPages() const { return pager_.CachedPages(); }

  // TDbfIndexHook
  TDiskFile& IndexDiskFile() override { return pager_.File(); }
  void RecordAppended(TDbfTable& table, uint32_t recno, const char* record) override;
  void RecordRewritten(TDbfTable& table, uint32_t recno, const char* oldRecord,
                       const char* newRecord) override;
  void BeginChange() override;
  void CommitChange() override;
  void RollbackChange() override;

 private:
  friend class TNtxTag;
  class TRecordImage;

  static std::string BuildTempFile(TDbfTable& table, const std::string& folder, const TNtxHeader& h,
                                   bool keepLayout, const TStatusReport& status, bool flush);
  // The key and FOR expressions of `h` over the table's record image.
  void Compile(const TNtxHeader& h);
  // A copy of the frame's page that the frame holds from now on, to be changed and written.
  static TNtxPage& MutablePage(TNtxPath::Frame& frame);
  // Under the update lock, before a change (TNtxPager::BeginUpdate); the cursor's path is stale.
  void BeginUpdate();
  void Build(const TStatusReport& status);
  std::string PadKey(std::string_view key) const;
  std::string OtherEmptyDateKey(std::string_view key) const;
  // The key value of a record image as the expression gives it (not padded).
  void EvaluateKey(const char* record, uint32_t recno, std::string& out);
  [[noreturn]] void Corrupt(uint64_t offset) const;

  // Path operations. Descend goes down from the page at `offset` to a leaf, a frame per page:
  // pick(page) gives the frame's index, for an interior page the child taken as well.
  template <class Pick>
  void Descend(TNtxPath& path, uint32_t offset, Pick pick) const;
  void DescendFirst(TNtxPath& path, uint32_t offset) const;
  void DescendLast(TNtxPath& path, uint32_t offset) const;
  bool SettleForward(TNtxPath& path) const;
  bool SettleBackward(TNtxPath& path) const;
  bool PathNext(TNtxPath& path) const;
  bool PathPrior(TNtxPath& path) const;
  bool PathSeek(TNtxPath& path, std::string_view key, bool partial) const;
  bool PathLocate(TNtxPath& path, std::string_view key, uint32_t recno) const;
  void InsertEntry(std::string_view key, uint32_t recno);
  bool InsertIntoLeaf(std::string_view key, uint32_t recno);
  bool MoveToSibling(const TNtxPage& parent, int idx, TNtxPage& page);
  bool RemoveEntry(std::string_view key, uint32_t recno);
  void RemoveAt(TNtxPath& path);
  void WriteOrCollapse(TNtxPath& path);
  void UnlinkEmpty(TNtxPath& path);

  TNtxPager pager_;
  TExpKeyInfo keyInfo_;
  TDbfTable* table_ = nullptr;
  bool attached_ = false;
  std::unique_ptr<TRecordImage> image_;
  TExpHandler keyExp_;
  TExpHandler forExp_;
  TNtxTag tag_;
};

}  // namespace tallimo::dbf

