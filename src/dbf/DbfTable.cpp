// The table object: header, descriptors, reading, header writes, typed access, memo access and
// locks. Appends and rewrites with their undo are in DbfTableWrite.cpp.
#include "dbf/DbfTable.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/DbfIndexHook.h"
#include "dbf/DbfMemo.h"
#include "dbf/Env.h"
#include "dbf/FileNames.h"
#include "dbf/PackJournal.h"
#include "dbf/Values.h"

namespace tallimo::dbf {

namespace {

// A name starting with '/' is kept as it is; any other name gets CurrentFolder() put in front by
// plain concatenation, so the stored file name no longer depends on the current folder after the
// open.
std::string MakeAbsolute(std::string name) {
  if (!name.empty() && name[0] == '/') return name;
  return CurrentFolder() + name;
}

}  // namespace

TDbfTable::TDbfTable() = default;

TDbfTable::~TDbfTable() { Close(); }

// ---------------------------------------------------------------------------------------------
// Opening and closing

void TDbfTable::Open(const std::string& fileName, const TDbfOpenOptions& options) {
  // Reopening an object first writes any pending header of the table it held and drops that
  // table's locks, buffers and attached indexes.
  Close();
  std::string name = NormalizeSlashes(fileName);
  while (!name.empty() && name.back() == ' ') name.pop_back();
  while (!name.empty() && name.front() == ' ') name.erase(name.begin());
  // Example: "orders" becomes "orders.DBF", while "orders.dbf" or "orders.old" are left as they
  // are.
  if (!HasExtension(name)) name += ".DBF";
  name = MakeAbsolute(name);
  options_ = options;
  // The journal is finished before the table file is opened, so the file opened is the one the
  // pack switched in.
  RecoverPack(name);  // a pack that was cut short is finished first
  try {
    file_.Open(name, OpenModeOf(options.readOnly, options.exclusive));
  } catch (const EDbfError& e) {
    // A table the program may only read (a read-only folder or file): opened for reading, so that
    // what only reads works; every write is refused with "Error writing to %s".
    const int err = e.SysErrno();
    // The read-only fallback applies only to a shared open for writing that the system refused
    // with EACCES, EROFS or EPERM; read-only or exclusive requests, other kinds of error and other
    // errno values are thrown on unchanged.
    if (options.readOnly || options.exclusive || e.Kind() != TDbfErrorKind::kOs ||
        (err != EACCES && err != EROFS && err != EPERM))
      throw;
    // Setting readOnly here makes later writes fail in RequireWritable, and the memo file, opened
    // with file_.Mode(), is opened for reading too.
    options_.readOnly = true;
    file_.Open(name, OpenModeOf(true, false));
  }
  // When the header or descriptors are rejected, the file is closed and the fields cleared, so
  // IsOpen() is false and the object is left as if never opened.
  try {
    ReadHeaderAndDescriptors();
  } catch (...) {
    file_.Close();
    fields_.clear();
    throw;
  }
}

void TDbfTable::ReadHeaderAndDescriptors() {
  const std::string& name = file_.FileName();
  uint8_t raw[kDbfHeaderSize];
  if (file_.ReadAt(0, raw, kDbfHeaderSize) < kDbfHeaderSize)
    ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {name}, name);
  header_ = TDbfHeader::Decode(raw);
  if (!AcceptedDbfVersion(header_.version))
    ThrowDbf(TDbfErrorKind::kHeaderInvalid, msg::kHeaderInvalid, {name}, name);
  // A password given for a plain table is an error, and a scrambled table throws with or without a
  // password, so only unscrambled tables opened without a password get past these checks.
  bool scrambled = header_.scrambled != 0;
  if (!options_.password.empty() && !scrambled)
    ThrowDbf(TDbfErrorKind::kEncryption, msg::kPasswordForPlain, {name}, name);
  if (scrambled && options_.password.empty())
    ThrowDbf(TDbfErrorKind::kEncryption, msg::kNoPassword, {name}, name);
  if (scrambled)  // scrambled tables are not supported: no password can open them
    ThrowDbf(TDbfErrorKind::kEncryption, msg::kInvalidPassword, {name}, name);

  headerLength_ = header_.headerLength;
  recordLength_ = header_.recordLength;
  // The header length must cover the fixed header plus the terminator byte, and a record must have
  // at least its deletion byte.
  if (headerLength_ < kDbfHeaderSize + 1 || recordLength_ < 1)
    ThrowDbf(TDbfErrorKind::kHeaderInvalid, msg::kHeaderInvalid, {name}, name);

