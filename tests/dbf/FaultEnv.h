// TFaultEnv: the test environment of the table engine. It passes the calls to the system (syncs
// excepted: they only cost time here), counts the calls of the kinds it watches, and makes the
// Nth of them go wrong in one of these ways:
//
//   kError       the call fails with EIO (a lock is refused, a share mode refused), once or —
//                with `persistent` — from then on;
//   kDiskFull    from that write on the disk is full: a write that would make a file longer
//                writes what fits inside its present length and reports it (a short write),
//                then ENOSPC; a truncate that lengthens fails with ENOSPC;
//   kShortWrite  that write writes only its first half and reports so (the caller must go on);
//   kCrash       the process dies just before that call: it and every later call that changes a
//                file (write, truncate, rename, delete, sync, create) fail with EIO and change
//                nothing, as if the program had been killed at that instant;
//   kPowerCut    the same, and the machine loses what had not reached the disk: every write and
//                truncate since the last Sync of its file is undone, and every rename, new file
//                and delete since the last SyncFolder of its folder (as the fault-injection
//                environment of LevelDB does).
//
// It keeps a clock of its own, so that lock waits cost no real time. Names and the current
// folder are looked up through it as well (kEnvLookup).
//
//   TFaultEnv env;
//   TScopedEnv use(env);          // every TDiskFile call now goes through env
//   env.FailAt(3, /*persistent=*/false);
//   ... the operation ...         // its 3rd watched call fails with EIO (a lock is refused)
//   env.Disarm();
//
// To know what reached the disk, it keeps the bytes a write or truncate replaces until the file
// is synced (through a descriptor of its own, opened by /proc/self/fd so that it holds none of
// the engine's locks), and hard links to files that a rename replaces or a delete removes until
// their folder is synced (".faultenv-<n>" in the same folder; removed by the destructor).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/Env.h"
#include "dbf/FileNames.h"

namespace tallimo::dbf {

class TFaultEnv : public TEnv {
 public:
  // All kinds the fault loops fail: write, read, sync, rename, truncate, lock, delete, look-ups.
  static constexpr unsigned kFaultKinds = kEnvRead | kEnvWrite | kEnvSync | kEnvTruncate | kEnvRename |
                                          kEnvDelete | kEnvLock | kEnvLookup;
  // The calls that change files: what a crash is counted in.
  static constexpr unsigned kChangeKinds = kEnvWrite | kEnvSync | kEnvTruncate | kEnvRename | kEnvDelete;

  enum class TFault { kError, kDiskFull, kShortWrite, kCrash, kPowerCut };

  TFaultEnv() = default;
  TFaultEnv(const TFaultEnv&) = delete;
  TFaultEnv& operator=(const TFaultEnv&) = delete;
  ~TFaultEnv() override {
    for (auto& [id, file] : files_)
      if (file.fd >= 0) ::close(file.fd);
    for (const TNameChange& c : names_)
      if (!c.backup.empty()) ::unlink(c.backup.c_str());
  }

  // From now on counts the calls of `kinds` from 1 and fails call number n of them with EIO;
  // with `persistent` every later one as well. Clears Fired().
  void FailAt(uint64_t n, bool persistent, unsigned kinds = kFaultKinds) {
    Arm(TFault::kError, n, kinds);
    persistent_ = persistent;
  }
  // The fault `fault` at call n of `kinds`; 0 for its own: writes for kDiskFull and kShortWrite
  // (and truncates for kDiskFull), the calls that change files for kCrash and kPowerCut,
  // kFaultKinds for kError (once).
  void FaultAt(TFault fault, uint64_t n, unsigned kinds = 0) {
    switch (fault) {
      case TFault::kError: Arm(fault, n, kinds ? kinds : kFaultKinds); break;
      case TFault::kDiskFull: Arm(fault, n, kinds ? kinds : kEnvWrite | kEnvTruncate); break;
      case TFault::kShortWrite: Arm(fault, n, kinds ? kinds : kEnvWrite); break;
      case TFault::kCrash:
      case TFault::kPowerCut: Arm(fault, n, kinds ? kinds : kChangeKinds); break;
    }
  }
  // A read-only file system while on: every open for writing and every change fails with EROFS.
  void ReadOnlyDisk(bool on) { readOnlyDisk_ = on; }

  // No more failures; counting goes on. A crash cannot be taken back: its process is dead.
  void Disarm() {
    if (crashed_) return;
    failAt_ = 0;
    full_ = false;
  }
  // Watched calls since FailAt (or since construction).
  uint64_t Calls() const { return calls_; }
  // True once a call was made to fail (or cut short).
  bool Fired() const { return fired_; }
  // True once the simulated process died (kCrash, kPowerCut).
  bool Crashed() const { return crashed_; }
  // Byte-range lock and unlock calls made (whether counted as watched or not).
  uint64_t LockCalls() const { return lockCalls_; }
  // The kind and number of the first call made to fail ("write 12"), or "".
  const std::string& FiredCall() const { return firedCall_; }
  // Milliseconds the engine has slept on this clock.
  uint64_t SleptMs() const { return sleptMs_; }

