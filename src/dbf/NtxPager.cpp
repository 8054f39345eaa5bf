// The page layer of an NTX file: reading, checking, keeping and writing pages, the header's
// counter and root, the change written new pages first, and the undo of a record write.
#include "dbf/NtxPager.h"

#include <algorithm>
#include <cstdint>

#include "dbf/Coding.h"
#include "dbf/DbfError.h"
#include "dbf/Env.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// The file

void TNtxPager::Open(const std::string& path, TOpenMode mode, bool keepPages) {
  Close();
  file_.Open(path, mode);
  try {
    char page[kNtxPageSize];
    if (file_.ReadAt(0, page, kNtxPageSize) < kNtxPageSize) Corrupt(0);
    header_ = TNtxHeader::Decode(page, file_.FileName());
    uint64_t size = file_.Size();
    fileEnd_ = (size + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize;
    fileSize_ = size;
    endKnown_ = true;
    endNoted_ = false;
    cacheOn_ = keepPages;
    ForgetKept();
    NoteLook();
  } catch (...) {
    file_.Close();
    throw;
  }
}

std::string TNtxPager::CreateTemp(const std::string& folder, const TNtxHeader& header) {
  Close();
  std::string path = file_.CreateTemp(folder, ".ntx");
  header_ = header;
  char page[kNtxPageSize] = {};
  file_.WriteAt(0, page, kNtxPageSize);
  fileEnd_ = kNtxPageSize;
  fileSize_ = kNtxPageSize;
  endKnown_ = true;
  endNoted_ = false;
  return path;
}

void TNtxPager::FinishBuild(uint32_t root) {
  header_.root = root;
  TakeFileEnd();
  char page[kNtxPageSize];
  header_.Encode(page);
  file_.WriteAt(0, page, kNtxPageSize);
}

void TNtxPager::Close() {
  if (changing_) {
    try {
      RollbackChange();  // a failed change whose undo could not be done before
    } catch (...) {
    }
  }
  changing_ = false;
  undoCount_ = 0;
  undoPages_.clear();
  pending_.Reset();
  ForgetKept();
  bytes_.Release();
  file_.Close();
}

void TNtxPager::Corrupt(uint64_t offset) const {
  ThrowDbf(TDbfErrorKind::kIndex, msg::kIndexCorrupt, {file_.FileName(), std::to_string(offset)},
           file_.FileName());
}

// ---------------------------------------------------------------------------------------------
// Pages

// The one read of a tree page: its bytes into buf (kNtxPageSize), checked and decoded.
TNtxPage TNtxPager::ReadAndDecode(uint32_t offset, char* buf) const {
  if (offset < kNtxPageSize) Corrupt(offset);
  if (file_.ReadAt(offset, buf, kNtxPageSize) < kNtxPageSize) Corrupt(offset);
  return TNtxPage::Decode(buf, offset, header_, file_.FileName());
}

TNtxPage TNtxPager::ReadPage(uint32_t offset) const {
  char buf[kNtxPageSize];
  return ReadAndDecode(offset, buf);
}

std::shared_ptr<const TNtxPage> TNtxPager::Page(uint32_t offset) const {
  if (pending_.open) {
    auto changed = pending_.pages.find(offset);
    if (changed != pending_.pages.end()) return changed->second;
  }
  if (cacheOn_) {
    if (const TNtxPageCache::TEntry* kept = cache_.Find(offset)) return kept->page;
    if (const char* bytes = bytes_.Find(offset)) {
      // Only its bytes are kept: decoded, and checked, again.
      auto page = std::make_shared<const TNtxPage>(TNtxPage::Decode(bytes, offset, header_, file_.FileName()));
      cache_.Put(page, nullptr);
      return page;
    }
  }
  char buf[kNtxPageSize];
  auto page = std::make_shared<const TNtxPage>(ReadAndDecode(offset, buf));
  if (MayKeep()) Keep(page, buf);
  return page;
}

// The bytes are kept once, apart (bytes_), and the page decoded.
void TNtxPager::Keep(std::shared_ptr<const TNtxPage> page, const char* bytes) const {
  bytes_.Put(page->offset, bytes);
  cache_.Put(std::move(page), nullptr);
}

void TNtxPager::ForgetKept(uint32_t offset) const {
  cache_.Erase(offset);
  bytes_.Erase(offset);
}

void TNtxPager::ForgetKept() const {
  cache_.Clear();
  bytes_.Clear();
}

// Pages read now cannot be in the middle of another program's change when the index lock is held
// or nobody else has the file open.
bool TNtxPager::MayKeep() const { return cacheOn_ && (file_.Exclusive() || file_.LockCount() > 0); }

void TNtxPager::NoteLook() {
  seenCounter_ = header_.counter;
  seenRoot_ = header_.root;
  lastLookMs_ = CurrentEnv().NowMs();
}

// The kept pages show the file while its counter and root are as last seen and, when other
// programs may write it, the last look is recent enough that the counter cannot have come round.
bool TNtxPager::KeptPagesCurrent() const {
  return header_.counter == seenCounter_ && header_.root == seenRoot_ &&
         (file_.Exclusive() || CurrentEnv().NowMs() - lastLookMs_ <= kNtxCacheTrustMs);
}

void TNtxPager::LookAtHeader() {
  if (file_.Exclusive()) return;  // only this object writes the file
  ReReadHeaderPrefix();
  if (!KeptPagesCurrent()) {
    ForgetKept();
    ++generation_;
  }
  NoteLook();
}

void TNtxPager::LockRead(TLockRange range) {
  if (!file_.LockSharedRetry(range))
    ThrowDbf(TDbfErrorKind::kCanNotLock, msg::kCanNotLock, {file_.FileName()}, file_.FileName());
}

void TNtxPager::UnlockRead() {
  try {
    file_.Unlock();
  } catch (const EDbfError&) {
    // The system refused to unlock: the lock goes with the file at the latest.
  }
}

std::shared_ptr<const TNtxPage> TNtxPager::ChildPage(uint32_t from, uint32_t offset) const {
  if (pending_.open && from != 0) pending_.reachedFrom[offset] = from;
  return Page(offset);
}

void TNtxPager::WritePage(TNtxPage page) {
  if (pending_.open) {
    uint32_t offset = page.offset;
    pending_.pages[offset] = std::make_shared<const TNtxPage>(std::move(page));
    return;
  }
  WritePageNow(page);
}

std::shared_ptr<const TNtxPage> TNtxPager::KeptPage(uint32_t offset) const {
  if (!cacheOn_) return nullptr;
  const TNtxPageCache::TEntry* kept = cache_.Find(offset);
  return kept ? kept->page : nullptr;
}

const char* TNtxPager::PageBytes(uint32_t offset, char* buf) const {
  if (cacheOn_) {
    if (const char* kept = bytes_.Find(offset)) return kept;
  }
  if (offset < kNtxPageSize) Corrupt(offset);
  if (file_.ReadAt(offset, buf, kNtxPageSize) < kNtxPageSize) Corrupt(offset);
  if (MayKeep()) bytes_.Put(offset, buf);
  return buf;
}

void TNtxPager::WritePageBytes(uint32_t offset, const char* bytes) {
  SaveForUndo(offset);
  WriteBytes(offset, bytes, kNtxPageSize);
  fileSize_ = std::max<uint64_t>(fileSize_, offset + uint64_t{kNtxPageSize});
  if (!cacheOn_) return;
  cache_.Erase(offset);  // decoded again from the bytes when needed
  bytes_.Put(offset, bytes);
}

void TNtxPager::WritePageNow(const TNtxPage& page, std::shared_ptr<const TNtxPage> same) {
  SaveForUndo(page.offset);
  char buf[kNtxPageSize];
  page.Encode(header_, buf);
  WriteBytes(page.offset, buf, kNtxPageSize);
  fileSize_ = std::max<uint64_t>(fileSize_, page.offset + uint64_t{kNtxPageSize});
  if (!cacheOn_) return;
  KeepWritten(same ? std::move(same) : std::make_shared<const TNtxPage>(page), buf);
}

// The page kept must be what a read of the bytes gives: it is when every key has the key size.
void TNtxPager::KeepWritten(std::shared_ptr<const TNtxPage> page, const char* bytes) {
  bool asWritten = std::all_of(page->items.begin(), page->items.end(),
                               [&](const TNtxItem& item) { return item.key.size() == header_.keySize; });
  if (!asWritten)
    page = std::make_shared<const TNtxPage>(TNtxPage::Decode(bytes, page->offset, header_, file_.FileName()));
  Keep(std::move(page), bytes);
}

// Pages written at offset: a write that fails may have changed some of them, so that none of
// them is kept any longer (a write that succeeds keeps them anew, KeepWritten).
void TNtxPager::WriteBytes(uint32_t offset, const char* bytes, size_t n) {
  try {
    file_.WriteAt(offset, bytes, n);
  } catch (...) {
    for (size_t at = 0; at < n; at += kNtxPageSize) ForgetKept(static_cast<uint32_t>(offset + at));
    throw;
  }
}

// New pages, ascending: each run of pages that follow each other goes in one write.
void TNtxPager::WriteNewPages(std::vector<TNtxPage>& pages) {
  std::sort(pages.begin(), pages.end(), [](const TNtxPage& a, const TNtxPage& b) { return a.offset < b.offset; });
  std::vector<char>& run = runBuf_;
  for (size_t i = 0; i < pages.size(); ++i) {
    size_t first = i;
    while (i + 1 < pages.size() && pages[i + 1].offset == pages[i].offset + kNtxPageSize) ++i;
    run.assign((i - first + 1) * kNtxPageSize, '\0');
    for (size_t k = first; k <= i; ++k) pages[k].Encode(header_, run.data() + (k - first) * kNtxPageSize);
    WriteBytes(pages[first].offset, run.data(), run.size());
    fileSize_ = std::max<uint64_t>(fileSize_, pages[first].offset + uint64_t{run.size()});
    if (!cacheOn_) continue;
    for (size_t k = first; k <= i; ++k) {
      const char* bytes = run.data() + (k - first) * kNtxPageSize;
      KeepWritten(std::make_shared<const TNtxPage>(std::move(pages[k])), bytes);
    }
  }
}

uint32_t TNtxPager::NewPageOffset() {
  if (!endKnown_) {
    TakeFileEnd();
  } else if (changing_ && undoStarted_ && !undoSizeKnown_) {
    // The end still known from this object's last change (BeginUpdate): the undo cuts back to it.
    undoSize_ = fileSize_;
    undoEnd_ = fileEnd_;
    undoSizeKnown_ = true;
  }
  uint32_t offset = static_cast<uint32_t>(fileEnd_);
  fileEnd_ += kNtxPageSize;
  return offset;
}

uint32_t TNtxPager::AppendPage(TNtxPage& page) {
  page.offset = NewPageOffset();
  if (pending_.open) pending_.fresh[page.offset] = true;
  WritePage(page);
  return page.offset;
}

// ---------------------------------------------------------------------------------------------
// The change of pages: collected, then written new pages first and one page in place last.

bool TNtxPager::BeginPages() {
  if (pending_.open) return false;
  pending_.Reset();
  pending_.open = true;
  return true;
}

void TNtxPager::DropPages() {
  if (!pending_.fresh.empty()) endKnown_ = false;  // the end is taken from the file again
  pending_.Reset();
}

TNtxPager::TParent TNtxPager::ParentAfterChange(uint32_t offset, uint32_t& parent, int depth) const {
  if (offset == header_.root) {
    parent = 0;
    return TParent::kFound;
  }
  // The changed pages that refer to it: the changed pages are the tree as it will be, save a page
  // that left the tree during the change (its parent no longer refers to it; the root that took
  // over its only child's contents leaves that child) and still holds the references it had
  // when it was changed. Of several, the one that is in the tree as it will be counts, whatever
  // the order the change wrote them in.
  uint32_t candidates[2] = {0, 0};
  size_t count = 0;
  for (const auto& [at, page] : pending_.pages) {
    if (page->IsLeaf()) continue;
    for (const TNtxItem& item : page->items)
      if (item.child == offset) {
        if (count < 2) candidates[count] = at;
        ++count;
        break;
      }
  }
  if (count == 1) {
    parent = candidates[0];
    return TParent::kFound;
  }
  if (count > 1) {
    if (count > 2 || depth > 2 * kNtxMaxLevels) return TParent::kUnknown;
    const bool first = InTreeAfterChange(candidates[0], depth + 1);
    const bool second = InTreeAfterChange(candidates[1], depth + 1);
    if (first == second) return TParent::kUnknown;  // both or neither: nothing to be sure of
    parent = first ? candidates[0] : candidates[1];
    return TParent::kFound;
  }
  // Else the page it was reached from: when that one is unchanged, it still refers to it; when it
  // changed and no longer does, nothing does.
  auto from = pending_.reachedFrom.find(offset);
  if (from == pending_.reachedFrom.end()) return TParent::kUnknown;
  if (pending_.pages.count(from->second)) return TParent::kNone;
  parent = from->second;
  return TParent::kFound;
}

bool TNtxPager::InTreeAfterChange(uint32_t offset, int depth) const {
  for (int steps = 0; steps <= 2 * kNtxMaxLevels; ++steps) {
    uint32_t parent = 0;
    if (ParentAfterChange(offset, parent, depth) != TParent::kFound) return false;
    if (parent == 0) return true;
    offset = parent;
  }
  return false;  // a cycle
}

// The way up from every changed page that was in the file before, root last, into `ways` (a page
// no longer in the tree has none). False when the place of a page in the tree was not seen.
bool TNtxPager::WaysUp(std::vector<std::vector<uint32_t>>& ways) const {
  const TPending& t = pending_;
  bool sure = true;
  for (const auto& [offset, page] : t.pages) {
    if (t.fresh.count(offset)) continue;
    std::vector<uint32_t> way{offset};
    TParent found = TParent::kFound;
    for (;;) {
      uint32_t parent = 0;
      found = ParentAfterChange(way.back(), parent);
      if (found != TParent::kFound || parent == 0) break;
      if (way.size() > 2 * static_cast<size_t>(kNtxMaxLevels)) {
        found = TParent::kUnknown;  // a cycle: nothing to be sure of
        break;
      }
      way.push_back(parent);
    }
    if (found == TParent::kFound) ways.push_back(std::move(way));
    if (found == TParent::kUnknown) sure = false;
  }
  return sure;
}

// A page whose place in the tree the change did not see: every page is written as it is, the new
// ones first, so that nothing is lost (the one-write switch is given up).
void TNtxPager::WriteAsTheyAre() {
  const TPending& t = pending_;
  std::vector<TNtxPage> fresh;
  for (const auto& [offset, yes] : t.fresh)
    if (auto at = t.pages.find(offset); at != t.pages.end()) fresh.push_back(*at->second);
  WriteNewPages(fresh);
  for (const auto& [offset, page] : t.pages)
    if (!t.fresh.count(offset)) WritePageNow(*page, page);
}

void TNtxPager::CommitPages() {
  struct TClear {
    TNtxPager& f;
    bool done = false;
    ~TClear() {
      if (!done) f.endKnown_ = false;  // a write failed: the end is taken from the file again
      f.pending_.Reset();
    }
  } clear{*this};
  TPending& t = pending_;
  if (t.pages.empty()) {
    clear.done = true;
    return;
  }
  if (t.pages.size() == 1 && t.fresh.empty()) {
    // One page changed, none added (an insert or removal within a page): its one write in place
    // is the change, as the anchor of the general case below would be.
    const std::shared_ptr<const TNtxPage> only = t.pages.begin()->second;
    WritePageNow(*only, only);
    clear.done = true;
    return;
  }
  std::vector<std::vector<uint32_t>> ways;
  if (!WaysUp(ways)) {
    WriteAsTheyAre();
    clear.done = true;
    return;
  }
  if (ways.empty()) {
    if (!t.fresh.empty()) endKnown_ = false;
    clear.done = true;
    return;
  }
  // The lowest page every way passes: it is written in place, last.
  for (auto& way : ways) std::reverse(way.begin(), way.end());
  size_t common = ways[0].size();
  for (const auto& way : ways) {
    size_t k = 0;
    while (k < common && k < way.size() && way[k] == ways[0][k]) ++k;
    common = k;
  }
  if (common == 0) Corrupt(header_.root);  // cannot happen: every way ends at the root
  const uint32_t anchor = ways[0][common - 1];
  // Every page below it on the ways moves to a new page: the pages changed in place and the
  // unchanged ones between them and the anchor (their child references change).
  TByOffset<uint32_t> moved;
  std::vector<TNtxPage> fresh;
  for (const auto& way : ways)
    for (size_t k = common; k < way.size(); ++k) {
      uint32_t offset = way[k];
      if (moved.count(offset) || t.fresh.count(offset)) continue;
      TNtxPage page = *Page(offset);  // as changed, or as it is
      page.offset = NewPageOffset();
      moved[offset] = page.offset;
      fresh.push_back(std::move(page));
    }
  for (const auto& [offset, yes] : t.fresh) {
    auto at = t.pages.find(offset);
    if (at != t.pages.end()) fresh.push_back(*at->second);
  }
  const std::shared_ptr<const TNtxPage> original = Page(anchor);  // its references to the pages' old places
  TNtxPage top = *original;
  // Once the switch is made, the moved pages can go back to their old places (nothing refers to
  // those any more) and a second write of the anchor switch to them, so that the file does not
  // keep a second copy of each (the usual split: its upper half). Not when a page appended by the
  // change refers to a moved page: that page would have to change in place.
  bool back = !moved.empty();
  for (const auto& [offset, yes] : t.fresh) {
    auto at = t.pages.find(offset);
    if (at == t.pages.end()) continue;
    for (const TNtxItem& item : at->second->items) back = back && !moved.count(item.child);
  }
  auto follow = [&moved](TNtxPage& page) {
    for (TNtxItem& item : page.items) {
      auto m = moved.find(item.child);
      if (m != moved.end()) item.child = m->second;
    }
  };
  for (TNtxPage& page : fresh) follow(page);
  follow(top);
  WriteNewPages(fresh);
  auto switched = std::make_shared<const TNtxPage>(std::move(top));
  WritePageNow(*switched, switched);  // the switch
  if (!back) {
    for (const auto& [from, to] : moved) ForgetKept(from);
    clear.done = true;
    return;
  }
  MoveBack(moved, original);
  clear.done = true;
}

// After the switch: the moved pages go back to their old places (`moved`: old place -> copy), the
// anchor as it was (`original`) switches to them, and the copies are cut off the end again.
void TNtxPager::MoveBack(const TByOffset<uint32_t>& moved,
                         const std::shared_ptr<const TNtxPage>& original) {
  uint32_t firstMoved = UINT32_MAX;
  for (const auto& [from, to] : moved) firstMoved = std::min(firstMoved, to);
  for (const auto& [from, to] : moved) {
    auto at = pending_.pages.find(from);
    if (at != pending_.pages.end()) WritePageNow(*at->second, at->second);  // unchanged ones are still there
  }
  WritePageNow(*original, original);  // the switch back
  for (const auto& [from, to] : moved) ForgetKept(to);
  // The copies were the last pages appended, under the update lock: nobody else wrote after them.
  try {
    file_.TruncateOwnAppend(firstMoved);
    fileEnd_ = firstMoved;
    fileSize_ = firstMoved;
  } catch (const EDbfError&) {
    endKnown_ = false;  // they stay as unreachable pages, which the format allows
  }
}

// The end of the file is taken again, under the update lock, before the first page a change
// appends: pages other programs appended are kept.
void TNtxPager::TakeFileEnd() {
  uint64_t size = file_.Size();
  fileEnd_ = (size + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize;
  fileSize_ = size;
  endKnown_ = true;
  if (changing_ && undoStarted_) {
    undoSize_ = size;
    undoEnd_ = fileEnd_;
    undoSizeKnown_ = true;
  }
}

void TNtxPager::WriteHeaderPrefix() {
  // The first 8 bytes of the header page: signature, counter, root.
  char buf[8];
  PutU16(buf, header_.signature);
  PutU16(buf + 2, header_.counter);
  PutU32(buf + 4, header_.root);
  file_.WriteAt(0, buf, sizeof buf);
}

void TNtxPager::ReReadHeaderPrefix() {
  char buf[8];
  if (file_.ReadAt(0, buf, sizeof buf) < sizeof buf) Corrupt(0);
  header_.counter = GetU16(buf + 2);
  header_.root = GetU32(buf + 4);
  if (header_.root < kNtxPageSize) Corrupt(0);
}

void TNtxPager::BeginUpdate() {
  // Under the update lock: another program may have written since we last looked.
  ReReadHeaderPrefix();
  // The file end known at the close of this object's last change is the end still when no other
  // program has changed the file since: every writer changes the counter, under the update lock,
  // before it appends a page, and within kNtxCacheTrustMs the counter cannot have come round.
  // Otherwise the end is taken from the file length before the first page appended.
  const bool endStill = endKnown_ && endNoted_ && header_.counter == endCounter_ && header_.root == endRoot_ &&
                        (file_.Exclusive() || CurrentEnv().NowMs() - endNotedMs_ <= kNtxCacheTrustMs);
  if (!KeptPagesCurrent()) ForgetKept();
  ++generation_;
  endKnown_ = endStill;
  if (changing_ && !undoStarted_) {
    // Every page in the file now is below the end that TakeFileEnd will find.
    undoStarted_ = true;
    undoSizeKnown_ = false;
    undoEnd_ = UINT64_MAX;
  }
  header_.counter = NextNtxCounter(header_.counter);
  WriteHeaderPrefix();
  NoteLook();
  endNoted_ = true;
  endCounter_ = header_.counter;
  endRoot_ = header_.root;
  endNotedMs_ = lastLookMs_;
}

// ---------------------------------------------------------------------------------------------
// Undo of a failed change: the first image of every page overwritten in place. Pages appended
// during the change lie past undoEnd_ and are cut off again. The counter keeps its new value (it
// only tells readers to look again); the root never moves.

void TNtxPager::BeginChange() {
  changing_ = true;
  undoStarted_ = false;
  undoCount_ = 0;
}

void TNtxPager::CommitChange() {
  changing_ = false;
  undoCount_ = 0;
}

void TNtxPager::SaveForUndo(uint32_t offset) {
  if (!changing_ || !undoStarted_ || offset >= undoEnd_) return;
  for (size_t i = 0; i < undoCount_; ++i)
    if (undoPages_[i].first == offset) return;
  // The images are kept from one change to the next (their room is used again).
  if (undoCount_ == undoPages_.size()) undoPages_.emplace_back();
  auto& [at, bytes] = undoPages_[undoCount_];
  at = offset;
  // What the file holds, when kept: the change began with a look at the counter.
  if (const char* keptBytes = bytes_.Find(offset)) {
    bytes.assign(keptBytes, kNtxPageSize);
  } else {
    bytes.assign(kNtxPageSize, '\0');
    bytes.resize(file_.ReadAt(offset, bytes.data(), kNtxPageSize));
  }
  ++undoCount_;
}

bool TNtxPager::RollbackChange() {
  if (!changing_) return false;
  DropPages();
  ForgetKept();
  ++generation_;
  if (undoStarted_) {
    for (size_t i = 0; i < undoCount_; ++i)
      file_.WriteAt(undoPages_[i].first, undoPages_[i].second.data(), undoPages_[i].second.size());
    if (undoSizeKnown_) {
      try {
        file_.TruncateOwnAppend(undoSize_);
      } catch (const EDbfError&) {
        // The pages appended stay as unreachable garbage, which the format allows.
      }
    }
    endKnown_ = false;
  }
  changing_ = false;
  undoCount_ = 0;
  return true;
}

}  // namespace tallimo::dbf