  // Descriptor bytes are what lies between the fixed header and the terminator byte; only whole
  // descriptors are decoded, so a partial one at the end is ignored.
  uint32_t descriptorBytes = headerLength_ - kDbfHeaderSize - 1;
  std::vector<uint8_t> desc(descriptorBytes);
  if (descriptorBytes > 0 && file_.ReadAt(kDbfHeaderSize, desc.data(), descriptorBytes) < descriptorBytes)
    ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {name}, name);

  fields_.clear();
  uint32_t count = descriptorBytes / kDbfDescriptorSize;
  // Byte 0 of each record is the deletion flag, so the first field starts at offset 1. Example:
  // widths 10 and 8 give offsets 1 and 11 and end at 19, so the record length must be at least 19.
  uint64_t offset = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = desc.data() + i * kDbfDescriptorSize;
    if (d[0] == kDbfTerminator) break;  // descriptors end early
    TDbfDescriptor dd = TDbfDescriptor::Decode(d);
    TDbfField f;
    f.name = std::move(dd.name);
    f.type = dd.type;
    f.width = dd.width;
    f.decimals = dd.decimals;
    f.offset = static_cast<uint32_t>(offset);
    f.number = static_cast<int>(fields_.size()) + 1;
    offset += f.width;
    fields_.push_back(std::move(f));
  }
  // Every field must lie inside the record, or reads would leave the record buffer.
  if (fields_.empty() || offset > recordLength_)
    ThrowDbf(TDbfErrorKind::kHeaderInvalid, msg::kHeaderInvalid, {name}, name);

  // The extra byte past the record is the end mark that Blank sets; changed_ is indexed by the
  // 1-based field number, so slot 0 stays unused.
  record_.assign(recordLength_ + 1, ' ');
  changed_.assign(fields_.size() + 1, false);
  // The count in use comes from the file length, not from the header's count, so records appended
  // by a writer that never updated the header are still seen.
  ComputeCountFromLength();
  // The stamp read now is what ReReadHeader compares against to notice another program's header
  // write.
  lastStamp_ = header_.stamp;
  recno_ = 0;
  state_ = TDbfState::Bof;
  headerDirty_ = false;
  changedByOther_ = false;
  tableLocked_ = false;
  Blank();
}

