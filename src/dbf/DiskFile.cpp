// Disk files, byte-range locks and the engine's messages.
#include "dbf/DiskFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/TextHelpers.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Messages

std::string DbfMessage(std::string_view tmpl, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto arg = args.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && (tmpl[i + 1] == 's' || tmpl[i + 1] == 'd') &&
        arg != args.end()) {
      out.append(*arg++);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

void ThrowDbf(TDbfErrorKind kind, const char* tmpl, std::initializer_list<std::string_view> args,
              const std::string& file, int sysErrno) {
  std::string text = DbfMessage(tmpl, args);
  switch (kind) {
    case TDbfErrorKind::kEncryption:
      throw EDbfEncryption(kind, text, file, sysErrno);
    case TDbfErrorKind::kIndexNotFound:
      throw EDbfIndexNotFound(kind, text, file, sysErrno);
    case TDbfErrorKind::kExpression:
      throw EDbfExpression(kind, text, file, sysErrno);
    default:
      throw EDbfError(kind, text, file, sysErrno);
  }
}

// ---------------------------------------------------------------------------------------------
// File names

std::string NormalizeSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool HasExtension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
         dot + 1 < path.size();
}

std::optional<std::string> FindFileCaseless(const std::string& rawPath) {
  std::string path = NormalizeSlashes(rawPath);
  if (path.empty()) return std::nullopt;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return path;
  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return std::nullopt;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> matches;
  while (dirent* e = ::readdir(d)) {
    if (core::SameText(e->d_name, name)) matches.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(matches.begin(), matches.end());
  for (const std::string& m : matches) {
    std::string candidate = dir + m;
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Lock protocols

namespace {
constexpr uint64_t kClipBase = 1000000000ULL;
}

TLockRange RecordLockRange(TLockProtocol p, uint32_t recno, bool indexOpen, uint32_t headerLength,
                           uint32_t recordLength) {
  switch (p) {
    case TLockProtocol::ClipLock:
      return {kClipBase + recno, 1};
    case TLockProtocol::DB4Lock:
      return {0xEFFFFFFEULL - recno, 1};
    case TLockProtocol::Default:
    case TLockProtocol::FoxLock:
      break;
  }
  if (indexOpen) return {0x7FFFFFFEULL - recno, 1};
  return {0x40000000ULL + headerLength + (static_cast<uint64_t>(recno) - 1) * recordLength, 1};
}

TLockRange AppendLockRange(TLockProtocol p) {
  switch (p) {
    case TLockProtocol::ClipLock:
      return {kClipBase, 1};
    case TLockProtocol::DB4Lock:
      return {0xEFFFFFFFULL, 1};
    default:
      return {0x7FFFFFFEULL, 1};
  }
}

TLockRange TableLockRange(TLockProtocol p) {
  switch (p) {
    case TLockProtocol::ClipLock:
      return {kClipBase, kClipBase};
    case TLockProtocol::DB4Lock:
      return {0x40000000ULL, 0xB0000000ULL};
    default:
      return {0x40000000ULL, 0x3FFFFFFFULL};
  }
}

TLockRange IndexUpdateLockRange(TLockProtocol p) {
  switch (p) {
    case TLockProtocol::ClipLock:
      return {kClipBase, 1};
    case TLockProtocol::DB4Lock:
      return {0xEFFFFFFEULL, 2};
    default:
      return {0x7FFFFFFDULL, 1};
  }
}

TLockRange MemoWriteLockRange(TLockProtocol p) { return IndexUpdateLockRange(p); }

// ---------------------------------------------------------------------------------------------
// The process-wide list of open files

namespace {

std::atomic<uint64_t> gSystemLockCalls{0};

struct TOpenFiles {
  std::mutex mutex;
  std::set<TDiskFile*> files;
};

TOpenFiles& OpenFiles() {
  static TOpenFiles* list = [] {
    auto* l = new TOpenFiles;  // never destroyed: files may close during static destruction
    std::atexit(CloseAllDiskFiles);
    return l;
  }();
  return *list;
}

}  // namespace

void CloseAllDiskFiles() {
  std::vector<TDiskFile*> files;
  {
    std::lock_guard<std::mutex> guard(OpenFiles().mutex);
    files.assign(OpenFiles().files.begin(), OpenFiles().files.end());
  }
  for (TDiskFile* f : files) f->Close();
}

uint64_t TDiskFile::TEST_SystemLockCalls() { return gSystemLockCalls.load(); }

void TDiskFile::Register() {
  std::lock_guard<std::mutex> guard(OpenFiles().mutex);
  OpenFiles().files.insert(this);
}

void TDiskFile::Unregister() {
  std::lock_guard<std::mutex> guard(OpenFiles().mutex);
  OpenFiles().files.erase(this);
}

// ---------------------------------------------------------------------------------------------
// TDiskFile

TDiskFile::~TDiskFile() { Close(); }

void TDiskFile::OpenFd(const std::string& name, int flags, TOpenMode mode) {
  Close();
  int fd = ::open(name.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name, err);
    ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, err);
  }
  bool exclusive = mode == TOpenMode::ReadWriteExclusive || mode == TOpenMode::ReadOnlyExclusive;
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) ThrowDbf(TDbfErrorKind::kSharing, msg::kSharing, {name}, name, err);
    ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {name}, name, err);
  }
  fd_ = fd;
  name_ = name;
  mode_ = mode;
  lockCount_ = 0;
  lockRange_ = {};
  Register();
}

