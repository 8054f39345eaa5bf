// NTX index files: open and close, keys, cursor paths, insert and remove on record writes.
#include "dbf/NtxFile.h"

#include <algorithm>
#include <cstring>

#include "dbf/Coding.h"
#include "dbf/Env.h"

namespace tallimo::dbf {

namespace {

std::string BaseNameUpper(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.find_last_of('.');
  if (dot != std::string::npos) base.resize(dot);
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
  std::string name = NormalizeSlashes(fileName);
  if (name.find('/') == std::string::npos) {
    std::string folder = table.FileName();
    size_t slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash + 1);
    name = folder + name;
  }
  if (!HasExtension(name)) name += ".ndx";
  return name;
}

void TNtxFile::Compile() {
  image_ = std::make_unique<TRecordImage>(*table_);
  image_->Set(table_->Record(), table_->RecNo());
  keyExp_.Compile(header_.keyExpr, image_.get(), true);
  if (!keyExp_.Compiled()) ThrowExp(msg::kValueRequired, {"key"});
  forExp_.Clear();
  if (!header_.forExpr.empty()) forExp_.Compile(header_.forExpr, image_.get(), true);
}

void TNtxFile::Open(TDbfTable& table, const std::string& fileName) {
  Close();
  std::string name = ResolveName(table, fileName);
  if (LowerExtension(name) != ".ntx") ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name);
  const TDbfOpenOptions& o = table.Options();
  file_.Open(name, OpenModeOf(o.readOnly, o.exclusive));
  try {
    char page[kNtxPageSize];
    if (file_.ReadAt(0, page, kNtxPageSize) < kNtxPageSize) Corrupt(0);
    header_ = TNtxHeader::Decode(page, file_.FileName());
    table_ = &table;
    Compile();
    keyInfo_ = keyExp_.KeyInfo();
    keyInfo_.size = header_.keySize;
    keyInfo_.decimals = header_.decimals;
    uint64_t size = file_.Size();
    fileEnd_ = (size + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize;
    endKnown_ = true;
    cacheOn_ = o.indexPageCache;
    cache_.Clear();
    NoteLook();
    tag_.name_ = BaseNameUpper(file_.FileName());
    tag_.path_.frames.clear();
    table.AttachIndex(this);
    attached_ = true;
  } catch (...) {
    table_ = nullptr;
    file_.Close();
    throw;
  }
}

void TNtxFile::Close() {
  if (changing_) {
    try {
      RollbackChange();  // a failed change whose undo could not be done before
    } catch (...) {
    }
  }
  changing_ = false;
  undoPages_.clear();
  if (table_ && attached_) {
    try {
      table_->DetachIndex(this);
    } catch (...) {
    }
  }
  attached_ = false;
  table_ = nullptr;
  tag_.path_.frames.clear();
  cache_.Clear();
  keyExp_.Clear();
  forExp_.Clear();
  image_.reset();
  file_.Close();
}

void TNtxFile::RenameTo(const std::string& path) {
  file_.RenameTo(path);
  tag_.name_ = BaseNameUpper(file_.FileName());
}

void TNtxFile::Corrupt(uint64_t offset) const {
  ThrowDbf(TDbfErrorKind::kIndex, msg::kIndexCorrupt, {file_.FileName(), std::to_string(offset)},
           file_.FileName());
}

// ---------------------------------------------------------------------------------------------
// Keys

std::string TNtxFile::PadKey(std::string_view key) const {
  std::string k(key.substr(0, std::min<size_t>(key.size(), header_.keySize)));
  k.resize(header_.keySize, ' ');
  return k;
}

std::string TNtxFile::KeyOf(const char* record, uint32_t recno) {
  std::string out;
  EvaluateKey(record, recno, out);
  if (out.size() != header_.keySize) return PadKey(out);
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
  return header_.descending ? -c : c;
}

// ---------------------------------------------------------------------------------------------
// Pages

TNtxPage TNtxFile::ReadPage(uint32_t offset) const {
  if (offset < kNtxPageSize) Corrupt(offset);
  char buf[kNtxPageSize];
  if (file_.ReadAt(offset, buf, kNtxPageSize) < kNtxPageSize) Corrupt(offset);
  return TNtxPage::Decode(buf, offset, header_, file_.FileName());
}

std::shared_ptr<const TNtxPage> TNtxFile::Page(uint32_t offset) const {
  if (pending_.open) {
    auto changed = pending_.pages.find(offset);
    if (changed != pending_.pages.end()) return changed->second;
  }
  if (cacheOn_) {
    if (const TNtxPageCache::TEntry* kept = cache_.Find(offset)) return kept->page;
  }
  if (offset < kNtxPageSize) Corrupt(offset);
  char buf[kNtxPageSize];
  if (file_.ReadAt(offset, buf, kNtxPageSize) < kNtxPageSize) Corrupt(offset);
  auto page = std::make_shared<const TNtxPage>(TNtxPage::Decode(buf, offset, header_, file_.FileName()));
  if (MayKeep()) cache_.Put(page, buf);
  return page;
}

// Pages read now cannot be in the middle of another program's change when the index lock is held
// or nobody else has the file open.
bool TNtxFile::MayKeep() const { return cacheOn_ && (file_.Exclusive() || file_.LockCount() > 0); }

void TNtxFile::NoteLook() {
  seenCounter_ = header_.counter;
  seenRoot_ = header_.root;
  lastLookMs_ = CurrentEnv().NowMs();
}

void TNtxFile::LookAtHeader() {
  if (file_.Exclusive()) return;  // only this object writes the file
  ReReadHeaderPrefix();
  if (header_.counter != seenCounter_ || header_.root != seenRoot_ ||
      CurrentEnv().NowMs() - lastLookMs_ > kNtxCacheTrustMs)
    cache_.Clear();
  NoteLook();
}

TNtxPage& TNtxFile::MutablePage(TNtxPath::Frame& frame) {
  auto copy = std::make_shared<TNtxPage>(*frame.page);
  TNtxPage& page = *copy;
  frame.page = std::move(copy);
  return page;
}

std::shared_ptr<const TNtxPage> TNtxFile::ChildPage(uint32_t from, uint32_t offset) const {
  if (pending_.open && from != 0) pending_.reachedFrom[offset] = from;
  return Page(offset);
}

void TNtxFile::WritePage(TNtxPage page) {
  if (pending_.open) {
    uint32_t offset = page.offset;
    pending_.pages[offset] = std::make_shared<const TNtxPage>(std::move(page));
    return;
  }
  WritePageNow(page);
}

void TNtxFile::WritePageNow(const TNtxPage& page) {
  SaveForUndo(page.offset);
  char buf[kNtxPageSize];
  page.Encode(header_, buf);
  cache_.Erase(page.offset);
  file_.WriteAt(page.offset, buf, kNtxPageSize);
  if (!cacheOn_) return;
  // The page kept must be what a read of the bytes gives: it is when every key has the key size.
  bool asWritten = std::all_of(page.items.begin(), page.items.end(),
                               [&](const TNtxItem& item) { return item.key.size() == header_.keySize; });
  cache_.Put(std::make_shared<const TNtxPage>(
                 asWritten ? page : TNtxPage::Decode(buf, page.offset, header_, file_.FileName())),
             buf);
}

// New pages, ascending: each run of pages that follow each other goes in one write.
void TNtxFile::WriteNewPages(std::vector<TNtxPage>& pages) {
  std::sort(pages.begin(), pages.end(), [](const TNtxPage& a, const TNtxPage& b) { return a.offset < b.offset; });
  std::vector<char> run;
  for (size_t i = 0; i < pages.size(); ++i) {
    size_t first = i;
    while (i + 1 < pages.size() && pages[i + 1].offset == pages[i].offset + kNtxPageSize) ++i;
    run.assign((i - first + 1) * kNtxPageSize, '\0');
    for (size_t k = first; k <= i; ++k) pages[k].Encode(header_, run.data() + (k - first) * kNtxPageSize);
    for (size_t k = first; k <= i; ++k) cache_.Erase(pages[k].offset);
    file_.WriteAt(pages[first].offset, run.data(), run.size());
    if (!cacheOn_) continue;
    for (size_t k = first; k <= i; ++k) {
      const char* bytes = run.data() + (k - first) * kNtxPageSize;
      cache_.Put(std::make_shared<const TNtxPage>(TNtxPage::Decode(bytes, pages[k].offset, header_, file_.FileName())),
                 bytes);
    }
  }
}

uint32_t TNtxFile::NewPageOffset() {
  if (!endKnown_) TakeFileEnd();
  uint32_t offset = static_cast<uint32_t>(fileEnd_);
  fileEnd_ += kNtxPageSize;
  return offset;
}

uint32_t TNtxFile::AppendPage(TNtxPage& page) {
  page.offset = NewPageOffset();
  if (pending_.open) pending_.fresh.insert(page.offset);
  WritePage(page);
  return page.offset;
}

// ---------------------------------------------------------------------------------------------
// The change of pages: collected, then written new pages first and one page in place last.

class TNtxFile::TPageChange {
 public:
  explicit TPageChange(TNtxFile& f) : f_(f), owner_(f.BeginPages()) {}
  ~TPageChange() {
    if (owner_) f_.DropPages();
  }
  TPageChange(const TPageChange&) = delete;
  TPageChange& operator=(const TPageChange&) = delete;
  void Commit() {
    if (!owner_) return;
    owner_ = false;
    f_.CommitPages();
  }

