// TNtxPager: the page layer of one NTX file, below the tree (NtxFile.h). It reads, checks, keeps
// and writes the file's pages, owns the header with its update counter, and makes a change of the
// tree safe against a crash (the pages of a change reach the file new pages first, one page in
// place last) and against a failed record write (the first image of every page overwritten in
// place is kept until the change is committed, and put back by a rollback). It knows the page
// layout (NtxFormat.h) and the items' child references, never keys or their order.
//
// Kept pages (NtxPageCache.h) are trusted while the header's update counter and root are what
// they were at the last look and that look is at most kNtxCacheTrustMs old (or the file is open
// exclusively): every writer changes the counter under the index update lock before it changes a
// page. Pages read from the file are kept only while they cannot be changing (the index lock is
// held, for reading or writing, or the file is open exclusively). Each time the kept pages are
// given up the generation rises, so that a cursor knows its path was read before.
//
// New pages are appended at the end of the file and never reused. The file end is taken again
// from the file length under the index update lock, so pages other programs appended are kept
// (kept from this object's own last change instead while the counter shows nobody else wrote).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DiskFile.h"
#include "dbf/LockProtocol.h"
#include "dbf/NtxFormat.h"
#include "dbf/NtxPageCache.h"

namespace tallimo::dbf {

// Kept pages are given up when the header was last looked at longer ago than this.
inline constexpr int kNtxCacheTrustMs = 250;

class TNtxPager {
 public:
  TNtxPager() = default;
  ~TNtxPager() { Close(); }
  TNtxPager(const TNtxPager&) = delete;
  TNtxPager& operator=(const TNtxPager&) = delete;

  // ---- the file
  // Opens an existing NTX file (found case-insensitively) and reads its header. keepPages: pages
  // are kept between operations. Throws the open errors of TDiskFile and the corrupt-file message
  // for a header that cannot be read.
  void Open(const std::string& path, TOpenMode mode, bool keepPages);
  // A new file for a build by sorting: a unique temporary name in `folder` with the extension
  // .ntx, opened exclusively, with `header` and an empty header page written; returns its path.
  std::string CreateTemp(const std::string& folder, const TNtxHeader& header);
  // Rolls back a change still open (quietly), forgets the kept pages and closes. Never throws.
  void Close();
  void RenameTo(const std::string& path) { file_.RenameTo(path); }
  void Flush() { file_.Flush(); }
  bool IsOpen() const { return file_.IsOpen(); }
  const std::string& FileName() const { return file_.FileName(); }
  // The open file, for the table's index update lock (TDbfIndexHook::IndexDiskFile) only.
  TDiskFile& File() { return file_; }
  const TNtxHeader& Header() const { return header_; }
  // Raised whenever the kept pages are given up: a path read before is stale.
  uint64_t Generation() const { return generation_; }
  // Throws "Index file %s is corrupt at offset %d".
  [[noreturn]] void Corrupt(uint64_t offset) const;

  // ---- the index read lock (the update lock's range, shared; see TNtxFile::LockRead)
  void LockRead(TLockRange range);  // "Can not Lock file %s" when every attempt fails
  void UnlockRead();                // never throws

  // ---- looks at the header
  // Re-reads the header's counter and root when other programs may write the file, and gives up
  // the kept pages when the file changed or the last look is too old.
  void LookAtHeader();
  // Under the update lock, before a change: the header is read again (the kept pages given up
  // when they cannot be trusted), the counter goes one up and is written, and a change's undo
  // begins here.
  void BeginUpdate();

  // ---- pages
  // Reads and checks one tree page from the file (never from the kept pages).
  TNtxPage ReadPage(uint32_t offset) const;
  // A tree page: as changed by the change in progress, else the kept one, else read and checked
  // (and kept when it may be).
  std::shared_ptr<const TNtxPage> Page(uint32_t offset) const;
  // Page, reached from the page at `from` (0 for the root): what a change remembers to find the
  // parents of the pages it alters.
  std::shared_ptr<const TNtxPage> ChildPage(uint32_t from, uint32_t offset) const;
  // Within a change: keeps the page as changed. Outside one: writes it in place now.
  void WritePage(TNtxPage page);

