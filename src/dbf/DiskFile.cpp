// Disk files and byte-range locks.
#include "dbf/DiskFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/Env.h"
#include "dbf/FileNames.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// The process-wide list of open files

namespace {

// A descriptor kept on a replaced file (HoldReplaced) and when it may go.
struct THeldFile {
  int fd = -1;
  std::chrono::steady_clock::time_point until;
};

struct TOpenFiles {
  std::mutex mutex;
  std::set<TDiskFile*> files;
  std::vector<THeldFile> held;  // oldest first
};

TOpenFiles& OpenFiles() {
  static TOpenFiles* list = [] {
    auto* l = new TOpenFiles;  // never destroyed: files may close during static destruction
    std::atexit(CloseAllDiskFiles);
    return l;
  }();
  return *list;
}

// Closes the held descriptors whose time is up (all of them with `all`).
void ReleaseHeldFiles(bool all) {
  std::vector<int> done;
  {
    std::lock_guard<std::mutex> guard(OpenFiles().mutex);
    auto& held = OpenFiles().held;
    auto now = std::chrono::steady_clock::now();
    while (!held.empty() && (all || held.front().until <= now)) {
      done.push_back(held.front().fd);
      held.erase(held.begin());
    }
  }
  for (int fd : done) ::close(fd);
}

}  // namespace

void CloseAllDiskFiles() {
  ReleaseHeldFiles(true);
  std::vector<TDiskFile*> files;
  {
    std::lock_guard<std::mutex> guard(OpenFiles().mutex);
    files.assign(OpenFiles().files.begin(), OpenFiles().files.end());
  }
  for (TDiskFile* f : files) f->Close();
}

void TDiskFile::Register() {
  std::lock_guard<std::mutex> guard(OpenFiles().mutex);
  OpenFiles().files.insert(this);
}

void TDiskFile::Unregister() {
  std::lock_guard<std::mutex> guard(OpenFiles().mutex);
  OpenFiles().files.erase(this);
}

// ---------------------------------------------------------------------------------------------
// Open and close

TDiskFile::~TDiskFile() { Close(); }

void TDiskFile::OpenFd(const std::string& name, int flags, TOpenMode mode) {
  Close();
  ReleaseHeldFiles(false);
  TEnv& env = CurrentEnv();
  bool exclusive = mode == TOpenMode::kReadWriteExclusive || mode == TOpenMode::kReadOnlyExclusive;
  int fd = -1;
  // The name is looked at again once the share mode is granted: a file replaced by rename between
  // the open and the share mode (another program's pack or index build) is left for the file that
  // now has the name. Such a program holds the replaced file exclusively for a while (HoldReplaced),
  // so the share mode is refused there and the name has moved on.
  for (int attempt = 0;; ++attempt) {
    if (int err = env.Open(name, flags, fd)) {
      if (err == ENOENT) ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name, err);
      ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, err);
    }
    int err = env.ShareLock(fd, exclusive);
    bool same = true;
    if ((err == 0 || err == EWOULDBLOCK) && attempt < kLockAttempts) {
      if (int statErr = env.SameFile(fd, name, same)) {
        env.Close(fd);
        ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, statErr);
      }
    }
    if (!same) {
      env.Close(fd);
      continue;  // replaced meanwhile: open what the name stands for now
    }
    if (err) {
      env.Close(fd);
      if (err == EWOULDBLOCK) ThrowDbf(TDbfErrorKind::kSharing, msg::kSharing, {name}, name, err);
      ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, err);
    }
    break;
  }
  fd_ = fd;
  name_ = name;
  mode_ = mode;
  lockCount_ = 0;
  lockRange_ = {};
  lockShared_ = false;
  Register();
}

void TDiskFile::HoldReplaced() {
  if (fd_ < 0) return;
  // Exclusive for others from now on (an exclusive open already is); refused when another
  // program has it open, which then holds the old file anyway.
  if (!Exclusive()) CurrentEnv().ShareLock(fd_, true);
  int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return;  // the hold is a courtesy: the replacement itself is done
  std::vector<int> dropped;
  {
    std::lock_guard<std::mutex> guard(OpenFiles().mutex);
    auto& held = OpenFiles().held;
    held.push_back({copy, std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplacedHoldMs)});
    while (held.size() > kReplacedHeldMax) {
      dropped.push_back(held.front().fd);
      held.erase(held.begin());
    }
  }
  for (int fd : dropped) ::close(fd);
}

void TDiskFile::Open(const std::string& path, TOpenMode mode) {
  std::optional<std::string> found = FindFileCaseless(path);
  if (!found) {
    std::string name = NormalizeSlashes(path);
    ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name);
  }
  bool readOnly = mode == TOpenMode::kReadOnlyShared || mode == TOpenMode::kReadOnlyExclusive;
  OpenFd(*found, readOnly ? O_RDONLY : O_RDWR, mode);
}