// Example: header length 97, record length 20 and file size 158 give (158 - 97) / 20 = 3, so a
// partial last record or the end mark is not counted. A file no longer than the header counts 0,
// and counts beyond 32 bits are clamped to 0xFFFFFFFF.
void TDbfTable::ComputeCountFromLength() {
  uint64_t size = file_.Size();
  lastLength_ = size;
  uint64_t n = size > headerLength_ ? (size - headerLength_) / recordLength_ : 0;
  recordCount_ = n > 0xFFFFFFFFULL ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

void TDbfTable::Close() {
  // A closed object returns at once, so the destructor and repeated Close calls do nothing
  // further.
  if (!file_.IsOpen()) return;
  try {
    FinishPendingUndo();  // a failed write whose undo could not be done before
  } catch (...) {
  }
  try {
    // UnlockTable writes its own held-back header. A header still dirty is then re-read first
    // (shared mode only) so that fields other writers set are kept, and written with this object's
    // count.
    if (tableLocked_) UnlockTable();
    if (headerDirty_ && !file_.ReadOnly()) {
      ReReadHeader();
      WriteHeader();
    }
  } catch (...) {
    // Closing never throws; the count is taken from the file length on the next open.
  }
  if (memo_) memo_->Close();
  memo_.reset();
  file_.Close();
  // Attached indexes are only forgotten here; their owners close them.
  indexes_.clear();
  fields_.clear();
  record_.clear();
  aheadBuf_.clear();
  aheadCount_ = 0;
  aheadFirst_ = 0;
  readAhead_ = false;
  headerDirty_ = false;
  tableLocked_ = false;
}

std::string TDbfTable::BaseName() const {
  return FileNameOf(StemOf(file_.FileName()));
}

bool TDbfTable::HasMemoFields() const {
  for (const TDbfField& f : fields_)
    if (f.IsMemo()) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Fields

const TDbfField& TDbfTable::Field(int n) const {
  if (n < 1 || n > FieldCount())
    ThrowDbf(TDbfErrorKind::kNoFieldName, msg::kNoFieldName,
             {FileName() + "->" + std::to_string(n)}, FileName());
  return fields_[static_cast<size_t>(n - 1)];
}

// Trailing spaces are trimmed and the comparison is ASCII case-insensitive, in field order.
// Example: "name " matches a field "NAME"; no match gives 0.
int TDbfTable::FieldNumber(std::string_view name) const {
  name = core::TrimRightSpaces(name);
  for (const TDbfField& f : fields_) {
    if (f.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) same = AsciiUpperChar(f.name[i]) == AsciiUpperChar(name[i]);
    if (same) return f.number;
  }
  return 0;
}

const TDbfField& TDbfTable::FieldByName(std::string_view name) const {
  int n = FieldNumber(name);
  if (n == 0)
    ThrowDbf(TDbfErrorKind::kNoFieldName, msg::kNoFieldName,
             {FileName() + "->" + std::string(core::TrimRightSpaces(name))}, FileName());
  return fields_[static_cast<size_t>(n - 1)];
}

// ---------------------------------------------------------------------------------------------
// Reading

void TDbfTable::ReadRecordAt(uint32_t n, char* dest) {
  // Example: header length 97, record length 20 and n = 3 put the record at byte 97 + 2 * 20 =
  // 137.
  uint64_t pos = headerLength_ + static_cast<uint64_t>(n - 1) * recordLength_;
  if (readAhead_) {
    // The buffer is refilled from n whenever n lies outside the records it holds. Example:
    // capacity 1638, count 10 and n = 4 ask for 7 records; a short read keeps only the whole
    // records got, and none at all is a read error.
    if (aheadCount_ == 0 || n < aheadFirst_ || n >= aheadFirst_ + aheadCount_) {
      uint32_t capacity = static_cast<uint32_t>(aheadBuf_.size() / recordLength_);
      uint32_t want = std::min<uint32_t>(capacity, recordCount_ - n + 1);
      size_t got = file_.ReadAt(pos, aheadBuf_.data(), static_cast<size_t>(want) * recordLength_);
      aheadFirst_ = n;
      aheadCount_ = static_cast<uint32_t>(got / recordLength_);
      if (aheadCount_ == 0) ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {FileName()}, FileName());
    }
    std::memcpy(dest, aheadBuf_.data() + static_cast<size_t>(n - aheadFirst_) * recordLength_, recordLength_);
    return;
  }
  if (file_.ReadAt(pos, dest, recordLength_) < recordLength_)
    ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {FileName()}, FileName());
}

// Steps from start in the given direction, skipping records whose first byte is not a space unless
// useDeleted is set. Falling below 1 gives Bof with RecNo 0; passing the count, after a header
// re-read in shared mode to see other programs' appends, gives Eof with RecNo count + 1.
TDbfState TDbfTable::StepTo(int64_t start, int direction) {
  int64_t n = start;
  for (;;) {
    if (n < 1) {
      recno_ = 0;
      state_ = TDbfState::Bof;
      Blank();
      return state_;
    }
    if (n > recordCount_) {
      if (!file_.Exclusive()) ReReadHeader();
      if (n > recordCount_) {
        recno_ = recordCount_ + 1;
        state_ = TDbfState::Eof;
        Blank();
        return state_;
      }
    }
    ReadRecordAt(static_cast<uint32_t>(n), record_.data());
    recno_ = static_cast<uint32_t>(n);
    state_ = TDbfState::Browse;
    ClearChanged();
    if (options_.useDeleted || record_[0] == ' ') return state_;
    n += direction;
  }
}