  // ---- a change of one page made on its bytes (TNtxFile's insert into a leaf with room), outside
  // a change collecting pages. Its one write in place is the change, as a one-page change's is.
  // True while a change collects pages (the bytes of a page are then not to be changed).
  bool Collecting() const { return pending_.open; }
  // True when pages are kept between operations.
  bool KeepsPages() const { return cacheOn_; }
  // The page kept decoded, or nullptr (nothing read).
  std::shared_ptr<const TNtxPage> KeptPage(uint32_t offset) const;
  // The page's bytes kept, or nullptr (nothing read).
  const char* KeptBytes(uint32_t offset) const { return cacheOn_ ? bytes_.Find(offset) : nullptr; }
  // The kNtxPageSize bytes of a page: the kept ones, else read into buf (kept when they may be).
  // Not checked: the caller checks what it uses. Throws the read errors and the corrupt-file
  // message for a page beyond the file.
  const char* PageBytes(uint32_t offset, char* buf) const;
  // Writes a page's bytes in place now (its first image kept for the undo) and keeps them.
  void WritePageBytes(uint32_t offset, const char* bytes);
  // A page at the end of the file (its offset is set and returned), written as WritePage.
  uint32_t AppendPage(TNtxPage& page);
  size_t CachedPages() const { return std::max(cache_.Size(), bytes_.Size()); }

  // ---- a build by sorting into a new file (CreateTemp)
  // Encoded pages following each other from `offset` on, in one write, past the kept pages.
  void WriteRun(uint64_t offset, const char* pages, size_t bytes) { file_.WriteAt(offset, pages, bytes); }
  // The first page past the header.
  uint64_t FirstPage() const { return kNtxPageSize; }
  // The tree is complete under `root`: the whole header page is written with it.
  void FinishBuild(uint32_t root);

  // ---- one change of the tree (see NtxFile.h): the pages it writes are collected in memory
  // and reach the file new pages first, the lowest page all of them hang under last, in place.
  // Nested changes join the outer one.
  class TChange {
   public:
    explicit TChange(TNtxPager& pager) : pager_(pager), owner_(pager.BeginPages()) {}
    ~TChange() {
      if (owner_) pager_.DropPages();
    }
    TChange(const TChange&) = delete;
    TChange& operator=(const TChange&) = delete;
    void Commit() {
      if (!owner_) return;
      owner_ = false;
      pager_.CommitPages();
    }

   private:
    TNtxPager& pager_;
    bool owner_;
  };

  // ---- the undo of one record write (TDbfIndexHook::BeginChange and the rest)
  void BeginChange();
  void CommitChange();
  // Puts back every page overwritten since BeginChange and cuts off the pages appended. False
  // (nothing done) outside a change. Throws the disk errors and may then be called again.
  bool RollbackChange();

 private:
  // A few pages by offset, in the order they came: a change touches a handful, so a search along
  // a vector that keeps its room from one change to the next beats hashing.
  template <class V>
  class TByOffset {
   public:
    using TItem = std::pair<uint32_t, V>;
    using iterator = typename std::vector<TItem>::iterator;
    using const_iterator = typename std::vector<TItem>::const_iterator;
    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }
    auto rbegin() const { return items_.rbegin(); }
    auto rend() const { return items_.rend(); }
    iterator find(uint32_t offset) {
      return std::find_if(items_.begin(), items_.end(), [offset](const TItem& i) { return i.first == offset; });
    }
    const_iterator find(uint32_t offset) const {
      return std::find_if(items_.begin(), items_.end(), [offset](const TItem& i) { return i.first == offset; });
    }
    size_t count(uint32_t offset) const { return find(offset) != end() ? 1 : 0; }
    V& operator[](uint32_t offset) {
      auto at = find(offset);
      if (at != end()) return at->second;
      items_.emplace_back(offset, V{});
      return items_.back().second;
    }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