void TDiskFile::Create(const std::string& path, bool exclusive) {
  std::string name = NormalizeSlashes(path);
  // Not O_TRUNC: the share mode must be granted before the old content goes.
  OpenFd(name, O_RDWR | O_CREAT,
         exclusive ? TOpenMode::kReadWriteExclusive : TOpenMode::kReadWriteShared);
  if (int err = CurrentEnv().Truncate(fd_, 0)) {
    Close();
    ThrowDbf(TDbfErrorKind::kTruncate, msg::kTruncate, {name}, name, err);
  }
}

bool TDiskFile::CreateNew(const std::string& path) {
  Close();
  ReleaseHeldFiles(false);
  std::string name = NormalizeSlashes(path);
  TEnv& env = CurrentEnv();
  int fd = -1;
  if (int err = env.Open(name, O_RDWR | O_CREAT | O_EXCL, fd)) {
    if (err == EEXIST) return false;
    ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, err);
  }
  if (int err = env.ShareLock(fd, true)) {
    env.Close(fd);
    env.Delete(name);  // made by this call: nobody else knows it
    ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, err);
  }
  fd_ = fd;
  name_ = name;
  mode_ = TOpenMode::kReadWriteExclusive;
  lockCount_ = 0;
  lockRange_ = {};
  lockShared_ = false;
  Register();
  return true;
}

std::string TDiskFile::CreateTemp(const std::string& folder, const std::string& extension) {
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static std::atomic<uint64_t> counter{0};
  uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                  (static_cast<uint64_t>(::getpid()) << 32);
  for (int attempt = 0;; ++attempt) {
    uint64_t v = seed + 7919 * counter.fetch_add(1);
    std::string name = folder + "~";
    for (int i = 0; i < 7; ++i, v /= 36) name += kDigits[v % 36];
    name += extension;
    if (CreateNew(name)) return name;
    if (attempt >= 1000) ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, EEXIST);
  }
}

void TDiskFile::Close() {
  if (fd_ < 0) return;
  TEnv& env = CurrentEnv();
  if (lockCount_ > 0 && !Exclusive()) env.LockRange(fd_, F_UNLCK, lockRange_.offset, lockRange_.length);
  lockCount_ = 0;
  lockRange_ = {};
  lockShared_ = false;
  env.Close(fd_);  // also drops the share mode and any lock left
  fd_ = -1;
  Unregister();
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

size_t TDiskFile::ReadAt(uint64_t offset, void* buffer, size_t n) const {
  size_t done = 0;
  char* p = static_cast<char*>(buffer);
  TEnv& env = CurrentEnv();
  while (done < n) {
    size_t got = 0;
    if (int err = env.Read(fd_, offset + done, p + done, n - done, got))
      ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {name_}, name_, err);
    if (got == 0) break;
    done += got;
  }
  return done;
}

void TDiskFile::WriteAt(uint64_t offset, const void* buffer, size_t n) {
  if (fd_ < 0 || ReadOnly()) ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {name_}, name_, EBADF);
  size_t done = 0;
  const char* p = static_cast<const char*>(buffer);
  TEnv& env = CurrentEnv();
  while (done < n) {
    size_t put = 0;
    if (int err = env.Write(fd_, offset + done, p + done, n - done, put))
      ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {name_}, name_, err);
    if (put == 0) ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {name_}, name_, EIO);
    done += put;
  }
}

uint64_t TDiskFile::Size() const {
  uint64_t size = 0;
  int err = fd_ < 0 ? EBADF : CurrentEnv().Size(fd_, size);
  if (err) ThrowDbf(TDbfErrorKind::kFileSize, msg::kFileSize, {name_}, name_, err);
  return size;
}

void TDiskFile::Flush() {
  int err = fd_ < 0 ? EBADF : CurrentEnv().Sync(fd_);
  if (err) ThrowDbf(TDbfErrorKind::kFlush, msg::kFlush, {name_}, name_, err);
}

void TDiskFile::StartWriteback(uint64_t offset, uint64_t length) {
  if (fd_ >= 0) CurrentEnv().StartWriteback(fd_, offset, length);
}

bool TDiskFile::HasFullAccess() const {
  return Exclusive() || (lockCount_ > 0 && lockRange_ == kWholeFileLockRange);
}

void TDiskFile::Truncate(uint64_t length) {
  if (!HasFullAccess())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"Truncate", name_}, name_);
  TruncateOwnAppend(length);
}

void TDiskFile::TruncateOwnAppend(uint64_t length) {
  int err = fd_ < 0 ? EBADF : CurrentEnv().Truncate(fd_, length);
  if (err) ThrowDbf(TDbfErrorKind::kTruncate, msg::kTruncate, {name_}, name_, err);
}

void TDiskFile::RenameTo(const std::string& newPath) {
  std::string target = NormalizeSlashes(newPath);
  int err = name_.empty() ? ENOENT : CurrentEnv().Rename(name_, target);
  if (err) ThrowDbf(TDbfErrorKind::kRename, msg::kRename, {name_}, name_, err);
  name_ = target;
}

void TDiskFile::Rename(const std::string& from, const std::string& to) {
  std::string source = NormalizeSlashes(from);
  if (int err = CurrentEnv().Rename(source, NormalizeSlashes(to)))
    ThrowDbf(TDbfErrorKind::kRename, msg::kRename, {source}, source, err);
}

