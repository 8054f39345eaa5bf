// DBT memo files.
#include "dbf/DbfMemo.h"

#include <cstring>
#include <exception>
#include <vector>

#include "dbf/Coding.h"
#include "dbf/DbfError.h"
#include "dbf/LockProtocol.h"

namespace tallimo::dbf {

namespace {

// Byte 0 of the memo file (the next-free-block counter): the other programs of the shop take a
// write lock on it around each allocation of blocks.
constexpr TLockRange kMemoHeadLock{0, 1};

// Releases the memo locks on every path out of a write.
struct TMemoLockGuard {
  TDiskFile* file = nullptr;
  bool head = false;
  ~TMemoLockGuard() { Release(false); }
  // Releases both locks; with `report` the first failure is thrown (a lock would stay held).
  void Release(bool report) {
    if (!file) return;
    TDiskFile* f = file;
    file = nullptr;
    std::exception_ptr failure;
    if (head) {
      head = false;
      try {
        f->UnlockAlso(kMemoHeadLock);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    try {
      f->Unlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    if (failure && report) std::rethrow_exception(failure);
  }
};

}  // namespace

void TDbfMemo::CreateFile(const std::string& path, std::string_view baseName) {
  std::vector<uint8_t> bytes(kBlockSize + 1, 0);
  PutU32(bytes.data(), 1);
  size_t n = baseName.size() < kBlockSize - kNameOffset - 1 ? baseName.size() : kBlockSize - kNameOffset - 1;
  std::memcpy(bytes.data() + kNameOffset, baseName.data(), n);
  bytes[kBlockSize] = 0x1A;
  TDiskFile f;
  f.Create(path, true);
  f.WriteAt(0, bytes.data(), bytes.size());
  f.Close();
}

void TDbfMemo::Open(const std::string& path, TOpenMode mode) { file_.Open(path, mode); }

uint32_t TDbfMemo::NextFreeBlock() {
  uint8_t head[4];
  if (file_.ReadAt(0, head, 4) < 4)
    ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {file_.FileName()}, file_.FileName());
  return GetU32(head);
}

uint32_t TDbfMemo::Length(uint32_t block) {
  if (block == 0) return 0;
  uint64_t start = static_cast<uint64_t>(block) * kBlockSize;
  uint64_t size = file_.Size();
  if (start >= size) ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {file_.FileName()}, file_.FileName());
  uint32_t length = 0;
  char chunk[kBlockSize];
  while (length < kMaxMemoLength) {
    size_t want = sizeof chunk;
    size_t got = file_.ReadAt(start + length, chunk, want);
    if (got == 0) break;  // the text runs to the end of the file
    const void* eof = std::memchr(chunk, 0x1A, got);
    if (eof) {
      length += static_cast<uint32_t>(static_cast<const char*>(eof) - chunk);
      break;
    }
    length += static_cast<uint32_t>(got);
    if (got < want) break;
  }
  return length < kMaxMemoLength ? length : kMaxMemoLength;
}

std::string TDbfMemo::Read(uint32_t block) {
  uint32_t length = Length(block);
  std::string text(length, '\0');
  if (length > 0) {
    size_t got = file_.ReadAt(static_cast<uint64_t>(block) * kBlockSize, text.data(), length);
    text.resize(got);
  }
  return text;
}

uint32_t TDbfMemo::Write(uint32_t oldBlock, std::string_view text, TLockProtocol protocol) {
  if (text.empty()) return 0;  // nothing written; the field stores 0
  TMemoLockGuard guard;
  if (!file_.Exclusive()) {
    file_.LockOrThrow(MemoWriteLockRange(protocol));
    guard.file = &file_;
    if (!file_.LockAlso(kMemoHeadLock))
      ThrowDbf(TDbfErrorKind::kCanNotLock, msg::kCanNotLock, {file_.FileName()}, file_.FileName());
    guard.head = true;
  }
  const uint64_t n = text.size();
  const uint64_t needed = (n + 513) / kBlockSize;  // room for the two end bytes
  uint32_t first = 0;
  if (oldBlock != 0) {
    uint64_t oldBlocks = 0;
    try {
      oldBlocks = (static_cast<uint64_t>(Length(oldBlock)) + kBlockSize - 1) / kBlockSize;
    } catch (const EDbfError&) {
      oldBlocks = 0;  // an old block outside the file: the text goes to new blocks
    }
    if (oldBlocks >= needed) first = oldBlock;
  }
  if (first == 0) {
    uint8_t head[4];
    if (file_.ReadAt(0, head, 4) < 4)
      ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {file_.FileName()}, file_.FileName());
    first = GetU32(head);
    if (first == 0) first = 1;  // block 0 is the header
    uint64_t next = first + needed;
    if (next > 0xFFFFFFFFULL)
      ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {file_.FileName()}, file_.FileName());
    PutU32(head, static_cast<uint32_t>(next));
    file_.WriteAt(0, head, 4);
  }
  uint64_t size = (n + kBlockSize - 1) / kBlockSize * kBlockSize;
  if (size - n < 2) size += kBlockSize;
  std::vector<char> buffer(size, '\0');
  std::memcpy(buffer.data(), text.data(), n);
  buffer[n] = 0x1A;
  buffer[n + 1] = 0x1A;
  file_.WriteAt(static_cast<uint64_t>(first) * kBlockSize, buffer.data(), buffer.size());
  guard.Release(true);  // a failure here is reported: a lock would stay held
  return first;
}

}  // namespace tallimo::dbf
