// NTX index files: header and page codec, build by sorting, cursor, update on record writes,
// reindex in place and the consistency check.
#include "dbf/NtxFile.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "dbf/KeySort.h"

namespace tallimo::dbf {

namespace {

uint16_t GetU16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t GetU32(const char* p) {
  return static_cast<uint32_t>(static_cast<uint8_t>(p[0])) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[1])) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24);
}
void PutU16(char* p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>((v >> 8) & 0xFF);
}
void PutU32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string LowerExt(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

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

// Offset of item slot 0 in a page with `maxKeys`.
int SlotBase(int maxKeys) { return 2 * maxKeys + 4; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Header and page arithmetic

TNtxPageLimits NtxPageLimits(int keySize) {
  int e = 1020 / (keySize + 10) - 1;
  TNtxPageLimits l;
  l.halfPage = e / 2;
  l.maxKeys = 2 * l.halfPage;
  return l;
}

void TNtxHeader::Encode(char* page) const {
  std::memset(page, 0, kNtxPageSize);
  PutU16(page + 0, signature);
  PutU16(page + 2, counter);
  PutU32(page + 4, root);
  PutU32(page + 8, freeList);
  PutU16(page + 12, itemSize);
  PutU16(page + 14, keySize);
  PutU16(page + 16, decimals);
  PutU16(page + 18, maxKeys);
  PutU16(page + 20, halfPage);
  std::memcpy(page + kNtxExprOffset, keyExpr.data(),
              std::min<size_t>(keyExpr.size(), kNtxExprSize - 1));
  page[kNtxUniqueOffset] = unique ? 1 : 0;
  PutU16(page + kNtxDescendingOffset, descending ? 1 : 0);
  if (signature == kNtxSignatureFor)
    std::memcpy(page + kNtxForOffset, forExpr.data(),
                std::min<size_t>(forExpr.size(), kNtxPageSize - kNtxForOffset - 1));
}

TNtxHeader TNtxHeader::Decode(const char* page, const std::string& fileName) {
  TNtxHeader h;
  h.signature = GetU16(page + 0);
  h.counter = GetU16(page + 2);
  h.root = GetU32(page + 4);
  h.freeList = GetU32(page + 8);
  h.itemSize = GetU16(page + 12);
  h.keySize = GetU16(page + 14);
  h.decimals = GetU16(page + 16);
  h.maxKeys = GetU16(page + 18);
  h.halfPage = GetU16(page + 20);
  h.keyExpr.assign(page + kNtxExprOffset, strnlen(page + kNtxExprOffset, kNtxExprSize));
  h.unique = page[kNtxUniqueOffset] != 0;
  h.descending = GetU16(page + kNtxDescendingOffset) != 0 || page[kNtxOldDescendingOffset] != 0;
  if (h.signature == kNtxSignatureFor)
    h.forExpr.assign(page + kNtxForOffset,
                     strnlen(page + kNtxForOffset, kNtxPageSize - kNtxForOffset));
  bool ok = (h.signature == kNtxSignature || h.signature == kNtxSignatureFor) && h.keySize >= 1 &&
            h.keySize <= 250 && h.itemSize == h.keySize + 8 && h.maxKeys >= 2 &&
            h.halfPage >= 1 && h.halfPage <= h.maxKeys / 2 && h.root >= kNtxPageSize &&
            SlotBase(h.maxKeys) + (h.maxKeys + 1) * h.itemSize <= static_cast<int>(kNtxPageSize);
  if (!ok) ThrowDbf(TDbfErrorKind::kIndex, msg::kIndexCorrupt, {fileName, "0"}, fileName);
  return h;
}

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
// Build by sorting: a stack of open pages, one per level, each filled up to the threshold e and
// appended to the file in order.

namespace {

class TNtxBuilder {
 public:
  TNtxBuilder(TDiskFile& file, const TNtxHeader& h, uint64_t firstPage, size_t keys)
      : file_(file), h_(h), next_(firstPage) {
    size_t m = h.maxKeys;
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
  char* Slot(TLevel& L, int i) { return L.page.data() + SlotBase(h_.maxKeys) + i * h_.itemSize; }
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
      ThrowDbf(TDbfErrorKind::kIndex, msg::kIndexCorrupt, {file_.FileName(), "0"}, file_.FileName());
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
      PutU16(L.page.data() + 2 + 2 * i, static_cast<uint32_t>(SlotBase(h_.maxKeys) + i * h_.itemSize));
    uint32_t off = static_cast<uint32_t>(next_);
    out_.insert(out_.end(), L.page.begin(), L.page.end());
    next_ += kNtxPageSize;
    if (out_.size() >= 64 * kNtxPageSize) FlushOut();
    return off;
  }
  void FlushOut() {
    if (!out_.empty()) file_.WriteAt(outStart_, out_.data(), out_.size());
    outStart_ = next_;
    out_.clear();
  }

  TDiskFile& file_;
  const TNtxHeader& h_;
  uint64_t next_;
  uint64_t outStart_ = next_;
  int threshold_ = 0;
  std::vector<TLevel> levels_;
  std::vector<char> out_;
};

}  // namespace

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
  if (!keyExp_.Compiled()) ThrowExp(expmsg::kValueRequired, {"key"});
  forExp_.Clear();
  if (!header_.forExpr.empty()) forExp_.Compile(header_.forExpr, image_.get(), true);
}

void TNtxFile::Create(TDbfTable& table, const std::string& fileName, const std::string& keyExpr,
                      const std::string& forExpr, bool unique, bool descending,
                      const TStatusReport& status) {
  std::vector<TDbfIndexHook*> attached = table.Indexes();
  for (TDbfIndexHook* h : attached) table.DetachIndex(h);
  std::string name = ResolveName(table, fileName);
  if (LowerExt(name) != ".ntx") ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name);

  TNtxFile ntx;
  ntx.table_ = &table;
  ntx.file_.Create(name, true);
  ntx.header_.keyExpr = keyExpr;
  ntx.header_.forExpr = forExpr;
  ntx.header_.signature = forExpr.find_first_not_of(' ') == std::string::npos ? kNtxSignature
                                                                               : kNtxSignatureFor;
  if (ntx.header_.signature == kNtxSignature) ntx.header_.forExpr.clear();
  ntx.header_.unique = unique;
  ntx.header_.descending = descending;
  ntx.Compile();
  TExpKeyInfo info = ntx.keyExp_.KeyInfo();
  TKeySort probe(info.size + 1, false, false);  // "Sort key length must be 1-240 bytes, is %d"
  TNtxPageLimits limits = NtxPageLimits(info.size);
  ntx.keyInfo_ = info;
  ntx.header_.keySize = static_cast<uint16_t>(info.size);
  ntx.header_.itemSize = static_cast<uint16_t>(info.size + 8);
  ntx.header_.decimals = static_cast<uint16_t>(info.kind == 'N' ? info.decimals : 0);
  ntx.header_.maxKeys = static_cast<uint16_t>(limits.maxKeys);
  ntx.header_.halfPage = static_cast<uint16_t>(limits.halfPage);
  ntx.header_.counter = 1;
  ntx.header_.root = kNtxPageSize;
  char page[kNtxPageSize] = {};
  ntx.file_.WriteAt(0, page, kNtxPageSize);
  ntx.fileEnd_ = kNtxPageSize;
  ntx.Build(status);
  ntx.Close();
  table.Read(kReadFirst);
}