  int Open(const std::string& path, int flags, int& fd) override {
    if (readOnlyDisk_ && ((flags & O_ACCMODE) != O_RDONLY || (flags & O_CREAT))) return EROFS;
    if (flags & O_CREAT) {
      // A new file is a change: a crash can come before it.
      if (crashed_) return EIO;
      if ((fault_ == TFault::kCrash || fault_ == TFault::kPowerCut) && Fail(kEnvWrite, "create")) return EIO;
    }
    if (Fail(kEnvOpen)) return EIO;
    struct stat st;
    bool existed = ::stat(path.c_str(), &st) == 0;
    int err = SystemEnv().Open(path, flags, fd);
    if (err == 0 && (flags & O_CREAT) && !existed) names_.push_back({TNameChange::kCreate, path, "", ""});
    return err;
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
    if (readOnlyDisk_) return EROFS;
    if (crashed_ || Fail(kEnvWrite)) return EIO;
    size_t take = n;
    if (Hit(TFault::kShortWrite) && n >= 2) take = n / 2;
    if (fault_ == TFault::kDiskFull && full_) {
      uint64_t size = 0;
      SystemEnv().Size(fd, size);
      if (offset >= size) return ENOSPC;
      take = static_cast<size_t>(std::min<uint64_t>(n, size - offset));
    }
    Remember(fd, offset, take);
    return SystemEnv().Write(fd, offset, buffer, take, put);
  }
  int Size(int fd, uint64_t& size) override {
    if (Fail(kEnvRead)) return EIO;
    return SystemEnv().Size(fd, size);
  }
  // Syncs are counted but not passed on: the tests read back through the same system, and real
  // flushes would only make the fault loops slow. What they make durable is forgotten here.
  int Sync(int fd) override {
    if (crashed_ || Fail(kEnvSync)) return EIO;
    TFile* file = FileOf(fd, false);
    if (file) file->undo.clear();
    return 0;
  }
  int Truncate(int fd, uint64_t length) override {
    if (readOnlyDisk_) return EROFS;
    if (crashed_ || Fail(kEnvTruncate)) return EIO;
    uint64_t size = 0;
    SystemEnv().Size(fd, size);
    if (fault_ == TFault::kDiskFull && full_ && length > size) return ENOSPC;
    if (length < size) Remember(fd, length, static_cast<size_t>(size - length));
    else RememberSize(fd);
    return SystemEnv().Truncate(fd, length);
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (readOnlyDisk_) return EROFS;
    if (crashed_ || Fail(kEnvRename)) return EIO;
    std::string backup = Backup(to);
    int err = SystemEnv().Rename(from, to);
    if (err) {
      if (!backup.empty()) ::unlink(backup.c_str());
      return err;
    }
    names_.push_back({TNameChange::kRename, from, to, backup});
    return 0;
  }
  int Delete(const std::string& path) override {
    if (readOnlyDisk_) return EROFS;
    if (crashed_ || Fail(kEnvDelete)) return EIO;
    std::string backup = Backup(path);
    int err = SystemEnv().Delete(path);
    if (err) {
      if (!backup.empty()) ::unlink(backup.c_str());
      return err;
    }
    names_.push_back({TNameChange::kDelete, path, "", backup});
    return 0;
  }
  int SyncFolder(const std::string& folder) override {
    if (crashed_ || Fail(kEnvSync)) return EIO;
    std::string f = folder.empty() ? std::string() : (folder.back() == '/' ? folder : folder + "/");
    std::vector<TNameChange> keep;
    for (TNameChange& c : names_) {
      if (FolderOfPath(c.path) == f) {
        if (!c.backup.empty()) ::unlink(c.backup.c_str());
      } else {
        keep.push_back(std::move(c));
      }
    }
    names_ = std::move(keep);
    return 0;
  }
  int LockRange(int fd, int type, uint64_t offset, uint64_t length) override {
    ++lockCalls_;
    if (Fail(kEnvLock)) return EAGAIN;
    return SystemEnv().LockRange(fd, type, offset, length);
  }
  int Stat(const std::string& path, TEnvFileType& type) override {
    if (Fail(kEnvLookup)) return EIO;
    return SystemEnv().Stat(path, type);
  }
  int ListFolder(const std::string& folder, std::vector<std::string>& names) override {
    if (Fail(kEnvLookup)) return EIO;
    int err = SystemEnv().ListFolder(folder, names);
    // The environment's own links are not the engine's business.
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind(".faultenv-", 0) == 0; }),
                names.end());
    return err;
  }
  int CurrentFolder(std::string& path) override {
    if (Fail(kEnvLookup)) return EIO;
    return SystemEnv().CurrentFolder(path);
  }
  void SleepMs(int ms) override { sleptMs_ += static_cast<uint64_t>(ms); }
  // The clock moves only by the sleeps.
  int64_t NowMs() override { return static_cast<int64_t>(sleptMs_); }

 private:
  struct TUndo {
    uint64_t offset;
    std::string bytes;  // what the range held (only the part inside the old length)
    uint64_t size;      // the file length before
  };
  struct TFile {
    int fd = -1;  // a descriptor of our own on the file
    std::vector<TUndo> undo;
  };
  struct TNameChange {
    enum TKind { kCreate, kRename, kDelete } kind;
    std::string path;    // created, renamed from, deleted
    std::string to;      // renamed to
    std::string backup;  // a link to the file a rename replaced or a delete removed ("" none)
  };

  void Arm(TFault fault, uint64_t n, unsigned kinds) {
    fault_ = fault;
    failAt_ = n;
    persistent_ = false;
    kinds_ = kinds;
    calls_ = 0;
    fired_ = false;
    full_ = false;
    firedCall_.clear();
  }

  // Counts a watched call; true when it is the one (or one of those) to fail with EIO.
  bool Fail(unsigned kind, const char* label = nullptr) {
    if (!(kinds_ & kind)) return false;
    ++calls_;
    if (failAt_ == 0) return false;
    bool hit = calls_ == failAt_ || (persistent_ && calls_ > failAt_);
    if (!hit) return false;
    if (!fired_) firedCall_ = (label ? std::string(label) : KindName(kind)) + " " + std::to_string(calls_);
    fired_ = true;
    switch (fault_) {
      case TFault::kError: return true;
      case TFault::kDiskFull: full_ = true; return false;
      case TFault::kShortWrite: shortNow_ = true; return false;
      case TFault::kCrash:
      case TFault::kPowerCut: Die(); return true;
    }
    return true;
  }
  // The short write armed by Fail for the call in progress.
  bool Hit(TFault fault) {
    if (fault != TFault::kShortWrite || !shortNow_) return false;
    shortNow_ = false;
    return true;
  }
  void Die() {
    crashed_ = true;
    if (fault_ == TFault::kPowerCut) {
      LoseWhatIsNotOnTheDisk();
      return;
    }
    // Killed: the disk keeps everything; nothing will be taken back.
    for (TNameChange& c : names_)
      if (!c.backup.empty()) ::unlink(c.backup.c_str());
    names_.clear();
    for (auto& [id, file] : files_) file.undo.clear();
  }

  void LoseWhatIsNotOnTheDisk() {
    for (auto& [id, file] : files_) {
      for (auto u = file.undo.rbegin(); u != file.undo.rend(); ++u) {
        if (::ftruncate(file.fd, static_cast<off_t>(u->size)) != 0) continue;
        if (!u->bytes.empty() && ::pwrite(file.fd, u->bytes.data(), u->bytes.size(), static_cast<off_t>(u->offset)) < 0)
          continue;
      }
      file.undo.clear();
    }
    for (auto c = names_.rbegin(); c != names_.rend(); ++c) {
      switch (c->kind) {
        case TNameChange::kCreate: ::unlink(c->path.c_str()); break;
        case TNameChange::kRename:
          ::rename(c->to.c_str(), c->path.c_str());
          if (!c->backup.empty()) ::rename(c->backup.c_str(), c->to.c_str());
          break;
        case TNameChange::kDelete:
          if (!c->backup.empty()) ::rename(c->backup.c_str(), c->path.c_str());
          break;
      }
      c->backup.clear();
    }
    names_.clear();
  }

  TFile* FileOf(int fd, bool create) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return nullptr;
    auto id = std::make_pair(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    auto at = files_.find(id);
    if (at != files_.end()) return &at->second;
    if (!create) return nullptr;
    TFile& file = files_[id];
    file.fd = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDWR | O_CLOEXEC);
    return &file;
  }
  // Keeps what [offset, offset + n) holds before a write or truncate changes it.
  void Remember(int fd, uint64_t offset, size_t n) {
    TFile* file = FileOf(fd, true);
    if (!file || file->fd < 0) return;
    uint64_t size = 0;
    SystemEnv().Size(fd, size);
    TUndo u{offset, {}, size};
    if (offset < size) {
      u.bytes.resize(static_cast<size_t>(std::min<uint64_t>(n, size - offset)));
      ssize_t got = ::pread(file->fd, u.bytes.data(), u.bytes.size(), static_cast<off_t>(offset));
      u.bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    }
    file->undo.push_back(std::move(u));
  }
  void RememberSize(int fd) { Remember(fd, 0, 0); }
  // A link to the file at path (when there is one), so that a power cut can bring it back.
  std::string Backup(const std::string& path) {
    std::string name = FolderOfPath(path) + ".faultenv-" + std::to_string(++backups_);
    if (::link(path.c_str(), name.c_str()) != 0) return {};
    return name;
  }
  static std::string FolderOfPath(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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
      case kEnvLookup: return "look-up";
      default: return "lock";
    }
  }

  std::string firedCall_;
  TFault fault_ = TFault::kError;
  uint64_t failAt_ = 0;
  bool persistent_ = false;
  unsigned kinds_ = kFaultKinds;
  uint64_t calls_ = 0;
  bool fired_ = false;
  bool full_ = false;
  bool shortNow_ = false;
  bool crashed_ = false;
  bool readOnlyDisk_ = false;
  uint64_t lockCalls_ = 0;
  uint64_t sleptMs_ = 0;
  uint64_t backups_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, TFile> files_;
  std::vector<TNameChange> names_;
};

}  // namespace tallimo::dbf