TDbfState TDbfTable::Read(int64_t n) {
  if (!file_.IsOpen()) ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {FileName()}, FileName());
  switch (n) {
    case kReadNext:
      // Stepping on from Eof or back from Bof leaves the position as it is, with no re-read.
      if (state_ == TDbfState::Eof) return state_;
      return StepTo(static_cast<int64_t>(recno_) + 1, 1);
    case kReadPrior:
      if (state_ == TDbfState::Bof) return state_;
      return StepTo(static_cast<int64_t>(recno_) - 1, -1);
    case kReadFirst:
      return StepTo(1, 1);
    case kReadLast:
      // The header is re-read first in shared mode so that the last record includes appends by
      // other programs.
      if (!file_.Exclusive()) ReReadHeader();
      return StepTo(recordCount_, -1);
    case kReadCurrent:
      // kReadCurrent reads again only when positioned on a record; at Bof or Eof the state is
      // returned unchanged.
      if (state_ != TDbfState::Browse) return state_;
      n = recno_;
      break;
    default:
      break;
  }
  // Negative values other than the five special ones, and 0, are rejected here; for example -6
  // throws the record-number error.
  if (n <= 0)
    ThrowDbf(TDbfErrorKind::kRecordNumber, msg::kRecordNumber, {std::to_string(n), FileName()}, FileName());
  if (n > recordCount_ && !file_.Exclusive()) ReReadHeader();
  // One past the count, after the re-read, is Eof without an error; anything further is thrown.
  if (n == static_cast<int64_t>(recordCount_) + 1) {
    recno_ = recordCount_ + 1;
    state_ = TDbfState::Eof;
    Blank();
    return state_;
  }
  if (n > recordCount_)
    ThrowDbf(TDbfErrorKind::kRecordNumber, msg::kRecordNumber, {std::to_string(n), FileName()}, FileName());
  ReadRecordAt(static_cast<uint32_t>(n), record_.data());
  recno_ = static_cast<uint32_t>(n);
  state_ = TDbfState::Browse;
  ClearChanged();
  return state_;
}

// The buffer holds whole records, at least one. Example: record length 20 gives 1638 records in
// 32760 bytes, while a 40000-byte record gives one. Resetting aheadCount_ drops cached records, so
// the next read goes to the file.
void TDbfTable::SetReadAhead(bool on) {
  readAhead_ = on && file_.IsOpen();
  aheadCount_ = 0;
  aheadFirst_ = 0;
  if (readAhead_) {
    uint32_t records = std::max<uint32_t>(1, kReadAheadBytes / recordLength_);
    aheadBuf_.assign(static_cast<size_t>(records) * recordLength_, 0);
  } else {
    aheadBuf_.clear();
  }
}

// ---------------------------------------------------------------------------------------------
// The record buffer

void TDbfTable::Blank() {
  // An object with no record buffer, closed or never opened, has nothing to blank.
  if (record_.empty()) return;
  std::fill(record_.begin(), record_.end() - 1, ' ');
  record_.back() = static_cast<char>(kDbfEndOfFile);
  for (const TDbfField& f : fields_)
    if (f.IsNumeric()) f.PutNumber(record_.data(), 0);
  ClearChanged();
}

// Out-of-range numbers give false instead of throwing.
bool TDbfTable::FieldChanged(int n) const {
  return n >= 1 && static_cast<size_t>(n) < changed_.size() && changed_[static_cast<size_t>(n)];
}

void TDbfTable::ClearChanged() { std::fill(changed_.begin(), changed_.end(), false); }

// ---------------------------------------------------------------------------------------------
// Header

void TDbfTable::ReReadHeader(bool lengthToo) {
  // An exclusive open has no other writer, so there is nothing to re-read. changedByOther_ is only
  // ever set here; a new open clears it.
  if (!file_.IsOpen() || file_.Exclusive()) return;
  uint8_t raw[kDbfHeaderSize];
  if (file_.ReadAt(0, raw, kDbfHeaderSize) < kDbfHeaderSize)
    ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {FileName()}, FileName());
  TDbfHeader fresh = TDbfHeader::Decode(raw);
  uint32_t oldCount = recordCount_;
  if (lengthToo) ComputeCountFromLength();
  if (recordCount_ != oldCount || fresh.stamp != lastStamp_) changedByOther_ = true;
  lastStamp_ = fresh.stamp;
  // Keep the lengths this object works with; take the rest as another writer left it.
  fresh.headerLength = header_.headerLength;
  fresh.recordLength = header_.recordLength;
  header_ = fresh;
}

void TDbfTable::TakeCountFromFile() {
  RequireWritable();
  if (!file_.Exclusive())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"TakeCountFromFile", FileName()}, FileName());
  ComputeCountFromLength();
  // Cached read-ahead records are dropped so that records written straight to the file are read
  // fresh; headerDirty_ is set so WriteHeader does not skip the write.
  aheadCount_ = 0;
  headerDirty_ = true;
  WriteHeader();
}

