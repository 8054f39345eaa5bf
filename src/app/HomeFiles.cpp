// The files of a home folder; see HomeFiles.h.
#include "app/HomeFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>


namespace tallimo::app {

namespace fs = std::filesystem;

// Closing the descriptor releases the flock, so the lock lasts as long as this object.
THomeLock::~THomeLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Any descriptor from an earlier call is closed first, so a second call replaces the first lock.
// The flock is taken on the folder itself, tried without blocking every 10 ms until waitMs has
// passed: with the default 200 that is about twenty tries before kRunning.
THomeLock::TResult THomeLock::Acquire(const std::string& home, int waitMs) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "cannot open " + home + ": " + std::strerror(errno);
    return TResult::kFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return TResult::kOwned;
    // EWOULDBLOCK means another process holds the lock; any other errno is a real failure, not a
    // running server.
    if (errno != EWOULDBLOCK) {
      error_ = "cannot lock " + home + ": " + std::strerror(errno);
      return TResult::kFailed;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::close(fd_);
  // The lock was not taken, so fd_ goes back to -1 and the destructor has nothing to close.
  fd_ = -1;
  return TResult::kRunning;
}

bool LockHomeForTask(THomeLock& lock, const std::string& home, const std::string& whenRunning) {
  switch (lock.Acquire(home)) {
    case THomeLock::TResult::kOwned:
      return true;
    case THomeLock::TResult::kRunning:
      std::cerr << "tallimo: " << whenRunning << std::endl;
      return false;
    case THomeLock::TResult::kFailed:
      break;
  }
  std::cerr << "tallimo: " << lock.Error() << std::endl;
  return false;
}

// One pread from offset 0; a read error (got of -1) gives an empty string, as an unopenable file
// does.
std::string ReadFileHead(const std::string& path, size_t n) {
  std::string bytes(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  const ssize_t got = ::pread(fd, bytes.data(), n, 0);
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

std::string AbsolutePath(const std::string& path) {
  std::error_code ec;
  // An empty path stands for the current folder; if absolute() fails, the path as given is only
  // normalized.
  fs::path p = fs::absolute(path.empty() ? fs::path(".") : fs::path(path), ec);
  if (ec) p = path;
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool GiveToOwnerOf(const std::string& path, const std::string& folder, std::string& error) {
  // Without root the process cannot change owners, so there is nothing to do and this counts as
  // success.
  if (::geteuid() != 0) return true;
  struct stat owner {}, st {};
  if (::stat(folder.c_str(), &owner) != 0) {
    error = "cannot read the owner of " + folder + ": " + std::strerror(errno);
    return false;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    error = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  // Only a root-owned path in a folder owned by someone else changes hands. A file root made in a
  // folder of user 1000 goes to 1000, while a file already owned by 1000 is left alone.
  if (owner.st_uid == 0 || st.st_uid != 0) return true;
  // lchown changes a symbolic link itself, not what it points to.
  if (::lchown(path.c_str(), owner.st_uid, owner.st_gid) != 0) {
    error = "cannot give " + path + " to the owner of " + folder + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot flush the folder " + folder + ": " + why);
  }
  ::close(fd);
}

// The text goes into path + ".new", truncated first. Partial writes are continued and EINTR
// retried, and a write of 0 stops the loop as a failure. After fsync the file is renamed over
// path, so the old content is replaced only by fully flushed new content. On any failure the
// temporary file is removed.
void WriteFileDurably(const std::string& path, const std::string& text, mode_t mode) {
  const std::string part = path + ".new";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  const std::string why = std::strerror(errno);
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    throw std::runtime_error("cannot write " + path + ": " + why);
  }
  // Syncing the parent folder makes the rename itself reach the disk.
  SyncFolder(fs::path(path).parent_path().string());
}

std::string StampText(std::time_t t) {
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  // 19 characters plus the terminator fit in the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string StampName(std::time_t t) {
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  // The first 8 characters are the date, which the schedule uses to find a day's backup.
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

TLastBackup ReadLastBackup(const std::string& home) {
  TLastBackup last;
  std::ifstream in(home + "/" + kLastBackupName);
  long long t = 0;
  // A missing file, unreadable text or a time of 0 or less leaves time 0 and the folder empty.
  if (in >> t && t > 0) {
    last.time = static_cast<std::time_t>(t);
    // The separating whitespace is skipped, and the rest of the line is the folder, inner spaces
    // included.
    std::getline(in >> std::ws, last.folder);
  }
  return last;
}

void WriteLastBackup(const std::string& home, const TLastBackup& last) {
  // The seconds first (for programs), then the folder; the readable time is the file's own.
  const std::string path = home + "/" + kLastBackupName;
  // Time 42 and folder /b give the text "42 /b\n".
  WriteFileDurably(path, std::to_string(static_cast<long long>(last.time)) + " " + last.folder + "\n", 0644);
  std::string ignored;  // run as root: the server (the home's owner) writes it next time
  // A failure to change the owner is ignored here.
  GiveToOwnerOf(path, home, ignored);
}

}  // namespace tallimo::app