   private:
    std::vector<TItem> items_;
  };
  // The rule for the kept pages (see the file comment): true when they still show the file.
  bool KeptPagesCurrent() const;
  // Pages read now cannot be in the middle of another program's change.
  bool MayKeep() const;
  // Keeps a page, decoded and as bytes; forgets one page or all of them.
  void Keep(std::shared_ptr<const TNtxPage> page, const char* bytes) const;
  void ForgetKept(uint32_t offset) const;
  void ForgetKept() const;
  void NoteLook();
  TNtxPage ReadAndDecode(uint32_t offset, char* buf) const;
  // Writes a page in place now and keeps it; `same`, when given, is a shared copy of it to keep.
  void WritePageNow(const TNtxPage& page, std::shared_ptr<const TNtxPage> same = nullptr);
  // Keeps a page just written (its bytes as written).
  void KeepWritten(std::shared_ptr<const TNtxPage> page, const char* bytes);
  void WriteNewPages(std::vector<TNtxPage>& pages);
  void WriteBytes(uint32_t offset, const char* bytes, size_t n);
  uint32_t NewPageOffset();  // the next page at the end of the file
  void TakeFileEnd();
  void WriteHeaderPrefix();
  void ReReadHeaderPrefix();
  void SaveForUndo(uint32_t offset);  // keeps a page's first image during a change
  bool BeginPages();  // false when a change is already collecting
  void CommitPages();
  bool WaysUp(std::vector<std::vector<uint32_t>>& ways) const;
  void WriteAsTheyAre();
  void MoveBack(const TByOffset<uint32_t>& moved,
                const std::shared_ptr<const TNtxPage>& original);
  void DropPages();
  // The page that the page at `offset` hangs under in the tree as changed (0 for the root):
  // kNone when nothing refers to it any longer, kUnknown when the change never saw its parent.
  enum class TParent { kFound, kNone, kUnknown };
  TParent ParentAfterChange(uint32_t offset, uint32_t& parent, int depth = 0) const;
  // True when the page at `offset` is in the tree as changed: its parents lead up to the root.
  bool InTreeAfterChange(uint32_t offset, int depth) const;

  TDiskFile file_;
  TNtxHeader header_;
  uint64_t fileEnd_ = 0;
  uint64_t fileSize_ = 0;  // the file length while endKnown_
  // fileEnd_ and fileSize_ are the file's: taken under the update lock of the change in progress,
  // or kept from this object's last change while no other program changed the file (BeginUpdate).
  bool endKnown_ = false;
  // The header as this object's last change left it (BeginUpdate), and when.
  bool endNoted_ = false;
  uint16_t endCounter_ = 0;
  uint32_t endRoot_ = 0;
  int64_t endNotedMs_ = 0;
  // Pages kept between operations, and what the header said when they were last known current.
  bool cacheOn_ = true;
  mutable TNtxPageCache cache_;  // decoded, the most recently used
  mutable TNtxPageBytes bytes_;  // the bytes of many more (every page kept is in both at first)
  uint16_t seenCounter_ = 0;
  uint32_t seenRoot_ = 0;
  uint64_t generation_ = 1;
  int64_t lastLookMs_ = 0;
  // The undo of the change in progress (BeginChange).
  bool changing_ = false;
  bool undoStarted_ = false;    // BeginUpdate has begun the undo
  bool undoSizeKnown_ = false;  // the change appended pages: undoSize_ and undoEnd_ are set
  uint64_t undoSize_ = 0;       // the file length before the change
  uint64_t undoEnd_ = 0;        // pages at or past it were appended during the change
  std::vector<std::pair<uint32_t, std::string>> undoPages_;  // offset, first image
  size_t undoCount_ = 0;  // the images of the change in progress: the first undoCount_ of undoPages_
  std::vector<char> runBuf_;  // the bytes of new pages written in one go (WriteNewPages)
  // The pages of the change in progress (CommitPages).
  struct TPending {
    bool open = false;
    TByOffset<std::shared_ptr<const TNtxPage>> pages;  // offset -> as changed
    TByOffset<bool> fresh;                             // appended during the change
    TByOffset<uint32_t> reachedFrom;                   // page -> page it was reached from
    void Reset() {
      open = false;
      pages.clear();
      fresh.clear();
      reachedFrom.clear();
    }
  };
  mutable TPending pending_;
};

}  // namespace tallimo::dbf
