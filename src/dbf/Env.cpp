// The system environment.
#include "dbf/Env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <thread>

namespace tallimo::dbf {

namespace {

class TSystemEnv : public TEnv {
 public:
  int Open(const std::string& path, int flags, int& fd) override {
    // O_CLOEXEC keeps the descriptor out of programs started by exec. The 0666 mode only matters
    // when the flags create the file, and the process umask still narrows it. On failure fd is
    // left untouched and the errno is returned.
    int r = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (r < 0) return errno;
    fd = r;
    return 0;
  }
  void Close(int fd) override { ::close(fd); }
  int ShareLock(int fd, bool exclusive) override {
    // LOCK_NB makes a refused share mode return EWOULDBLOCK at once instead of waiting for the
    // other open to close.
    return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 ? 0 : errno;
  }
  int Read(int fd, uint64_t offset, void* buffer, size_t n, size_t& got) override {
    // A call cut short by a signal (EINTR) is simply repeated. A short count is handed back as it
    // is, so the caller decides whether to read again.
    for (;;) {
      ssize_t r = ::pread(fd, buffer, n, static_cast<off_t>(offset));
      if (r >= 0) {
        got = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  // Like Read, this retries only on EINTR. A partial write is reported through put, not as an
  // error.
  int Write(int fd, uint64_t offset, const void* buffer, size_t n, size_t& put) override {
    for (;;) {
      ssize_t r = ::pwrite(fd, buffer, n, static_cast<off_t>(offset));
      if (r >= 0) {
        put = static_cast<size_t>(r);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }
  int Size(int fd, uint64_t& size) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    size = static_cast<uint64_t>(st.st_size);
    return 0;
  }
  // fdatasync flushes the data and the length but may skip metadata such as times, which the
  // engine does not need durable.
  int Sync(int fd) override { return ::fdatasync(fd) == 0 ? 0 : errno; }
  int StartWriteback(int fd, uint64_t offset, uint64_t length) override {
    // With SYNC_FILE_RANGE_WRITE alone the call starts writeback and returns without waiting. A
    // length of 0 reaches to the end of the file.
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) == 0
               ? 0
               : errno;
  }
  int Truncate(int fd, uint64_t length) override {
    return ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
  }
  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  }
  int Delete(const std::string& path) override { return ::unlink(path.c_str()) == 0 ? 0 : errno; }
  int SyncFolder(const std::string& folder) override {
    // An empty folder name means the current folder. Calling fsync on the opened folder is what
    // makes renames and new or removed entries in it durable.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = ::fsync(fd) == 0 ? 0 : errno;
    ::close(fd);
    return err;
  }
  int LockRange(int fd, int type, uint64_t offset, uint64_t length) override {
    // The struct is zeroed because F_OFD_SETLK requires l_pid to be 0.
    struct flock fl = {};
    fl.l_type = static_cast<short>(type);
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    // F_OFD_SETLK never waits: a conflicting lock returns EAGAIN or EACCES at once. Any retrying
    // is left to the callers.
    return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
  }
  int Stat(const std::string& path, TEnvFileType& type) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return errno;
    type = S_ISREG(st.st_mode) ? TEnvFileType::kFile
                               : S_ISDIR(st.st_mode) ? TEnvFileType::kFolder : TEnvFileType::kOther;
    return 0;
  }
  int ListFolder(const std::string& folder, std::vector<std::string>& names) override {
    DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!d) return errno;
    names.clear();
    // readdir returns null both at the end of the list and on an error. errno is cleared before
    // each call so that a nonzero errno afterwards can only mean a failure.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    return err;
  }
  int CurrentFolder(std::string& path) override {
    char cwd[4096];
    // A current folder path longer than the buffer makes getcwd fail (ERANGE), and that errno is
    // returned.
    if (::getcwd(cwd, sizeof cwd) == nullptr) return errno;
    path = cwd;
    return 0;
  }
  void SleepMs(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
};

// Null means the system environment. It is atomic so that CurrentEnv reads a whole pointer even
// while SetEnv swaps it.
std::atomic<TEnv*> gEnv{nullptr};

}  // namespace

// The base version does nothing and reports success, so an environment that does not override it
// just skips the hint.
int TEnv::StartWriteback(int, uint64_t, uint64_t) { return 0; }

int TEnv::SameFile(int fd, const std::string& path, bool& same) {
  struct stat open = {}, named = {};
  if (::fstat(fd, &open) != 0) return errno;
  if (::stat(path.c_str(), &named) != 0) {
    // A name that is gone (ENOENT, or ENOTDIR when a folder on its path became a file) answers
    // "not the same file" rather than an error.
    if (errno != ENOENT && errno != ENOTDIR) return errno;
    same = false;
    return 0;
  }
  same = open.st_dev == named.st_dev && open.st_ino == named.st_ino;
  return 0;
}

int64_t TEnv::NowMs() {
  // A steady clock keeps running when the wall clock is set back or forward, so differences
  // between two readings stay correct.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TLocalTime TEnv::LocalTime() {
  if (localTimeFixed_) return localTime_;
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  ::localtime_r(&ts.tv_sec, &tm);
  return TLocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                    static_cast<int>(ts.tv_nsec / 1000000)};
}

void TEnv::SetLocalTime(const TLocalTime* fixed) {
  localTimeFixed_ = fixed != nullptr;
  if (fixed) localTime_ = *fixed;
}

TEnv& SystemEnv() {
  static TSystemEnv* env = new TSystemEnv;  // never destroyed: files may close at process exit
  return *env;
}

TEnv& CurrentEnv() {
  TEnv* env = gEnv.load(std::memory_order_acquire);
  return env ? *env : SystemEnv();
}

// exchange hands back the environment it replaced, which is how TScopedEnv puts the previous one
// back when it ends.
TEnv* SetEnv(TEnv* env) { return gEnv.exchange(env, std::memory_order_acq_rel); }

}  // namespace tallimo::dbf