void TDbfTable::WriteHeader() {
  // While the table lock is held the write is put off; UnlockTable clears the lock flag first and
  // then calls here.
  if (!file_.IsOpen() || file_.ReadOnly() || !headerDirty_ || tableLocked_) return;
  const TLocalTime now = CurrentEnv().LocalTime();
  header_.year = static_cast<uint8_t>(now.year % 100);
  header_.month = static_cast<uint8_t>(now.month);
  header_.day = static_cast<uint8_t>(now.day);
  header_.recordCount = recordCount_;
  // Example: 13:05:07.250 packs to ((13 * 64 + 5) * 64 + 7) * 1024 + 250 = 54861050.
  uint32_t stamp = static_cast<uint32_t>(((now.hour * 64 + now.minute) * 64 + now.second) * 1024 + now.millisecond);
  header_.stamp = stamp;
  header_.userId = options_.userId;
  header_.tableFlags &= 0x07;
  uint8_t raw[kDbfHeaderSize];
  header_.Encode(raw);
  file_.WriteAt(0, raw, kDbfHeaderSize);
  // Keeping the stamp just written stops ReReadHeader from taking this object's own write for
  // another program's change.
  lastStamp_ = stamp;
  headerDirty_ = false;
}

// ---------------------------------------------------------------------------------------------
// Typed access

void TDbfTable::PutRaw(int n, std::string_view text) {
  // Field throws on a bad number before changed_ is indexed.
  Field(n).PutRaw(record_.data(), text);
  changed_[static_cast<size_t>(n)] = true;
}

std::string TDbfTable::GetString(int n) const {
  const TDbfField& f = Field(n);
  if (f.type == 'C') return FromOem(core::TrimRightSpaces(f.Raw(record_.data())));
  return f.AsText(record_.data());
}

void TDbfTable::PutString(int n, std::string_view ansiText) {
  const TDbfField& f = Field(n);
  // A memo field's text is written to the memo file at once through PutMemo.
  if (f.type == 'M') {
    PutMemo(n, ansiText);
    return;
  }
  bool stored = true;
  if (f.type == 'C')
    f.PutRaw(record_.data(), ToOem(ansiText));
  else if (f.IsNumeric())
    stored = f.PutNumberText(record_.data(), ansiText);  // too wide: the field keeps its content
  else
    f.PutText(record_.data(), ansiText);
  // A number too wide for its field leaves the field and its changed flag untouched.
  if (stored) changed_[static_cast<size_t>(n)] = true;
}

double TDbfTable::GetNumber(int n) const { return Field(n).GetNumber(record_.data()); }

bool TDbfTable::PutNumber(int n, double v) {
  const TDbfField& f = Field(n);
  if (!f.IsNumeric()) ThrowDbf(TDbfErrorKind::kIncorrectType, msg::kIncorrectType, {f.name});
  bool ok = f.PutNumber(record_.data(), v);
  if (ok) changed_[static_cast<size_t>(n)] = true;
  return ok;
}

TJulianDay TDbfTable::GetDate(int n) const { return Field(n).GetDate(record_.data()); }

void TDbfTable::PutDate(int n, TJulianDay jd) {
  const TDbfField& f = Field(n);
  if (f.type != 'D') ThrowDbf(TDbfErrorKind::kIncorrectType, msg::kIncorrectType, {f.name});
  f.PutDate(record_.data(), jd);
  changed_[static_cast<size_t>(n)] = true;
}

bool TDbfTable::GetLogical(int n) const { return Field(n).GetLogical(record_.data()); }

void TDbfTable::PutLogical(int n, bool v) {
  Field(n).PutLogical(record_.data(), v);
  changed_[static_cast<size_t>(n)] = true;
}

std::string TDbfTable::AsText(int n) {
  const TDbfField& f = Field(n);
  if (f.type == 'C') return FromOem(core::TrimRightSpaces(f.Raw(record_.data())));
  if (f.type == 'M') return GetMemo(n);
  return f.AsText(record_.data());
}

// ---------------------------------------------------------------------------------------------
// Memo

std::string TDbfTable::MemoFileName() const {
  return StemOf(file_.FileName()) + ".dbt";
}

void TDbfTable::HoldReplacedFiles() {
  file_.HoldReplaced();
  if (memo_ && memo_->IsOpen()) memo_->File().HoldReplaced();
}

TDbfMemo& TDbfTable::Memo() {
  // The memo file is opened with the table's open mode, so a table that fell back to reading opens
  // its memo read-only; memo_ is set only after Open succeeds, so a failed open is tried again on
  // the next call.
  if (!memo_) {
    auto memo = std::make_unique<TDbfMemo>();
    memo->Open(MemoFileName(), file_.Mode());
    memo_ = std::move(memo);
  }
  return *memo_;
}