 private:
  TNtxFile& f_;
  bool owner_;
};

bool TNtxFile::BeginPages() {
  if (pending_.open) return false;
  pending_ = TPending{};
  pending_.open = true;
  return true;
}

void TNtxFile::DropPages() {
  if (!pending_.fresh.empty()) endKnown_ = false;  // the end is taken from the file again
  pending_ = TPending{};
}

TNtxFile::TParent TNtxFile::ParentAfterChange(uint32_t offset,
                                              const std::unordered_map<uint32_t, std::vector<uint32_t>>& refs,
                                              uint32_t& parent) const {
  if (offset == header_.root) {
    parent = 0;
    return TParent::kFound;
  }
  // A changed page that refers to it (the changed pages are the tree as it will be).
  auto r = refs.find(offset);
  if (r != refs.end()) {
    parent = r->second.front();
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

void TNtxFile::CommitPages() {
  struct TClear {
    TNtxFile& f;
    ~TClear() { f.pending_ = TPending{}; }
  } clear{*this};
  TPending& t = pending_;
  if (t.pages.empty()) return;
  std::unordered_map<uint32_t, std::vector<uint32_t>> refs;  // child -> changed pages referring to it
  for (const auto& [offset, page] : t.pages)
    if (!page->IsLeaf())
      for (const TNtxItem& item : page->items) refs[item.child].push_back(offset);
  // The way up from every changed page that was in the file before, root last.
  std::vector<std::vector<uint32_t>> ways;
  bool unsure = false;
  for (const auto& [offset, page] : t.pages) {
    if (t.fresh.count(offset)) continue;
    std::vector<uint32_t> way{offset};
    TParent found = TParent::kFound;
    for (;;) {
      uint32_t parent = 0;
      found = ParentAfterChange(way.back(), refs, parent);
      if (found != TParent::kFound || parent == 0) break;
      if (way.size() > 2 * static_cast<size_t>(kNtxMaxLevels)) {
        found = TParent::kUnknown;  // a cycle: nothing to be sure of
        break;
      }
      way.push_back(parent);
    }
    if (found == TParent::kFound) ways.push_back(std::move(way));  // a page no longer in the tree is not written
    if (found == TParent::kUnknown) unsure = true;
  }
  if (unsure) {
    // A page whose place in the tree the change did not see: every page is written as it is,
    // the new ones first, so that nothing is lost (the one-write switch is given up).
    std::vector<TNtxPage> fresh;
    for (uint32_t offset : t.fresh)
      if (auto at = t.pages.find(offset); at != t.pages.end()) fresh.push_back(*at->second);
    WriteNewPages(fresh);
    for (const auto& [offset, page] : t.pages)
      if (!t.fresh.count(offset)) WritePageNow(*page);
    return;
  }
  if (ways.empty()) {
    if (!t.fresh.empty()) endKnown_ = false;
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
  std::unordered_map<uint32_t, uint32_t> moved;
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
  for (uint32_t offset : t.fresh) {
    auto at = t.pages.find(offset);
    if (at != t.pages.end()) fresh.push_back(*at->second);
  }
  TNtxPage top = *Page(anchor);
  const TNtxPage original = top;  // its references to the pages' old places
  // Once the switch is made, the moved pages can go back to their old places (nothing refers to
  // those any more) and a second write of the anchor switch to them, so that the file does not
  // keep a second copy of each (the usual split: its upper half). Not when a page appended by the
  // change refers to a moved page: that page would have to change in place.
  bool back = !moved.empty();
  uint32_t firstMoved = UINT32_MAX;
  for (const auto& [from, to] : moved) firstMoved = std::min(firstMoved, to);
  for (uint32_t offset : t.fresh) {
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
  WritePageNow(top);  // the switch
  if (!back) {
    for (const auto& [from, to] : moved) cache_.Erase(from);
    return;
  }
  for (const auto& [from, to] : moved) {
    auto at = t.pages.find(from);
    if (at != t.pages.end()) WritePageNow(*at->second);  // unchanged ones are still there
  }
  WritePageNow(original);  // the switch back
  for (const auto& [from, to] : moved) cache_.Erase(to);
  // The copies were the last pages appended, under the update lock: nobody else wrote after them.
  try {
    file_.TruncateOwnAppend(firstMoved);
    fileEnd_ = firstMoved;
  } catch (const EDbfError&) {
    endKnown_ = false;  // they stay as unreachable pages, which the format allows
  }
}

// The end of the file is taken again, under the update lock, before the first page a change
// appends: pages other programs appended are kept.
void TNtxFile::TakeFileEnd() {
  uint64_t size = file_.Size();
  fileEnd_ = (size + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize;
  endKnown_ = true;
  if (changing_ && undoStarted_) {
    undoSize_ = size;
    undoEnd_ = fileEnd_;
    undoSizeKnown_ = true;
  }
}

void TNtxFile::WriteHeaderPrefix() {
  // The first 8 bytes of the header page: signature, counter, root.
  char buf[8];
  PutU16(buf, header_.signature);
  PutU16(buf + 2, header_.counter);
  PutU32(buf + 4, header_.root);
  file_.WriteAt(0, buf, sizeof buf);
}

void TNtxFile::ReReadHeaderPrefix() {
  char buf[8];
  if (file_.ReadAt(0, buf, sizeof buf) < sizeof buf) Corrupt(0);
  header_.counter = GetU16(buf + 2);
  header_.root = GetU32(buf + 4);
  if (header_.root < kNtxPageSize) Corrupt(0);
}

void TNtxFile::BeginUpdate() {
  // Under the update lock: another program may have written since we last looked.
  ReReadHeaderPrefix();
  if (header_.counter != seenCounter_ || header_.root != seenRoot_ ||
      (!file_.Exclusive() && CurrentEnv().NowMs() - lastLookMs_ > kNtxCacheTrustMs))
    cache_.Clear();
  endKnown_ = false;
  if (changing_ && !undoStarted_) {
    // Every page in the file now is below the end that TakeFileEnd will find.
    undoStarted_ = true;
    undoSizeKnown_ = false;
    undoEnd_ = UINT64_MAX;
  }
  header_.counter = header_.counter >= kNtxCounterWrap ? 1 : header_.counter + 1;
  WriteHeaderPrefix();
  NoteLook();
  tag_.path_.frames.clear();
}

// ---------------------------------------------------------------------------------------------
// Undo of a failed change: the first image of every page overwritten in place. Pages appended
// during the change lie past undoEnd_ and are cut off again. The counter keeps its new value (it
// only tells readers to look again); the root never moves.

void TNtxFile::BeginChange() {
  changing_ = true;
  undoStarted_ = false;
  undoPages_.clear();
}

void TNtxFile::CommitChange() {
  changing_ = false;
  undoPages_.clear();
}

void TNtxFile::SaveForUndo(uint32_t offset) {
  if (!changing_ || !undoStarted_ || offset >= undoEnd_) return;
  for (const auto& saved : undoPages_)
    if (saved.first == offset) return;
  std::string bytes;
  if (const TNtxPageCache::TEntry* kept = cache_.Find(offset)) {
    bytes = kept->bytes;  // what the file holds: the change began with a look at the counter
  } else {
    bytes.assign(kNtxPageSize, '\0');
    bytes.resize(file_.ReadAt(offset, bytes.data(), kNtxPageSize));
  }
  undoPages_.emplace_back(offset, std::move(bytes));
}

void TNtxFile::RollbackChange() {
  if (!changing_) return;
  DropPages();
  tag_.path_.frames.clear();
  cache_.Clear();
  if (undoStarted_) {
    for (const auto& [offset, bytes] : undoPages_) file_.WriteAt(offset, bytes.data(), bytes.size());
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
  undoPages_.clear();
}

// ---------------------------------------------------------------------------------------------
// Paths

void TNtxFile::DescendFirst(TNtxPath& path, uint32_t offset) const {
  for (;;) {
    if (path.frames.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    std::shared_ptr<const TNtxPage> p =
        ChildPage(path.frames.empty() ? 0 : path.frames.back().page->offset, offset);
    bool leaf = p->IsLeaf();
    uint32_t child = p->items[0].child;
    path.frames.push_back({std::move(p), 0});
    if (leaf) return;
    offset = child;
  }
}

void TNtxFile::DescendLast(TNtxPath& path, uint32_t offset) const {
  for (;;) {
    if (path.frames.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    std::shared_ptr<const TNtxPage> p =
        ChildPage(path.frames.empty() ? 0 : path.frames.back().page->offset, offset);
    int n = p->Count();
    if (p->IsLeaf()) {
      path.frames.push_back({std::move(p), n - 1});
      return;
    }
    uint32_t child = p->items[static_cast<size_t>(n)].child;
    path.frames.push_back({std::move(p), n});
    offset = child;
  }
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
  uint32_t offset = header_.root;
  for (;;) {
    if (path.frames.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    std::shared_ptr<const TNtxPage> p =
        ChildPage(path.frames.empty() ? 0 : path.frames.back().page->offset, offset);
    int i = CountBefore(*p, [&](std::string_view k) { return Compare(k, key, partial) < 0; });
    bool leaf = p->IsLeaf();
    uint32_t child = p->items[static_cast<size_t>(i)].child;
    path.frames.push_back({std::move(p), i});
    if (leaf) break;
    offset = child;
  }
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

void TNtxFile::Insert(std::string_view key, uint32_t recno) {
  TPageChange change(*this);
  InsertEntry(key, recno);
  change.Commit();
}

bool TNtxFile::Remove(std::string_view key, uint32_t recno) {
  TPageChange change(*this);
  bool removed = RemoveEntry(key, recno);
  change.Commit();
  return removed;
}

void TNtxFile::InsertEntry(std::string_view keyIn, uint32_t recno) {
  std::string key = PadKey(keyIn);
  if (header_.unique) {
    TNtxPath probe;
    if (PathSeek(probe, key, false) && Compare(probe.Entry().key, key) == 0) return;
  }
  std::vector<std::shared_ptr<const TNtxPage>> pages;
  std::vector<int> idx;
  uint32_t offset = header_.root;
  for (;;) {
    if (pages.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    std::shared_ptr<const TNtxPage> p = ChildPage(pages.empty() ? 0 : pages.back()->offset, offset);
    int i = CountBefore(*p, [&](std::string_view k) { return Compare(k, key) <= 0; });
    bool leaf = p->IsLeaf();
    uint32_t child = p->items[static_cast<size_t>(i)].child;
    pages.push_back(std::move(p));
    idx.push_back(i);
    if (leaf) break;
    offset = child;
  }
  TNtxItem item{0, recno, key};
  for (size_t level = pages.size(); level-- > 0;) {
    TNtxPage P = *pages[level];  // the pages are shared with the cache: change a copy
    P.items.insert(P.items.begin() + idx[level], std::move(item));
    if (P.Count() <= header_.maxKeys) {
      WritePage(std::move(P));
      return;
    }
    // Split: the lower half to a new page, the next key up, the upper half stays in place.
    size_t half = header_.halfPage;
    TNtxPage lower;
    lower.items.assign(P.items.begin(), P.items.begin() + static_cast<long>(half));
    lower.items.push_back(TNtxItem{P.items[half].child, 0, std::string(header_.keySize, '\0')});
    TNtxItem up = P.items[half];
    TNtxPage upper;
    upper.items.assign(P.items.begin() + static_cast<long>(half) + 1, P.items.end());
    if (level == 0) {
      // The root keeps its position: both halves move to new pages.
      uint32_t lowOff = AppendPage(lower);
      uint32_t highOff = AppendPage(upper);
      TNtxPage root;
      root.offset = P.offset;
      root.items.push_back(TNtxItem{lowOff, up.recno, up.key});
      root.items.push_back(TNtxItem{highOff, 0, std::string(header_.keySize, '\0')});
      WritePage(std::move(root));
      return;
    }
    uint32_t lowOff = AppendPage(lower);
    upper.offset = P.offset;
    WritePage(std::move(upper));
    item = TNtxItem{lowOff, up.recno, up.key};
  }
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
    WritePage(p);
    return;
  }
  // An interior entry takes the place of its in-order predecessor, which leaves its leaf.
  TNtxPath pred = path;
  if (PathPrior(pred) && pred.frames.size() > path.frames.size()) {
    TNtxPage& p = MutablePage(f);
    p.items[i].recno = pred.Entry().recno;
    p.items[i].key = pred.Entry().key;
    WritePage(p);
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
    WritePage(p);
    return;
  }
  uint32_t only = p.items[0].child;
  if (path.frames.size() > 1) {
    TNtxPath::Frame& g = path.frames[path.frames.size() - 2];
    TNtxPage& parent = MutablePage(g);
    parent.items[static_cast<size_t>(g.idx)].child = only;
    WritePage(parent);
    return;
  }
  TNtxPage child = *ChildPage(p.offset, only);
  child.offset = p.offset;
  WritePage(child);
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
        p.items.assign(1, TNtxItem{0, 0, std::string(header_.keySize, '\0')});
        WritePage(p);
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
  TPageChange change(*this);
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

bool TNtxTag::First() {
  path_.frames.clear();
  file_.LookAtHeader();
  file_.DescendFirst(path_, file_.header_.root);
  if (!file_.SettleForward(path_)) return false;
  return true;
}

bool TNtxTag::Last() {
  path_.frames.clear();
  file_.LookAtHeader();
  file_.DescendLast(path_, file_.header_.root);
  return file_.SettleBackward(path_);
}

bool TNtxTag::Next() { return file_.PathNext(path_); }
bool TNtxTag::Prior() { return file_.PathPrior(path_); }

bool TNtxTag::Seek(std::string_view key, bool exact) {
  file_.LookAtHeader();
  if (!file_.IsEmptyDateKey(key)) return file_.PathSeek(path_, key, !exact);
  // An empty date: the first entry of the form that comes first in this order (spaces sort
  // before "00000000"), else the first of the other form. Always exact: as a prefix, the empty
  // key would match every entry.
  const std::string spaces(kOldEmptyDateKey.size(), ' ');
  const std::string zeros(kOldEmptyDateKey);
  const std::string& first = file_.header_.descending ? zeros : spaces;
  const std::string& second = file_.header_.descending ? spaces : zeros;
  if (file_.PathSeek(path_, first, false) && Matches(first, true)) return true;
  return file_.PathSeek(path_, second, false);
}

bool TNtxTag::Matches(std::string_view key, bool exact) const {
  if (!path_.Valid()) return false;
  if (file_.IsEmptyDateKey(key)) return file_.IsEmptyDateKey(path_.Entry().key);
  return file_.Compare(path_.Entry().key, key, !exact) == 0;
}

bool TNtxTag::Locate(std::string_view key, uint32_t recno) {
  file_.LookAtHeader();
  if (file_.PathLocate(path_, file_.PadKey(key), recno)) return true;
  if (file_.IsEmptyDateKey(key)) return file_.PathLocate(path_, file_.OtherEmptyDateKey(key), recno);
  return false;
}

}  // namespace tallimo::dbf