void TDiskFile::Open(const std::string& path, TOpenMode mode) {
  std::optional<std::string> found = FindFileCaseless(path);
  if (!found) {
    std::string name = NormalizeSlashes(path);
    ThrowDbf(TDbfErrorKind::kFileNotFound, msg::kFileNotFound, {name}, name);
  }
  bool readOnly = mode == TOpenMode::ReadOnlyShared || mode == TOpenMode::ReadOnlyExclusive;
  OpenFd(*found, readOnly ? O_RDONLY : O_RDWR, mode);
}

void TDiskFile::Create(const std::string& path, bool exclusive) {
  std::string name = NormalizeSlashes(path);
  // Not O_TRUNC: the share mode must be granted before the old content goes.
  OpenFd(name, O_RDWR | O_CREAT,
         exclusive ? TOpenMode::ReadWriteExclusive : TOpenMode::ReadWriteShared);
  if (::ftruncate(fd_, 0) != 0) {
    int err = errno;
    Close();
    ThrowDbf(TDbfErrorKind::kTruncate, msg::kTruncate, {name}, name, err);
  }
}

void TDiskFile::Close() {
  if (fd_ < 0) return;
  if (lockCount_ > 0 && !Exclusive()) {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(lockRange_.offset);
    fl.l_len = static_cast<off_t>(lockRange_.length);
    ++gSystemLockCalls;
    ::fcntl(fd_, F_OFD_SETLK, &fl);
  }
  lockCount_ = 0;
  lockRange_ = {};
  ::close(fd_);  // also drops the share mode
  fd_ = -1;
  Unregister();
}

size_t TDiskFile::ReadAt(uint64_t offset, void* buffer, size_t n) const {
  size_t done = 0;
  char* p = static_cast<char*>(buffer);
  while (done < n) {
    ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {name_}, name_, errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

void TDiskFile::WriteAt(uint64_t offset, const void* buffer, size_t n) {
  if (fd_ < 0 || ReadOnly()) ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {name_}, name_, EBADF);
  size_t done = 0;
  const char* p = static_cast<const char*>(buffer);
  while (done < n) {
    ssize_t r = ::pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {name_}, name_, errno);
    }
    if (r == 0) ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {name_}, name_, EIO);
    done += static_cast<size_t>(r);
  }
}

uint64_t TDiskFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0)
    ThrowDbf(TDbfErrorKind::kFileSize, msg::kFileSize, {name_}, name_, errno);
  return static_cast<uint64_t>(st.st_size);
}

void TDiskFile::Flush() {
  if (fd_ < 0 || ::fdatasync(fd_) != 0)
    ThrowDbf(TDbfErrorKind::kFlush, msg::kFlush, {name_}, name_, errno);
}

bool TDiskFile::HasFullAccess() const {
  return Exclusive() || (lockCount_ > 0 && lockRange_ == kWholeFileLockRange);
}

void TDiskFile::Truncate(uint64_t length) {
  if (!HasFullAccess())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"Truncate", name_}, name_);
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0)
    ThrowDbf(TDbfErrorKind::kTruncate, msg::kTruncate, {name_}, name_, errno);
}

void TDiskFile::RenameTo(const std::string& newPath) {
  std::string oldName = name_;
  Close();
  std::string target = NormalizeSlashes(newPath);
  if (oldName.empty() || ::rename(oldName.c_str(), target.c_str()) != 0)
    ThrowDbf(TDbfErrorKind::kRename, msg::kRename, {oldName}, oldName, errno);
  name_ = target;
}

void TDiskFile::Delete(const std::string& path) {
  std::string name = NormalizeSlashes(path);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT)
    ThrowDbf(TDbfErrorKind::kOs, msg::kDelete, {name}, name, errno);
}

bool TDiskFile::Lock(uint64_t offset, uint64_t length) {
  if (fd_ < 0) return false;
  TLockRange range{offset, length};
  if (lockCount_ > 0) {
    if (range == lockRange_) {
      ++lockCount_;
      return true;
    }
    return false;  // one range per open file
  }
  if (!Exclusive()) {
    struct flock fl = {};
    // A read-only descriptor cannot hold a write lock; its read lock still keeps writers out.
    fl.l_type = ReadOnly() ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    ++gSystemLockCalls;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) return false;
  }
  lockRange_ = range;
  lockCount_ = 1;
  return true;
}

bool TDiskFile::LockRetry(TLockRange r) {
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (Lock(r)) return true;
    if (attempt + 1 < kLockAttempts)
      std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
  }
  return false;
}

void TDiskFile::LockOrThrow(TLockRange r) {
  if (!LockRetry(r)) ThrowDbf(TDbfErrorKind::kCanNotLock, msg::kCanNotLock, {name_}, name_);
}

void TDiskFile::Unlock() {
  if (lockCount_ == 0) return;
  if (lockCount_ == 1 && !Exclusive() && fd_ >= 0) {
    struct flock fl = {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(lockRange_.offset);
    fl.l_len = static_cast<off_t>(lockRange_.length);
    ++gSystemLockCalls;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) != 0) {
      int err = errno;
      ThrowDbf(TDbfErrorKind::kUnlock, msg::kUnlock, {name_}, name_, err);
    }
  }
  if (--lockCount_ == 0) lockRange_ = {};
}

}  // namespace tallimo::dbf
