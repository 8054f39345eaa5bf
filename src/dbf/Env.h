// TEnv: the engine's one window on the operating system — the file calls, the share modes and
// byte-range locks, the look-ups of names in folders and of the current folder, and the sleeping
// between lock attempts. Every TDiskFile call and every file-name look-up (FileNames.h) goes
// through the current environment. Production uses the system (SystemEnv()); a test installs another one
// (SetEnv) that fails chosen calls or makes lock waits instant.
//
// Every call returns 0 or the errno of the failure, and touches nothing else on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tallimo::dbf {

// The kinds of calls, as bits (a fault-injecting environment picks the kinds it counts).
enum TEnvCall : unsigned {
  kEnvOpen = 1u << 0,      // Open
  kEnvRead = 1u << 1,      // Read, Size
  kEnvWrite = 1u << 2,     // Write
  kEnvSync = 1u << 3,      // Sync, SyncFolder
  kEnvTruncate = 1u << 4,  // Truncate
  kEnvRename = 1u << 5,    // Rename
  kEnvDelete = 1u << 6,    // Delete
  kEnvLock = 1u << 7,      // ShareLock, LockRange (also unlocking)
  kEnvLookup = 1u << 8,    // Stat, ListFolder, CurrentFolder
};

// A moment of the local clock.
struct TLocalTime {
  int year = 0, month = 0, day = 0;  // month 1–12, day 1–31
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// What a name stands for (Stat).
enum class TEnvFileType { kFile, kFolder, kOther };

class TEnv {
 public:
  virtual ~TEnv() = default;

  // open(2) with O_CLOEXEC added; mode 0666 when a file is created. fd is set on success.
  virtual int Open(const std::string& path, int flags, int& fd) = 0;
  // Closes fd (its share mode and byte-range locks go with it). Never fails.
  virtual void Close(int fd) = 0;
  // The share mode of an open: flock(LOCK_SH or LOCK_EX | LOCK_NB). EWOULDBLOCK when another
  // open's share mode refuses it.
  virtual int ShareLock(int fd, bool exclusive) = 0;
  // One pread(2): got is the number of bytes read (0 at the end of the file).
  virtual int Read(int fd, uint64_t offset, void* buffer, size_t n, size_t& got) = 0;
  // One pwrite(2): put is the number of bytes written.
  virtual int Write(int fd, uint64_t offset, const void* buffer, size_t n, size_t& put) = 0;
  virtual int Size(int fd, uint64_t& size) = 0;
  // fdatasync(2): the data and the length reach the disk.
  virtual int Sync(int fd) = 0;
  // A hint, no promise: the system starts writing the bytes of the range (length 0: to the end of
  // the file) to the disk now, without waiting for them, so that a later Sync finds less to wait
  // for. Only Sync makes anything durable. The system's answer unless overridden; nothing here.
  virtual int StartWriteback(int fd, uint64_t offset, uint64_t length);
  virtual int Truncate(int fd, uint64_t length) = 0;
  // rename(2): replaces `to` in one step.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // unlink(2). ENOENT when there is no such file.
  virtual int Delete(const std::string& path) = 0;
  // fsync(2) of a folder, so that renames and new names in it reach the disk.
  virtual int SyncFolder(const std::string& folder) = 0;
  // A byte-range lock on the open file description (F_OFD_SETLK), type F_RDLCK, F_WRLCK or
  // F_UNLCK. EAGAIN or EACCES when another holder's lock conflicts.
  virtual int LockRange(int fd, int type, uint64_t offset, uint64_t length) = 0;
  // stat(2) of a name: ENOENT (or ENOTDIR) when there is nothing of that name.
  virtual int Stat(const std::string& path, TEnvFileType& type) = 0;
  // The names in a folder ("" is the current folder), "." and ".." left out, in no set order.
  virtual int ListFolder(const std::string& folder, std::vector<std::string>& names) = 0;
  // The current folder, absolute (getcwd(3)).
  virtual int CurrentFolder(std::string& path) = 0;
  // Waits ms milliseconds (between lock attempts).
  virtual void SleepMs(int ms) = 0;
  // Whether the name still stands for the file open on fd (the same device and inode); false
  // when the name was removed or now names another file. The system's answer unless overridden.
  virtual int SameFile(int fd, const std::string& path, bool& same);
  // Milliseconds on a steady clock (how old the engine's knowledge of a file is).
  virtual int64_t NowMs();
  // The local date and time: the dates of table headers, DATE(), today's date of the program
  // and the century of two-digit years. The system's clock unless SetLocalTime fixed it.
  virtual TLocalTime LocalTime();
  // Fixes what LocalTime gives (for tests); null lets the clock run again.
  void SetLocalTime(const TLocalTime* fixed);

 private:
  bool localTimeFixed_ = false;
  TLocalTime localTime_;
};

// The operating system.
TEnv& SystemEnv();
// The environment in use: the system unless a test installed another one.
TEnv& CurrentEnv();
// Installs env for every later call (nullptr: the system) and returns the one it replaces (null
// for the system). For tests; not while another thread works with the engine.
TEnv* SetEnv(TEnv* env);

// Fixes the local clock of the current environment for the lifetime of the object (tests).
class TScopedLocalTime {
 public:
  explicit TScopedLocalTime(const TLocalTime& t) : env_(CurrentEnv()) { env_.SetLocalTime(&t); }
  ~TScopedLocalTime() { env_.SetLocalTime(nullptr); }
  TScopedLocalTime(const TScopedLocalTime&) = delete;
  TScopedLocalTime& operator=(const TScopedLocalTime&) = delete;

 private:
  TEnv& env_;
};

// Installs an environment for the lifetime of the object.
class TScopedEnv {
 public:
  explicit TScopedEnv(TEnv& env) : previous_(SetEnv(&env)) {}
  ~TScopedEnv() { SetEnv(previous_); }
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  TEnv* previous_;
};

}  // namespace tallimo::dbf