std::string TDbfTable::GetMemoRaw(int n) {
  const TDbfField& f = Field(n);
  if (!f.IsMemo()) ThrowDbf(TDbfErrorKind::kIncorrectType, msg::kIncorrectType, {f.name});
  uint32_t block = f.MemoBlock(record_.data());
  // Block 0 means no memo, answered without opening the memo file.
  if (block == 0) return {};
  return Memo().Read(block);
}

uint32_t TDbfTable::MemoSize(int n) {
  const TDbfField& f = Field(n);
  if (!f.IsMemo()) ThrowDbf(TDbfErrorKind::kIncorrectType, msg::kIncorrectType, {f.name});
  uint32_t block = f.MemoBlock(record_.data());
  return block == 0 ? 0 : Memo().Length(block);
}

std::string TDbfTable::GetMemo(int n) { return FromOem(GetMemoRaw(n)); }

void TDbfTable::PutMemoRaw(int n, std::string_view bytes) {
  RequireWritable();
  const TDbfField& f = Field(n);
  if (!f.IsMemo()) ThrowDbf(TDbfErrorKind::kIncorrectType, msg::kIncorrectType, {f.name});
  uint32_t old = f.MemoBlock(record_.data());
  // Storing empty text in a field with no block leaves the memo file untouched; otherwise the old
  // block is handed to Memo().Write, and the block number it returns is stored in the field.
  if (bytes.empty() && old == 0) {
    f.PutNumber(record_.data(), 0);
  } else {
    uint32_t block = Memo().Write(old, bytes, options_.lockProtocol);
    f.PutNumber(record_.data(), block);
  }
  changed_[static_cast<size_t>(n)] = true;
}

void TDbfTable::PutMemo(int n, std::string_view ansiText) { PutMemoRaw(n, ToOem(ansiText)); }

std::string TDbfTable::ToOem(std::string_view ansi) const {
  return options_.translate ? AnsiToOem(ansi, options_.codePage) : std::string(ansi);
}

std::string TDbfTable::FromOem(std::string_view oem) const {
  return options_.translate ? OemToAnsi(oem, options_.codePage) : std::string(oem);
}

// ---------------------------------------------------------------------------------------------
// Locks

bool TDbfTable::LockRecord(uint32_t recno) {
  // Record lock ranges depend on the protocol, the record number, whether indexes are attached and
  // the header and record lengths.
  if (tableLocked_) return true;  // the table lock covers every record
  return file_.Lock(RecordLockRange(options_.lockProtocol, recno, !indexes_.empty(), headerLength_,
                                    recordLength_));
}

void TDbfTable::UnlockRecord() {
  if (tableLocked_) return;
  file_.Unlock();
}

bool TDbfTable::LockTable() {
  if (tableLocked_) return true;
  if (!file_.Lock(TableLockRange(options_.lockProtocol))) return false;
  tableLocked_ = true;
  bool dirty = headerDirty_;
  // The header is re-read on grant so that the count includes what others appended before this
  // lock.
  ReReadHeader();
  headerDirty_ = dirty;
  return true;
}

void TDbfTable::UnlockTable() {
  if (!tableLocked_) return;
  // The flag is cleared before WriteHeader, which skips while it is set; the lock is released even
  // when that write throws, and the error is then thrown on.
  tableLocked_ = false;
  try {
    WriteHeader();  // put off while the lock was held; written before others may append
  } catch (...) {
    file_.Unlock();
    throw;
  }
  file_.Unlock();
}

bool TDbfTable::LockWholeFile() { return file_.LockWholeFile(); }

void TDbfTable::UnlockWholeFile() { file_.Unlock(); }

void TDbfTable::AttachIndex(TDbfIndexHook* index) {
  // Null pointers and indexes already attached are ignored; the table does not own them.
  if (index && std::find(indexes_.begin(), indexes_.end(), index) == indexes_.end())
    indexes_.push_back(index);
}

void TDbfTable::DetachIndex(TDbfIndexHook* index) {
  // Every entry equal to the pointer is removed; one not attached is a no-op.
  indexes_.erase(std::remove(indexes_.begin(), indexes_.end(), index), indexes_.end());
}

}  // namespace tallimo::dbf