void TDiskFile::Delete(const std::string& path) {
  std::string name = NormalizeSlashes(path);
  int err = CurrentEnv().Delete(name);
  if (err && err != ENOENT) ThrowDbf(TDbfErrorKind::kOs, msg::kDelete, {name}, name, err);
}

void TDiskFile::DeleteQuietly(const std::string& path) {
  if (path.empty()) return;
  try {
    Delete(path);
  } catch (...) {
  }
}

void TDiskFile::SyncFolder(const std::string& folder) {
  if (int err = CurrentEnv().SyncFolder(folder))
    ThrowDbf(TDbfErrorKind::kFlush, msg::kFlush, {folder}, folder, err);
}

// ---------------------------------------------------------------------------------------------
// Locks

bool TDiskFile::Lock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return false;
  TLockRange range{offset, length};
  if (lockCount_ > 0) {
    if (range != lockRange_) return false;  // one range per open file
    if (lockShared_ && !Exclusive() && !ReadOnly()) {
      // Held for reading: the system turns the read lock into a write lock, or refuses.
      if (CurrentEnv().LockRange(fd_, F_WRLCK, offset, length) != 0) return false;
      lockShared_ = false;
    }
    ++lockCount_;
    return true;
  }
  if (!Exclusive()) {
    // A read-only descriptor cannot hold a write lock; its read lock still keeps writers out.
    if (CurrentEnv().LockRange(fd_, ReadOnly() ? F_RDLCK : F_WRLCK, offset, length) != 0) return false;
  }
  lockRange_ = range;
  lockCount_ = 1;
  lockShared_ = false;
  return true;
}

bool TDiskFile::LockShared(TLockRange r) {
  if (fd_ < 0) return false;
  if (lockCount_ > 0) {
    if (r != lockRange_) return false;
    ++lockCount_;
    return true;
  }
  if (!Exclusive() && CurrentEnv().LockRange(fd_, F_RDLCK, r.offset, r.length) != 0) return false;
  lockRange_ = r;
  lockCount_ = 1;
  lockShared_ = true;
  return true;
}

bool TDiskFile::LockSharedRetry(TLockRange r) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (LockShared(r)) return true;
    if (attempt + 1 < kLockAttempts) CurrentEnv().SleepMs(kLockRetryMs);
  }
  return false;
}

bool TDiskFile::LockRetry(TLockRange r) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (Lock(r)) return true;
    if (attempt + 1 < kLockAttempts) CurrentEnv().SleepMs(kLockRetryMs);
  }
  return false;
}

void TDiskFile::LockOrThrow(TLockRange r) {
  if (!LockRetry(r)) ThrowDbf(TDbfErrorKind::kCanNotLock, msg::kCanNotLock, {name_}, name_);
}

bool TDiskFile::LockAlso(TLockRange r) {
  if (fd_ < 0) return false;
  if (Exclusive()) return true;
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (CurrentEnv().LockRange(fd_, ReadOnly() ? F_RDLCK : F_WRLCK, r.offset, r.length) == 0) return true;
    if (attempt + 1 < kLockAttempts) CurrentEnv().SleepMs(kLockRetryMs);
  }
  return false;
}

bool TDiskFile::TryLockAlso(TLockRange r) {
  if (fd_ < 0) return false;
  if (Exclusive()) return true;
  return CurrentEnv().LockRange(fd_, ReadOnly() ? F_RDLCK : F_WRLCK, r.offset, r.length) == 0;
}

void TDiskFile::UnlockAlso(TLockRange r) {
  if (fd_ < 0 || Exclusive()) return;
  if (int err = CurrentEnv().LockRange(fd_, F_UNLCK, r.offset, r.length))
    ThrowDbf(TDbfErrorKind::kUnlock, msg::kUnlock, {name_}, name_, err);
}

void TDiskFile::UnlockWithAlso(TLockRange also) {
  if (lockCount_ == 1 && fd_ >= 0 && !Exclusive()) {
    // Nothing else of this file is locked: one call releases the span of both ranges (bytes of
    // the span that this file does not hold are not affected).
    uint64_t from = std::min(also.offset, lockRange_.offset);
    uint64_t to = std::max(also.offset + also.length, lockRange_.offset + lockRange_.length);
    if (CurrentEnv().LockRange(fd_, F_UNLCK, from, to - from) == 0) {
      lockCount_ = 0;
      lockRange_ = {};
      lockShared_ = false;
      return;
    }
  }
  // One at a time; the counted lock is released even when the other one fails.
  try {
    UnlockAlso(also);
  } catch (...) {
    Unlock();
    throw;
  }
  Unlock();
}

void TDiskFile::Unlock() {
  if (lockCount_ == 0) return;
  if (lockCount_ == 1 && !Exclusive() && fd_ >= 0) {
    if (int err = CurrentEnv().LockRange(fd_, F_UNLCK, lockRange_.offset, lockRange_.length))
      ThrowDbf(TDbfErrorKind::kUnlock, msg::kUnlock, {name_}, name_, err);
  }
  if (--lockCount_ == 0) {
    lockRange_ = {};
    lockShared_ = false;
  }
}

}  // namespace tallimo::dbf