void TNtxFile::Open(TDbfTable& table, const std::string& fileName) {
  Close();
  std::string name = ResolveName(table, fileName);
  if (LowerExt(name) != ".ntx") ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name);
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
    fileEnd_ = (file_.Size() + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize;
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
  file_.Close();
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
  image_->Set(record, recno);
  std::string out;
  keyExp_.EvaluateKey(keyInfo_, out);
  if (out.size() != header_.keySize) return PadKey(out);
  return out;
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
  TNtxPage p;
  p.offset = offset;
  int n = GetU16(buf);
  if (n > header_.maxKeys) Corrupt(offset);
  p.items.resize(static_cast<size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    int o = GetU16(buf + 2 + 2 * i);
    if (o < 2 || o + header_.itemSize > static_cast<int>(kNtxPageSize)) Corrupt(offset);
    TNtxItem& it = p.items[static_cast<size_t>(i)];
    it.child = GetU32(buf + o);
    it.recno = GetU32(buf + o + 4);
    it.key.assign(buf + o + 8, header_.keySize);
  }
  return p;
}

void TNtxFile::WritePage(const TNtxPage& page) {
  char buf[kNtxPageSize] = {};
  int n = page.Count();
  PutU16(buf, static_cast<uint32_t>(n));
  int base = SlotBase(header_.maxKeys);
  for (int i = 0; i <= header_.maxKeys; ++i)
    PutU16(buf + 2 + 2 * i, static_cast<uint32_t>(base + i * header_.itemSize));
  for (int i = 0; i <= n; ++i) {
    const TNtxItem& it = page.items[static_cast<size_t>(i)];
    char* s = buf + base + i * header_.itemSize;
    PutU32(s, it.child);
    PutU32(s + 4, it.recno);
    std::memcpy(s + 8, it.key.data(), std::min<size_t>(it.key.size(), header_.keySize));
  }
  file_.WriteAt(page.offset, buf, kNtxPageSize);
}

