// TNtxPageCache: decoded pages of one NTX file kept between operations, with the bytes they were
// decoded from when these are not kept apart (the undo of a change puts those back). Whether the
// pages are still what the file holds is TNtxFile's business (the header's update counter); the
// cache only keeps them, within a bound: interior pages and leaves are held apart, so that the few
// interior pages every descent passes through are not pushed out by the many leaves. When a part
// is full, its less recently used half goes. A kept page costs about 2 KB (its items and the
// bookkeeping; 3 KB with its bytes), so an open index keeps at most about 1 MB of them.
//
// TNtxPageBytes: the bytes alone of many more pages (1 KB each), decoded again when needed: what
// a random insert into a large index needs without a read of the file. Within its own bound, the
// less recently used half going when full. The pager keeps every page in both, the bytes in
// TNtxPageBytes only: an open index keeps at most about 7.5 MB (6 MB of bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "dbf/NtxFormat.h"

namespace tallimo::dbf {

class TNtxPageCache {
 public:
  struct TEntry {
    std::shared_ptr<const TNtxPage> page;
    std::string bytes;  // kNtxPageSize bytes as read or written, or none (kept elsewhere)
    uint64_t used = 0;
  };

  // At most interiorPages interior pages and leafPages leaves.
  explicit TNtxPageCache(size_t interiorPages = 256, size_t leafPages = 64)
      : interiorCap_(interiorPages), leafCap_(leafPages) {}

  // The entry of the page at offset, or nullptr. Marks it used.
  const TEntry* Find(uint32_t offset);
  // Keeps a page (replacing an entry of that offset). bytes: kNtxPageSize bytes, or nullptr
  // when they are kept elsewhere (TNtxPageBytes).
  void Put(std::shared_ptr<const TNtxPage> page, const char* bytes);
  void Erase(uint32_t offset);
  void Clear();
  size_t Size() const { return interior_.size() + leaves_.size(); }

 private:
  using TMap = std::unordered_map<uint32_t, TEntry>;
  static void DropOlderHalf(TMap& map);

  size_t interiorCap_;
  size_t leafCap_;
  uint64_t tick_ = 0;
  TMap interior_;
  TMap leaves_;
};

class TNtxPageBytes {
 public:
  // 6,144 pages: about 6.3 MB, the leaves of an index of some 250,000 ten-byte keys.
  static constexpr size_t kDefaultPages = 6144;
  // The bytes live in blocks of this many slots (64 KB), each block mapped whole, its memory
  // made present in one go rather than a page fault at a time, and kept until Release: a small
  // index takes one block, a large one up to 96.
  static constexpr size_t kBlockPages = 64;
  explicit TNtxPageBytes(size_t pages = kDefaultPages)
      : cap_(pages), blockPages_(std::min(pages, kBlockPages)) {}
  ~TNtxPageBytes() { Release(); }
  TNtxPageBytes(const TNtxPageBytes&) = delete;
  TNtxPageBytes& operator=(const TNtxPageBytes&) = delete;

  // The kNtxPageSize bytes kept of the page at offset, or nullptr. Marks them used.
  const char* Find(uint32_t offset);
  // Keeps a page's bytes (kNtxPageSize), replacing those of that offset. Keeps nothing when no
  // memory can be had.
  void Put(uint32_t offset, const char* bytes);
  void Erase(uint32_t offset);
  // Forgets every page; the memory stays for the pages kept next.
  void Clear();
  // Forgets every page and gives the memory back.
  void Release();
  size_t Size() const { return map_.size(); }

 private:
  struct TEntry {
    uint32_t slot = 0;
    uint64_t used = 0;
  };
  char* Slot(uint32_t slot) const {
    return blocks_[slot / blockPages_] + size_t{slot % blockPages_} * kNtxPageSize;
  }
  bool TakeSlot(uint32_t& slot);
  void DropOlderHalf();

  size_t cap_;
  size_t blockPages_;
  uint64_t tick_ = 0;
  std::unordered_map<uint32_t, TEntry> map_;
  std::vector<char*> blocks_;
  std::vector<uint32_t> free_;  // slots of the blocks not in use
};

}  // namespace tallimo::dbf
