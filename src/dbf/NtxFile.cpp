// NTX index files: open and close, keys, cursor paths, insert and remove on record writes.
#include "dbf/NtxFile.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "dbf/Coding.h"
#include "dbf/DbfError.h"
#include "dbf/DbfField.h"
#include "dbf/DbfMemo.h"
#include "dbf/DbfTable.h"
#include "dbf/DiskFile.h"
#include "dbf/FileNames.h"
#include "dbf/LockProtocol.h"

namespace tallimo::dbf {

namespace {

std::string BaseNameUpper(const std::string& path) {
  std::string base = FileNameOf(StemOf(path));
  for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (base.size() > 16) base.resize(16);
  return base;
}

// The key of an empty date as older writers stored it (8 spaces now).
constexpr std::string_view kOldEmptyDateKey = "00000000";

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record image the key and FOR expressions read: the table's fields over any record buffer.

class TNtxFile::TRecordImage : public TExpRecordSource {
 public:
  explicit TRecordImage(TDbfTable& table) : table_(table) {
    for (const TDbfField& f : table.Fields())
      fields_.push_back(TExpField{f.name, f.type, static_cast<int>(f.width),
                                  static_cast<int>(f.decimals)});
    name_ = BaseNameUpper(table.FileName());
    record_ = table.Record();
  }
  void Set(const char* record, uint32_t recno) {
    record_ = record;
    recno_ = recno;
  }
  std::string TableName() const override { return name_; }
  int FieldCount() const override { return static_cast<int>(fields_.size()); }
  const TExpField& Field(int index) const override { return fields_.at(static_cast<size_t>(index)); }
  std::string_view FieldBytes(int index) const override {
    return table_.Fields().at(static_cast<size_t>(index)).Raw(record_);
  }
  std::string MemoText(int index) const override {
    uint32_t block = table_.Fields().at(static_cast<size_t>(index)).MemoBlock(record_);
    if (block == 0) return {};
    return table_.Memo().Read(block);
  }
  int64_t RecNo() const override { return recno_; }
  bool Deleted() const override { return record_[0] != ' '; }
  bool Bof() const override { return false; }
  bool Eof() const override { return false; }