uint32_t TNtxFile::AppendPage(TNtxPage& page) {
  page.offset = static_cast<uint32_t>(fileEnd_);
  fileEnd_ += kNtxPageSize;
  WritePage(page);
  return page.offset;
}

void TNtxFile::WriteHeaderPrefix() {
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
  fileEnd_ = (file_.Size() + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize;
  header_.counter = header_.counter >= kNtxCounterWrap ? 1 : header_.counter + 1;
  WriteHeaderPrefix();
  tag_.path_.frames.clear();
}

// ---------------------------------------------------------------------------------------------
// Build, reindex

void TNtxFile::Build(const TStatusReport& status) {
  TDbfTable& table = *table_;
  uint32_t count = table.RecordCount();
  if (status) status(-1, 1, static_cast<int>(count));
  TKeySort sorter(header_.keySize + 1, header_.unique, header_.descending);
  bool readAhead = table.ReadAhead();
  table.SetReadAhead(true);
  std::string key;
  try {
    for (uint32_t r = 1; r <= count; ++r) {
      table.Read(r);
      const char* rec = table.Record();
      if (ForHolds(rec, r)) {
        image_->Set(rec, r);
        keyExp_.EvaluateKey(keyInfo_, key);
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
  TNtxBuilder builder(file_, header_, fileEnd_, sorter.Count());
  int n = 0;
  sorter.Sort([&](std::string_view key, uint32_t recno) {
    builder.AddKey(key, recno);
    if (status) status(2, ++n, 0);
  });
  header_.root = builder.Finish();
  fileEnd_ = (file_.Size() + kNtxPageSize - 1) / kNtxPageSize * kNtxPageSize;
  char page[kNtxPageSize];
  header_.Encode(page);
  file_.WriteAt(0, page, kNtxPageSize);
  if (status) status(0, 0, 0);
}

void TNtxFile::Reindex(const TStatusReport& status) {
  if (!file_.LockWholeFile())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"Truncate", file_.FileName()},
             file_.FileName());
  try {
    file_.Truncate(2 * kNtxPageSize);
    header_.root = kNtxPageSize;
    header_.counter = 1;
    char page[kNtxPageSize];
    header_.Encode(page);
    file_.WriteAt(0, page, kNtxPageSize);
    TNtxPage root;
    root.offset = kNtxPageSize;
    root.items.resize(1);
    WritePage(root);
  } catch (...) {
    file_.Unlock();
    throw;
  }
  file_.Unlock();
  tag_.path_.frames.clear();
  fileEnd_ = kNtxPageSize;
  Build(status);
}

// ---------------------------------------------------------------------------------------------
// Paths

void TNtxFile::DescendFirst(TNtxPath& path, uint32_t offset) const {
  for (;;) {
    if (path.frames.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    TNtxPage p = ReadPage(offset);
    bool leaf = p.IsLeaf();
    uint32_t child = p.items[0].child;
    path.frames.push_back({std::move(p), 0});
    if (leaf) return;
    offset = child;
  }
}

void TNtxFile::DescendLast(TNtxPath& path, uint32_t offset) const {
  for (;;) {
    if (path.frames.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    TNtxPage p = ReadPage(offset);
    int n = p.Count();
    if (p.IsLeaf()) {
      path.frames.push_back({std::move(p), n - 1});
      return;
    }
    uint32_t child = p.items[static_cast<size_t>(n)].child;
    path.frames.push_back({std::move(p), n});
    offset = child;
  }
}

// The last frame is a leaf whose idx may have run past its keys: climb to the next entry.
bool TNtxFile::SettleForward(TNtxPath& path) const {
  if (path.frames.back().idx < path.frames.back().page.Count()) return true;
  path.frames.pop_back();
  while (!path.frames.empty()) {
    TNtxPath::Frame& f = path.frames.back();
    if (f.idx < f.page.Count()) return true;  // the key after the child we came from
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
  if (top.page.IsLeaf()) {
    ++top.idx;
    return SettleForward(path);
  }
  ++top.idx;
  uint32_t child = top.page.items[static_cast<size_t>(top.idx)].child;
  DescendFirst(path, child);
  return SettleForward(path);
}

bool TNtxFile::PathPrior(TNtxPath& path) const {
  if (!path.Valid()) return false;
  TNtxPath::Frame& top = path.frames.back();
  if (top.page.IsLeaf()) {
    --top.idx;
    return SettleBackward(path);
  }
  uint32_t child = top.page.items[static_cast<size_t>(top.idx)].child;
  DescendLast(path, child);
  return SettleBackward(path);
}

bool TNtxFile::PathSeek(TNtxPath& path, std::string_view key, bool partial) const {
  path.frames.clear();
  uint32_t offset = header_.root;
  for (;;) {
    if (path.frames.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    TNtxPage p = ReadPage(offset);
    int n = p.Count();
    int i = 0;
    while (i < n && Compare(p.items[static_cast<size_t>(i)].key, key, partial) < 0) ++i;
    bool leaf = p.IsLeaf();
    uint32_t child = p.items[static_cast<size_t>(i)].child;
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

void TNtxFile::Insert(std::string_view keyIn, uint32_t recno) {
  std::string key = PadKey(keyIn);
  if (header_.unique) {
    TNtxPath probe;
    if (PathSeek(probe, key, false) && Compare(probe.Entry().key, key) == 0) return;
  }
  std::vector<TNtxPage> pages;
  std::vector<int> idx;
  uint32_t offset = header_.root;
  for (;;) {
    if (pages.size() >= static_cast<size_t>(kNtxMaxLevels)) Corrupt(offset);
    TNtxPage p = ReadPage(offset);
    int n = p.Count();
    int i = 0;
    while (i < n && Compare(p.items[static_cast<size_t>(i)].key, key) <= 0) ++i;
    bool leaf = p.IsLeaf();
    uint32_t child = p.items[static_cast<size_t>(i)].child;
    pages.push_back(std::move(p));
    idx.push_back(i);
    if (leaf) break;
    offset = child;
  }
  TNtxItem item{0, recno, key};
  for (size_t level = pages.size(); level-- > 0;) {
    TNtxPage& P = pages[level];
    P.items.insert(P.items.begin() + idx[level], std::move(item));
    if (P.Count() <= header_.maxKeys) {
      WritePage(P);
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
      WritePage(root);
      return;
    }
    uint32_t lowOff = AppendPage(lower);
    upper.offset = P.offset;
    WritePage(upper);
    item = TNtxItem{lowOff, up.recno, up.key};
  }
}

void TNtxFile::RemoveAt(TNtxPath& path) {
  TNtxPath::Frame& f = path.frames.back();
  size_t i = static_cast<size_t>(f.idx);
  if (f.page.IsLeaf()) {
    f.page.items.erase(f.page.items.begin() + static_cast<long>(i));
    if (f.page.Count() == 0 && path.frames.size() > 1) {
      UnlinkEmpty(path);
      return;
    }
    WritePage(f.page);
    return;
  }
  // An interior entry takes the place of its in-order predecessor, which leaves its leaf.
  TNtxPath pred = path;
  if (PathPrior(pred) && pred.frames.size() > path.frames.size()) {
    f.page.items[i].recno = pred.Entry().recno;
    f.page.items[i].key = pred.Entry().key;
    WritePage(f.page);
    pred.frames[path.frames.size() - 1].page = f.page;  // the copy on the predecessor's path
    RemoveAt(pred);
    return;
  }
  // Nothing left under its child: the key goes together with the empty subtree.
  f.page.items.erase(f.page.items.begin() + static_cast<long>(i));
  WriteOrCollapse(path);
}

// The last frame is an interior page that may have lost its last key: it is written, or, when it
// holds only its right-hand child, its parent refers to that child instead (the root keeps its
// place by taking over the child's contents).
void TNtxFile::WriteOrCollapse(TNtxPath& path) {
  TNtxPage& p = path.frames.back().page;
  if (p.Count() > 0) {
    WritePage(p);
    return;
  }
  uint32_t only = p.items[0].child;
  if (path.frames.size() > 1) {
    TNtxPath::Frame& g = path.frames[path.frames.size() - 2];
    g.page.items[static_cast<size_t>(g.idx)].child = only;
    WritePage(g.page);
    return;
  }
  TNtxPage child = ReadPage(only);
  child.offset = p.offset;
  WritePage(child);
}

// The last frame is a page left with no keys (not the root). It is unlinked from its parent: the
// parent's key next to it leaves the parent and is inserted again, so no page stays empty.
void TNtxFile::UnlinkEmpty(TNtxPath& path) {
  for (;;) {
    path.frames.pop_back();
    TNtxPath::Frame& f = path.frames.back();
    TNtxPage& p = f.page;
    int n = p.Count();
    if (n == 0) {
      // The parent held nothing else: it is empty as well.
      if (path.frames.size() == 1) {
        p.items.assign(1, TNtxItem{0, 0, std::string(header_.keySize, '\0')});
        WritePage(p);
        return;
      }
      continue;
    }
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
    Insert(moved.key, moved.recno);
    return;
  }
}

bool TNtxFile::Remove(std::string_view keyIn, uint32_t recno) {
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

void TNtxFile::RecordRewritten(TDbfTable& table, uint32_t recno, const char* oldRecord,
                               const char* newRecord) {
  BeginUpdate();
  if (!forExp_.Compiled() && std::memcmp(oldRecord, newRecord, table.RecordLength()) == 0) return;
  std::string oldKey = KeyOf(oldRecord, recno);
  bool oldFor = ForHolds(oldRecord, recno);
  std::string newKey = KeyOf(newRecord, recno);
  bool newFor = ForHolds(newRecord, recno);
  if (oldFor && (oldKey != newKey || !newFor)) Remove(oldKey, recno);
  if (!newFor) return;
  TNtxPath probe;
  if (PathLocate(probe, newKey, recno)) return;
  // An empty date's entry in the older form is the record's entry too.
  if (IsEmptyDateKey(newKey) && PathLocate(probe, OtherEmptyDateKey(newKey), recno)) return;
  Insert(newKey, recno);
}

// ---------------------------------------------------------------------------------------------
// Walk and check

size_t TNtxFile::Walk(const std::function<void(uint32_t, std::string_view)>& fn) {
  struct F {
    TNtxPage page;
    int next;
  };
  std::unordered_set<uint32_t> seen;
  std::vector<F> st;
  auto visit = [&](uint32_t off) {
    if (st.size() >= static_cast<size_t>(kNtxMaxLevels) || !seen.insert(off).second) Corrupt(off);
    TNtxPage p = ReadPage(off);
    bool leaf = p.IsLeaf();
    for (const TNtxItem& it : p.items)
      if (!leaf && it.child == 0) Corrupt(off);
    for (int i = 0; i < p.Count(); ++i)
      if (leaf && p.items[static_cast<size_t>(i)].child != 0) Corrupt(off);
    st.push_back({std::move(p), 0});
  };
  size_t count = 0;
  visit(header_.root);
  while (!st.empty()) {
    F& f = st.back();
    int n = f.page.Count();
    if (f.page.IsLeaf()) {
      for (int i = 0; i < n; ++i) {
        const TNtxItem& it = f.page.items[static_cast<size_t>(i)];
        fn(it.recno, it.key);
        ++count;
      }
      st.pop_back();
      continue;
    }
    if (f.next > n) {
      st.pop_back();
      continue;
    }
    if (f.next > 0) {
      const TNtxItem& it = f.page.items[static_cast<size_t>(f.next - 1)];
      fn(it.recno, it.key);
      ++count;
    }
    uint32_t child = f.page.items[static_cast<size_t>(f.next)].child;
    ++f.next;
    visit(child);
  }
  return count;
}

std::string TNtxFile::Check() {
  const std::string name = file_.FileName();
  std::vector<std::pair<uint32_t, std::string>> entries;
  try {
    Walk([&](uint32_t recno, std::string_view key) { entries.emplace_back(recno, std::string(key)); });
  } catch (const EDbfError& e) {
    return e.what();
  }
  for (size_t i = 1; i < entries.size(); ++i) {
    int c = Compare(entries[i - 1].second, entries[i].second);
    if (c > 0 || (c == 0 && header_.unique))
      return "Index " + name + ": entry " + std::to_string(i + 1) + " (record " +
             std::to_string(entries[i].first) + ") is out of key order";
  }
  TDbfTable& table = *table_;
  uint32_t count = table.RecordCount();
  std::vector<uint8_t> seen(static_cast<size_t>(count) + 1, 0);
  std::vector<std::string> keys(static_cast<size_t>(count) + 1);
  std::vector<uint8_t> holds(static_cast<size_t>(count) + 1, 0);
  for (uint32_t r = 1; r <= count; ++r) {
    table.Read(r);
    holds[r] = ForHolds(table.Record(), r) ? 1 : 0;
    if (holds[r]) keys[r] = KeyOf(table.Record(), r);
  }
  auto sameKey = [&](const std::string& entry, const std::string& expected) {
    if (CompareKeys(entry, expected) == 0) return true;
    // An empty date's entry in the older form.
    return IsEmptyDateKey(expected) && IsEmptyDateKey(entry);
  };
  for (const auto& [recno, key] : entries) {
    if (recno == 0 || recno > count)
      return "Index " + name + ": entry for record " + std::to_string(recno) + " beyond the table";
    if (seen[recno]++)
      return "Index " + name + ": record " + std::to_string(recno) + " has more than one entry";
    if (!holds[recno])
      return "Index " + name + ": record " + std::to_string(recno) +
             " has an entry but fails the FOR condition";
    if (!sameKey(key, keys[recno]))
      return "Index " + name + ": entry of record " + std::to_string(recno) +
             " does not match its key";
  }
  if (header_.unique) {
    // Every key value of the table is present once.
    std::vector<std::string> present;
    for (const auto& e : entries) present.push_back(std::string(TrimKey(e.second)));
    std::sort(present.begin(), present.end());
    for (uint32_t r = 1; r <= count; ++r)
      if (holds[r] && !std::binary_search(present.begin(), present.end(),
                                          std::string(TrimKey(keys[r]))))
        return "Index " + name + ": record " + std::to_string(r) + " has no entry";
    return {};
  }
  for (uint32_t r = 1; r <= count; ++r)
    if (holds[r] && !seen[r])
      return "Index " + name + ": record " + std::to_string(r) + " has no entry";
  return {};
}

// ---------------------------------------------------------------------------------------------
// TNtxTag

bool TNtxTag::First() {
  path_.frames.clear();
  file_.DescendFirst(path_, file_.header_.root);
  if (!file_.SettleForward(path_)) return false;
  return true;
}

bool TNtxTag::Last() {
  path_.frames.clear();
  file_.DescendLast(path_, file_.header_.root);
  return file_.SettleBackward(path_);
}

bool TNtxTag::Next() { return file_.PathNext(path_); }
bool TNtxTag::Prior() { return file_.PathPrior(path_); }

bool TNtxTag::Seek(std::string_view key, bool exact) {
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
  if (file_.PathLocate(path_, file_.PadKey(key), recno)) return true;
  if (file_.IsEmptyDateKey(key)) return file_.PathLocate(path_, file_.OtherEmptyDateKey(key), recno);
  return false;
}

}  // namespace tallimo::dbf
