// TFaultEnv: the test environment of the table engine. It passes the calls to the system (syncs
// excepted: they only cost time here), counts the calls of the kinds it watches, can make the Nth
// of them fail — once, or from then on — and keeps a clock of its own, so that lock waits cost no
// real time.
//
//   TFaultEnv env;
//   TScopedEnv use(env);          // every TDiskFile call now goes through env
//   env.FailAt(3, /*persistent=*/false);
//   ... the operation ...         // its 3rd watched call fails with EIO (a lock is refused)
//   env.Disarm();
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>

#include "dbf/Env.h"

namespace tallimo::dbf {

class TFaultEnv : public TEnv {
 public:
  // All kinds the fault loops fail: write, read, sync, rename, truncate, lock (and delete).
  static constexpr unsigned kFaultKinds =
      kEnvRead | kEnvWrite | kEnvSync | kEnvTruncate | kEnvRename | kEnvDelete | kEnvLock;

  // From now on counts the calls of `kinds` from 1 and fails call number n of them; with
  // `persistent` every later one as well. Clears Fired().
  void FailAt(uint64_t n, bool persistent, unsigned kinds = kFaultKinds) {
    failAt_ = n;
    persistent_ = persistent;
    kinds_ = kinds;
    calls_ = 0;
    fired_ = false;
    firedCall_.clear();
  }
  // No more failures; counting goes on.
  void Disarm() { failAt_ = 0; }
  // Watched calls since FailAt (or since construction).
  uint64_t Calls() const { return calls_; }
  // True once a call was made to fail.
  bool Fired() const { return fired_; }
  // Byte-range lock and unlock calls made (whether counted as watched or not).
  uint64_t LockCalls() const { return lockCalls_; }
  // The kind and number of the first call made to fail ("write 12"), or "".
  const std::string& FiredCall() const { return firedCall_; }
  // Milliseconds the engine has slept on this clock.
  uint64_t SleptMs() const { return sleptMs_; }

  int Open(const std::string& path, int flags, int& fd) override {
    if (Fail(kEnvOpen)) return EIO;
    return SystemEnv().Open(path, flags, fd);
  }
  void Close(int fd) override { SystemEnv().Close(fd); }
  int ShareLock(int fd, bool exclusive) override {
    if (Fail(kEnvLock)) return EWOULDBLOCK;
    return SystemEnv().ShareLock(fd, exclusive);
  }
  int Read(int fd, uint64_t offset, void* buffer, size_t n, size_t& got) override {
    if (Fail(kEnvRead)) return EIO;
    return SystemEnv().Read(fd, offset, buffer, n, got);
  }
  int Write(int fd, uint64_t offset, const void* buffer, size_t n, size_t& put) override {
    if (Fail(kEnvWrite)) return EIO;
    return SystemEnv().Write(fd, offset, buffer, n, put);
  }
  int Size(int fd, uint64_t& size) override {
    if (Fail(kEnvRead)) return EIO;
    return SystemEnv().Size(fd, size);
  }
  // Syncs are counted but not passed on: the tests read back through the same system, and real
  // flushes would only make the fault loops slow.
  int Sync(int) override { return Fail(kEnvSync) ? EIO : 0; }
  int Truncate(int fd, uint64_t length) override {
    if (Fail(kEnvTruncate)) return EIO;
    return SystemEnv().Truncate(fd, length);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (Fail(kEnvRename)) return EIO;
    return SystemEnv().Rename(from, to);
  }
  int Delete(const std::string& path) override {
    if (Fail(kEnvDelete)) return EIO;
    return SystemEnv().Delete(path);
  }
  int SyncFolder(const std::string&) override { return Fail(kEnvSync) ? EIO : 0; }
  int LockRange(int fd, int type, uint64_t offset, uint64_t length) override {
    ++lockCalls_;
    if (Fail(kEnvLock)) return EAGAIN;
    return SystemEnv().LockRange(fd, type, offset, length);
  }
  void SleepMs(int ms) override { sleptMs_ += static_cast<uint64_t>(ms); }
  // The clock moves only by the sleeps.
  int64_t NowMs() override { return static_cast<int64_t>(sleptMs_); }

 private:
  bool Fail(unsigned kind) {
    if (!(kinds_ & kind)) return false;
    ++calls_;
    if (failAt_ == 0) return false;
    if (calls_ == failAt_ || (persistent_ && calls_ > failAt_)) {
      if (!fired_) firedCall_ = KindName(kind) + " " + std::to_string(calls_);
      fired_ = true;
      return true;
    }
    return false;
  }

  static std::string KindName(unsigned kind) {
    switch (kind) {
      case kEnvOpen: return "open";
      case kEnvRead: return "read";
      case kEnvWrite: return "write";
      case kEnvSync: return "sync";
      case kEnvTruncate: return "truncate";
      case kEnvRename: return "rename";
      case kEnvDelete: return "delete";
      default: return "lock";
    }
  }

  std::string firedCall_;
  uint64_t failAt_ = 0;
  bool persistent_ = false;
  unsigned kinds_ = kFaultKinds;
  uint64_t calls_ = 0;
  bool fired_ = false;
  uint64_t lockCalls_ = 0;
  uint64_t sleptMs_ = 0;
};

}  // namespace tallimo::dbf