 private:
  TDbfTable& table_;
  std::vector<TExpField> fields_;
  std::string name_;
  const char* record_ = nullptr;
  uint32_t recno_ = 0;
};

// ---------------------------------------------------------------------------------------------
// TNtxFile: open, create, close

TNtxFile::TNtxFile() : tag_(*this) {}

TNtxFile::~TNtxFile() { Close(); }

std::string TNtxFile::ResolveName(const TDbfTable& table, const std::string& fileName) {
  return IndexPath(table.FileName(), fileName);
}

void TNtxFile::Compile(const TNtxHeader& h) {
  image_ = std::make_unique<TRecordImage>(*table_);
  image_->Set(table_->Record(), table_->RecNo());
  keyExp_.Compile(h.keyExpr, image_.get(), true);
  if (!keyExp_.Compiled()) ThrowExp(msg::kValueRequired, {"key"});
  forExp_.Clear();
  if (!h.forExpr.empty()) forExp_.Compile(h.forExpr, image_.get(), true);
}

void TNtxFile::Open(TDbfTable& table, const std::string& fileName) {
  Close();
  std::string name = ResolveName(table, fileName);
  if (LowerExtension(name) != ".ntx") ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name);
  const TDbfOpenOptions& o = table.Options();
  pager_.Open(name, OpenModeOf(o.readOnly, o.exclusive), o.indexPageCache);
  try {
    table_ = &table;
    Compile(Header());
    keyInfo_ = keyExp_.KeyInfo();
    keyInfo_.size = Header().keySize;
    keyInfo_.decimals = Header().decimals;
    tag_.name_ = BaseNameUpper(pager_.FileName());
    tag_.path_.frames.clear();
    table.AttachIndex(this);
    attached_ = true;
  } catch (...) {
    table_ = nullptr;
    pager_.Close();
    throw;
  }
}

void TNtxFile::Close() {
  pager_.Close();  // a failed change whose undo could not be done before is rolled back first
  if (table_ && attached_) {
    try {
      table_->DetachIndex(this);
    } catch (...) {
    }
  }
  attached_ = false;
  table_ = nullptr;
  tag_.path_.frames.clear();
  keyExp_.Clear();
  forExp_.Clear();
  image_.reset();
}

void TNtxFile::RenameTo(const std::string& path) {
  pager_.RenameTo(path);
  tag_.name_ = BaseNameUpper(pager_.FileName());
}

void TNtxFile::Corrupt(uint64_t offset) const { pager_.Corrupt(offset); }

// ---------------------------------------------------------------------------------------------
// Keys

std::string TNtxFile::PadKey(std::string_view key) const {
  std::string k(key.substr(0, std::min<size_t>(key.size(), Header().keySize)));
  k.resize(Header().keySize, ' ');
  return k;
}

std::string TNtxFile::KeyOf(const char* record, uint32_t recno) {
  std::string out;
  EvaluateKey(record, recno, out);
  if (out.size() != Header().keySize) return PadKey(out);
  return out;
}

void TNtxFile::EvaluateKey(const char* record, uint32_t recno, std::string& out) {
  image_->Set(record, recno);
  keyExp_.EvaluateKey(keyInfo_, out);
}

bool TNtxFile::ForHolds(const char* record, uint32_t recno) {
  if (!forExp_.Compiled()) return true;
  image_->Set(record, recno);
  return forExp_.EvaluateTrue();
}

std::string TNtxFile::SearchKeyOf(std::string_view text) const {
  return SearchKey(keyInfo_, text);
}

bool TNtxFile::IsEmptyDateKey(std::string_view key) const {
  return keyInfo_.kind == 'D' && (TrimKey(key).empty() || key == kOldEmptyDateKey);
}

// The other form of an empty date's key (call only for IsEmptyDateKey keys).
std::string TNtxFile::OtherEmptyDateKey(std::string_view key) const {
  if (key == kOldEmptyDateKey) return std::string(kOldEmptyDateKey.size(), ' ');
  return std::string(kOldEmptyDateKey);
}

int TNtxFile::Compare(std::string_view entry, std::string_view search, bool partial) const {
  int c = CompareKeys(entry, search, partial);
  return Header().descending ? -c : c;
}

// ---------------------------------------------------------------------------------------------
// Pages

// ---------------------------------------------------------------------------------------------
// The page layer's services the tree and its cursor use

void TNtxFile::LockRead() {
  if (!table_) return;
  pager_.LockRead(IndexUpdateLockRange(table_->Options().lockProtocol));
}

void TNtxFile::UnlockRead() { pager_.UnlockRead(); }

TNtxPage& TNtxFile::MutablePage(TNtxPath::Frame& frame) {
  auto copy = std::make_shared<TNtxPage>(*frame.page);
  TNtxPage& page = *copy;
  frame.page = std::move(copy);
  return page;
}

// Under the update lock, before a change: a path read before may be stale.
void TNtxFile::BeginUpdate() {
  pager_.BeginUpdate();
  tag_.path_.frames.clear();
}

void TNtxFile::BeginChange() { pager_.BeginChange(); }

void TNtxFile::CommitChange() { pager_.CommitChange(); }

void TNtxFile::RollbackChange() {
  if (pager_.RollbackChange()) tag_.path_.frames.clear();
}

// ---------------------------------------------------------------------------------------------
// Paths

template <class Pick>
void TNtxFile::Descend(TNtxPath& path, uint32_t offset, Pick pick) const {
  for (;;) {
    if (path.frames.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    std::shared_ptr<const TNtxPage> p =
        pager_.ChildPage(path.frames.empty() ? 0 : path.frames.back().page->offset, offset);
    const int idx = pick(*p);
    const bool leaf = p->IsLeaf();
    const uint32_t child = leaf ? 0 : p->items[static_cast<size_t>(idx)].child;
    path.frames.push_back({std::move(p), idx});
    if (leaf) return;
    offset = child;
  }
}

void TNtxFile::DescendFirst(TNtxPath& path, uint32_t offset) const {
  Descend(path, offset, [](const TNtxPage&) { return 0; });
}

void TNtxFile::DescendLast(TNtxPath& path, uint32_t offset) const {
  Descend(path, offset, [](const TNtxPage& p) { return p.IsLeaf() ? p.Count() - 1 : p.Count(); });
}

// The last frame is a leaf whose idx may have run past its keys: climb to the next entry.
bool TNtxFile::SettleForward(TNtxPath& path) const {
  if (path.frames.back().idx < path.frames.back().page->Count()) return true;
  path.frames.pop_back();
  while (!path.frames.empty()) {
    TNtxPath::Frame& f = path.frames.back();
    if (f.idx < f.page->Count()) return true;  // the key after the child we came from
    path.frames.pop_back();
  }
  return false;
}

bool TNtxFile::SettleBackward(TNtxPath& path) const {
  if (path.frames.back().idx >= 0) return true;
  path.frames.pop_back();
  while (!path.frames.empty()) {
    TNtxPath::Frame& f = path.frames.back();
    if (f.idx > 0) {
      --f.idx;  // the key before the child we came from
      return true;
    }
    path.frames.pop_back();
  }
  return false;
}

bool TNtxFile::PathNext(TNtxPath& path) const {
  if (!path.Valid()) return false;
  TNtxPath::Frame& top = path.frames.back();
  if (top.page->IsLeaf()) {
    ++top.idx;
    return SettleForward(path);
  }
  ++top.idx;
  uint32_t child = top.page->items[static_cast<size_t>(top.idx)].child;
  DescendFirst(path, child);
  return SettleForward(path);
}

bool TNtxFile::PathPrior(TNtxPath& path) const {
  if (!path.Valid()) return false;
  TNtxPath::Frame& top = path.frames.back();
  if (top.page->IsLeaf()) {
    --top.idx;
    return SettleBackward(path);
  }
  uint32_t child = top.page->items[static_cast<size_t>(top.idx)].child;
  DescendLast(path, child);
  return SettleBackward(path);
}

// The number of leading keys of a page for which before(key) holds; the keys are in order, so
// they are found by halving.
template <class Before>
static int CountBefore(const TNtxPage& page, Before before) {
  auto end = page.items.begin() + page.Count();
  auto at = std::partition_point(page.items.begin(), end,
                                 [&](const TNtxItem& item) { return before(item.key); });
  return static_cast<int>(at - page.items.begin());
}

bool TNtxFile::PathSeek(TNtxPath& path, std::string_view key, bool partial) const {
  path.frames.clear();
  Descend(path, Header().root, [&](const TNtxPage& p) {
    return CountBefore(p, [&](std::string_view k) { return Compare(k, key, partial) < 0; });
  });
  return SettleForward(path);
}

bool TNtxFile::PathLocate(TNtxPath& path, std::string_view key, uint32_t recno) const {
  bool ok = PathSeek(path, key, false);
  while (ok && Compare(path.Entry().key, key) == 0) {
    if (path.Entry().recno == recno) return true;
    ok = PathNext(path);
  }
  path.frames.clear();
  return false;
}

// ---------------------------------------------------------------------------------------------
// Insert and remove

// Keys move to a sibling page only when at least maximum / kSiblingMoveShare of them go over.
constexpr int kSiblingMoveShare = 8;

void TNtxFile::Insert(std::string_view key, uint32_t recno) {
  if (InsertIntoLeaf(key, recno)) return;
  TNtxPager::TChange change(pager_);
  InsertEntry(key, recno);
  change.Commit();
}

// The usual insert, into a leaf with room, made on the leaf's bytes: the items from the new one's
// place on move one slot up and the page is written in place, byte for byte as InsertEntry would
// write it (the layout TNtxPage::Encode writes), as one change of one page. False, with nothing
// done, for every other case, which InsertEntry handles: a unique index, a change collecting
// pages already, a leaf kept decoded without its bytes, a full leaf, a page not laid out as this
// engine writes pages (other programs may order their offset tables otherwise) or one that breaks
// the format.
bool TNtxFile::InsertIntoLeaf(std::string_view keyIn, uint32_t recno) {
  const TNtxHeader& h = Header();
  if (h.unique || pager_.Collecting()) return false;
  const std::string key = PadKey(keyIn);
  const int maxKeys = h.maxKeys, itemSize = h.itemSize;
  const size_t keySize = h.keySize;
  auto slot = [&](int i) { return NtxSlotOffset(maxKeys, itemSize, i); };
  auto before = [&](std::string_view k) { return Compare(k, key) <= 0; };  // after equal keys
  uint32_t offset = h.root;
  char buf[kNtxPageSize];
  for (int depth = 0; depth < kNtxMaxLevels; ++depth) {
    std::shared_ptr<const TNtxPage> branch = pager_.KeptPage(offset);
    const char* in = nullptr;
    if (branch && branch->IsLeaf()) {
      in = pager_.KeptBytes(offset);
      if (!in) return false;  // kept decoded alone: InsertEntry goes by that
      branch = nullptr;
    } else if (!branch) {
      in = pager_.PageBytes(offset, buf);
    }
    if (!branch) {
      if (GetU16(in) > maxKeys) return false;
      for (int i = 0; i <= maxKeys; ++i)
        if (GetU16(in + 2 + 2 * i) != slot(i)) return false;
      if (GetU32(in + slot(0)) != 0)  // a branch: decoded (and kept) to go down it
        branch = pager_.KeepsPages() ? pager_.Page(offset)
                                     : std::make_shared<const TNtxPage>(TNtxPage::Decode(in, offset, h, FileName()));
    }
    if (branch) {
      if (branch->IsLeaf()) return false;
      offset = branch->items[static_cast<size_t>(CountBefore(*branch, before))].child;
      continue;
    }
    const int n = GetU16(in);
    if (n + 1 > maxKeys) return false;
    for (int i = 1; i <= n; ++i)
      if (GetU32(in + slot(i)) != 0) return false;
    int lo = 0, hi = n;  // the keys before the new one: found by halving
    while (lo < hi) {
      const int mid = (lo + hi) / 2;
      if (before(std::string_view(in + slot(mid) + 8, keySize)))
        lo = mid + 1;
      else
        hi = mid;
    }
    char out[kNtxPageSize];
    std::memcpy(out, in, static_cast<size_t>(slot(lo)));
    PutU16(out, static_cast<uint32_t>(n + 1));
    char* at = out + slot(lo);
    PutU32(at, 0);
    PutU32(at + 4, recno);
    std::memcpy(at + 8, key.data(), keySize);
    std::memcpy(at + itemSize, in + slot(lo), static_cast<size_t>((n - lo + 1) * itemSize));
    const int end = slot(n + 2);  // past the right-hand item, now in slot n + 1
    std::memset(out + end, 0, kNtxPageSize - static_cast<size_t>(end));
    pager_.WritePageBytes(offset, out);
    return true;
  }
  return false;
}

bool TNtxFile::Remove(std::string_view key, uint32_t recno) {
  TNtxPager::TChange change(pager_);
  bool removed = RemoveEntry(key, recno);
  change.Commit();
  return removed;
}

void TNtxFile::InsertEntry(std::string_view keyIn, uint32_t recno) {
  std::string key = PadKey(keyIn);
  if (Header().unique) {
    TNtxPath probe;
    if (PathSeek(probe, key, false) && Compare(probe.Entry().key, key) == 0) return;
  }
  TNtxPath path;  // after every key equal to this one
  Descend(path, Header().root, [&](const TNtxPage& p) {
    return CountBefore(p, [&](std::string_view k) { return Compare(k, key) <= 0; });
  });
  const std::vector<TNtxPath::Frame>& frames = path.frames;
  TNtxItem item{0, recno, key};
  for (size_t level = frames.size(); level-- > 0;) {
    // The pages are shared with the cache: the item goes into a copy, made with its room.
    const std::vector<TNtxItem>& was = frames[level].page->items;
    const auto at = was.begin() + frames[level].idx;
    TNtxPage P;
    P.offset = frames[level].page->offset;
    P.items.reserve(was.size() + 1);
    P.items.insert(P.items.end(), was.begin(), at);
    P.items.push_back(std::move(item));
    P.items.insert(P.items.end(), at, was.end());
    if (P.Count() <= Header().maxKeys) {
      pager_.WritePage(std::move(P));
      return;
    }
    if (level > 0 && MoveToSibling(*frames[level - 1].page, frames[level - 1].idx, P)) return;
    // Split: the lower half to a new page, the next key up, the upper half stays in place.
    size_t half = Header().halfPage;
    TNtxPage lower;
    lower.items.assign(P.items.begin(), P.items.begin() + static_cast<long>(half));
    lower.items.push_back(TNtxItem{P.items[half].child, 0, std::string(Header().keySize, '\0')});
    TNtxItem up = P.items[half];
    TNtxPage upper;
    upper.items.assign(P.items.begin() + static_cast<long>(half) + 1, P.items.end());
    if (level == 0) {
      // The root keeps its position: both halves move to new pages.
      uint32_t lowOff = pager_.AppendPage(lower);
      uint32_t highOff = pager_.AppendPage(upper);
      TNtxPage root;
      root.offset = P.offset;
      root.items.push_back(TNtxItem{lowOff, up.recno, up.key});
      root.items.push_back(TNtxItem{highOff, 0, std::string(Header().keySize, '\0')});
      pager_.WritePage(std::move(root));
      return;
    }
    uint32_t lowOff = pager_.AppendPage(lower);
    upper.offset = P.offset;
    pager_.WritePage(std::move(upper));
    item = TNtxItem{lowOff, up.recno, up.key};
  }
}

// P (as changed: one key over the maximum) is child idx of `parentIn`. When a neighbour under the
// same parent has room, keys go over to it through the parent — the parent's key between the two
// moves down into the neighbour and P's key next to it moves up in its place — until both hold
// about as many; the order of the entries is unchanged, the parent keeps its count and no page is
// added. The left-hand neighbour takes them when it has room enough, else the right-hand one.
// False when neither has room (P is split then). The three pages reach the file as one change,
// like a split's.
bool TNtxFile::MoveToSibling(const TNtxPage& parentIn, int idx, TNtxPage& P) {
  const int n = parentIn.Count();
  // Moving a key or two would only bring the next overflow of one of them close: a split then.
  const int least = std::max(1, Header().maxKeys / kSiblingMoveShare);
  auto movesTo = [&](const std::shared_ptr<const TNtxPage>& page) {
    return page->IsLeaf() == P.IsLeaf() ? (P.Count() - page->Count()) / 2 : 0;
  };
  // The left-hand neighbour when it takes enough, else the right-hand one (read only then).
  std::shared_ptr<const TNtxPage> sibling;
  bool toLeft = false;
  int moves = 0;
  if (idx > 0) {
    sibling = pager_.ChildPage(parentIn.offset, parentIn.items[static_cast<size_t>(idx - 1)].child);
    moves = movesTo(sibling);
    toLeft = moves >= least;
  }
  if (!toLeft && idx < n) {
    sibling = pager_.ChildPage(parentIn.offset, parentIn.items[static_cast<size_t>(idx + 1)].child);
    moves = movesTo(sibling);
  }
  if (moves < least) return false;
  TNtxPage S = *sibling;
  TNtxPage parent = parentIn;
  TNtxItem& between = parent.items[static_cast<size_t>(toLeft ? idx - 1 : idx)];
  // Key by key: the key between them goes down into S and the next key of P goes up in its place;
  // done here for all `moves` keys at once.
  const size_t m = static_cast<size_t>(moves);
  std::vector<TNtxItem> down;  // the items S gains, in order
  down.reserve(m);
  if (toLeft) {
    // They end S, before its right-hand child item: the key between them over S's right-hand
    // child, then P's first m - 1 keys over their children. P's m-th child becomes S's right-hand
    // child and P's m-th key goes up.
    down.push_back(TNtxItem{S.items.back().child, between.recno, std::move(between.key)});
    for (size_t k = 0; k + 1 < m; ++k) down.push_back(std::move(P.items[k]));
    S.items.back().child = P.items[m - 1].child;
    between.recno = P.items[m - 1].recno;
    between.key = std::move(P.items[m - 1].key);
    P.items.erase(P.items.begin(), P.items.begin() + static_cast<long>(m));
    S.items.insert(S.items.end() - 1, std::make_move_iterator(down.begin()), std::make_move_iterator(down.end()));
  } else {
    // They begin S: P's last m - 1 keys over their children, then the key between them over P's
    // right-hand child. The key before them goes up and its child becomes P's right-hand child.
    const size_t keys = P.items.size() - 1;  // P.items[keys] is its right-hand child item
    for (size_t k = keys - m + 1; k < keys; ++k) down.push_back(std::move(P.items[k]));
    down.push_back(TNtxItem{P.items[keys].child, between.recno, std::move(between.key)});
    P.items.resize(keys - m + 1);
    TNtxItem& last = P.items.back();
    between.recno = last.recno;
    between.key = std::move(last.key);
    last.recno = 0;
    last.key.assign(Header().keySize, '\0');
    S.items.insert(S.items.begin(), std::make_move_iterator(down.begin()), std::make_move_iterator(down.end()));
  }
  pager_.WritePage(std::move(S));
  pager_.WritePage(std::move(P));
  pager_.WritePage(std::move(parent));
  return true;
}

void TNtxFile::RemoveAt(TNtxPath& path) {
  TNtxPath::Frame& f = path.frames.back();
  size_t i = static_cast<size_t>(f.idx);
  if (f.page->IsLeaf()) {
    TNtxPage& p = MutablePage(f);
    p.items.erase(p.items.begin() + static_cast<long>(i));
    if (p.Count() == 0 && path.frames.size() > 1) {
      UnlinkEmpty(path);
      return;
    }
    pager_.WritePage(p);
    return;
  }
  // An interior entry takes the place of its in-order predecessor, which leaves its leaf.
  TNtxPath pred = path;
  if (PathPrior(pred) && pred.frames.size() > path.frames.size()) {
    TNtxPage& p = MutablePage(f);
    p.items[i].recno = pred.Entry().recno;
    p.items[i].key = pred.Entry().key;
    pager_.WritePage(p);
    pred.frames[path.frames.size() - 1].page = f.page;  // the copy on the predecessor's path
    RemoveAt(pred);
    return;
  }
  // Nothing left under its child: the key goes together with the empty subtree.
  TNtxPage& p = MutablePage(f);
  p.items.erase(p.items.begin() + static_cast<long>(i));
  WriteOrCollapse(path);
}

// The last frame is an interior page that may have lost its last key: it is written, or, when it
// holds only its right-hand child, its parent refers to that child instead (the root keeps its
// place by taking over the child's contents).
void TNtxFile::WriteOrCollapse(TNtxPath& path) {
  const TNtxPage& p = *path.frames.back().page;
  if (p.Count() > 0) {
    pager_.WritePage(p);
    return;
  }
  uint32_t only = p.items[0].child;
  if (path.frames.size() > 1) {
    TNtxPath::Frame& g = path.frames[path.frames.size() - 2];
    TNtxPage& parent = MutablePage(g);
    parent.items[static_cast<size_t>(g.idx)].child = only;
    pager_.WritePage(parent);
    return;
  }
  TNtxPage child = *pager_.ChildPage(p.offset, only);
  child.offset = p.offset;
  pager_.WritePage(child);
}

// The last frame is a page left with no keys (not the root). It is unlinked from its parent: the
// parent's key next to it leaves the parent and is inserted again, so no page stays empty.
void TNtxFile::UnlinkEmpty(TNtxPath& path) {
  for (;;) {
    path.frames.pop_back();
    TNtxPath::Frame& f = path.frames.back();
    int n = f.page->Count();
    if (n == 0) {
      // The parent held nothing else: it is empty as well.
      if (path.frames.size() == 1) {
        TNtxPage& p = MutablePage(f);
        p.items.assign(1, TNtxItem{0, 0, std::string(Header().keySize, '\0')});
        pager_.WritePage(p);
        return;
      }
      continue;
    }
    TNtxPage& p = MutablePage(f);
    size_t j = static_cast<size_t>(f.idx);
    TNtxItem moved;
    if (j < static_cast<size_t>(n)) {
      moved = p.items[j];
      p.items.erase(p.items.begin() + static_cast<long>(j));
    } else {
      // The right-hand child went: the last key's child becomes the right-hand child.
      moved = p.items[static_cast<size_t>(n - 1)];
      p.items.erase(p.items.begin() + n);
    }
    WriteOrCollapse(path);
    InsertEntry(moved.key, moved.recno);
    return;
  }
}

bool TNtxFile::RemoveEntry(std::string_view keyIn, uint32_t recno) {
  std::string key = PadKey(keyIn);
  TNtxPath path;
  if (!PathLocate(path, key, recno)) {
    // An empty date's entry may be in the older form.
    if (!IsEmptyDateKey(key) || !PathLocate(path, OtherEmptyDateKey(key), recno)) return false;
  }
  RemoveAt(path);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Record writes

void TNtxFile::RecordAppended(TDbfTable&, uint32_t recno, const char* record) {
  BeginUpdate();
  if (ForHolds(record, recno)) Insert(KeyOf(record, recno), recno);
}

// The removal of the old entry and the insertion of the new one reach the file as one change.
void TNtxFile::RecordRewritten(TDbfTable& table, uint32_t recno, const char* oldRecord,
                               const char* newRecord) {
  BeginUpdate();
  if (!forExp_.Compiled() && std::memcmp(oldRecord, newRecord, table.RecordLength()) == 0) return;
  std::string oldKey = KeyOf(oldRecord, recno);
  bool oldFor = ForHolds(oldRecord, recno);
  std::string newKey = KeyOf(newRecord, recno);
  bool newFor = ForHolds(newRecord, recno);
  TNtxPager::TChange change(pager_);
  if (oldFor && (oldKey != newKey || !newFor)) RemoveEntry(oldKey, recno);
  if (newFor) {
    TNtxPath probe;
    bool present = PathLocate(probe, newKey, recno) ||
                   // An empty date's entry in the older form is the record's entry too.
                   (IsEmptyDateKey(newKey) && PathLocate(probe, OtherEmptyDateKey(newKey), recno));
    if (!present) InsertEntry(newKey, recno);
  }
  change.Commit();
}

// ---------------------------------------------------------------------------------------------
// TNtxTag

namespace {

// The index read lock for the length of one cursor move.
class TReadLockScope {
 public:
  explicit TReadLockScope(TNtxFile& file) : file_(file) { file_.LockRead(); }
  ~TReadLockScope() { file_.UnlockRead(); }
  TReadLockScope(const TReadLockScope&) = delete;
  TReadLockScope& operator=(const TReadLockScope&) = delete;

 private:
  TNtxFile& file_;
};

}  // namespace

// A path read from the root from now on: the header is looked at first.
void TNtxTag::StartPath() {
  path_.frames.clear();
  file_.pager_.LookAtHeader();
  pathGeneration_ = file_.pager_.Generation();
}

bool TNtxTag::First() {
  TReadLockScope lock(file_);
  StartPath();
  file_.DescendFirst(path_, file_.Header().root);
  return file_.SettleForward(path_);
}

bool TNtxTag::Last() {
  TReadLockScope lock(file_);
  StartPath();
  file_.DescendLast(path_, file_.Header().root);
  return file_.SettleBackward(path_);
}

bool TNtxTag::Refresh(bool& onEntry) {
  onEntry = true;
  file_.pager_.LookAtHeader();
  if (pathGeneration_ == file_.pager_.Generation()) return true;
  pathGeneration_ = file_.pager_.Generation();
  const std::string key = path_.Entry().key;
  const uint32_t recno = path_.Entry().recno;
  if (file_.PathLocate(path_, key, recno)) return true;
  // Gone (its key changed, or it was removed): the first entry after the place where it stood.
  onEntry = false;
  bool on = file_.PathSeek(path_, key, false);
  while (on && file_.Compare(path_.Entry().key, key) == 0 && path_.Entry().recno < recno)
    on = file_.PathNext(path_);
  return on;
}

bool TNtxTag::Next() {
  if (!path_.Valid()) return false;
  TReadLockScope lock(file_);
  bool onEntry = true;
  if (!Refresh(onEntry)) {
    path_.frames.clear();
    return false;
  }
  if (!onEntry) return true;  // already the entry after the one that went
  return file_.PathNext(path_);
}

bool TNtxTag::Prior() {
  if (!path_.Valid()) return false;
  TReadLockScope lock(file_);
  bool onEntry = true;
  if (!Refresh(onEntry)) {
    // Nothing after the place where the entry stood: the last entry comes before it.
    path_.frames.clear();
    file_.DescendLast(path_, file_.Header().root);
    return file_.SettleBackward(path_);
  }
  return file_.PathPrior(path_);
}

bool TNtxTag::Seek(std::string_view key, bool exact) {
  TReadLockScope lock(file_);
  file_.pager_.LookAtHeader();
  pathGeneration_ = file_.pager_.Generation();
  if (!file_.IsEmptyDateKey(key)) return file_.PathSeek(path_, key, !exact);
  // An empty date: the first entry of the form that comes first in this order (spaces sort
  // before "00000000"), else the first of the other form. Always exact: as a prefix, the empty
  // key would match every entry.
  const std::string spaces(kOldEmptyDateKey.size(), ' ');
  const std::string zeros(kOldEmptyDateKey);
  const std::string& first = file_.Header().descending ? zeros : spaces;
  const std::string& second = file_.Header().descending ? spaces : zeros;
  if (file_.PathSeek(path_, first, false) && Matches(first, true)) return true;
  return file_.PathSeek(path_, second, false);
}

bool TNtxTag::Matches(std::string_view key, bool exact) const {
  if (!path_.Valid()) return false;
  if (file_.IsEmptyDateKey(key)) return file_.IsEmptyDateKey(path_.Entry().key);
  return file_.Compare(path_.Entry().key, key, !exact) == 0;
}

bool TNtxTag::Locate(std::string_view key, uint32_t recno) {
  TReadLockScope lock(file_);
  file_.pager_.LookAtHeader();
  pathGeneration_ = file_.pager_.Generation();
  if (file_.PathLocate(path_, file_.PadKey(key), recno)) return true;
  if (file_.IsEmptyDateKey(key)) return file_.PathLocate(path_, file_.OtherEmptyDateKey(key), recno);
  return false;
}

}  // namespace tallimo::dbf
