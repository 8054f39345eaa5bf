// The single-instance guard; see InstanceGuard.h.
#include "app/InstanceGuard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tallimo::app {

namespace {

// Tries the exclusive lock without waiting: kOwned, kRunning (held elsewhere) or kFailed (errno).
TInstanceGuard::TResult TryLock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return TInstanceGuard::TResult::kOwned;
  return errno == EWOULDBLOCK ? TInstanceGuard::TResult::kRunning : TInstanceGuard::TResult::kFailed;
}

}  // namespace

TInstanceGuard::~TInstanceGuard() { Release(); }

void TInstanceGuard::Release() {
  if (runtimeFd_ >= 0) ::close(runtimeFd_);
  if (homeFd_ >= 0) ::close(homeFd_);
  runtimeFd_ = homeFd_ = -1;
}

std::string TInstanceGuard::RuntimeDir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

TInstanceGuard::TResult TInstanceGuard::Acquire(const std::string& runtimeDir,
                                                const std::string& homeDir, int waitMs) {
  Release();
  error_.clear();
  const std::string lockPath = runtimeDir + "/" + kInstanceLockName;
  runtimeFd_ = ::open(lockPath.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (runtimeFd_ < 0) {
    error_ = "cannot open " + lockPath + ": " + std::strerror(errno);
    Release();
    return TResult::kFailed;
  }
  // The home folder is locked through a descriptor of the folder itself: no file is added to it.
  homeFd_ = ::open(homeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (homeFd_ < 0) {
    error_ = "cannot open " + homeDir + ": " + std::strerror(errno);
    Release();
    return TResult::kFailed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool haveRuntime = false;
  bool haveHome = false;
  // One of the two locks, unless it is had already; false (error_ set) when the try fails.
  const auto take = [this](int fd, const std::string& path, bool& have) {
    if (have) return true;
    const TResult r = TryLock(fd);
    if (r == TResult::kFailed) {
      error_ = "cannot lock " + path + ": " + std::strerror(errno);
      return false;
    }
    have = r == TResult::kOwned;
    return true;
  };
  for (;;) {
    if (!take(runtimeFd_, lockPath, haveRuntime) || !take(homeFd_, homeDir, haveHome)) {
      Release();
      return TResult::kFailed;
    }
    if (haveRuntime && haveHome) return TResult::kOwned;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Release();
  return TResult::kRunning;
}

}  // namespace tallimo::app
