// The files of a home folder, and the small file services the home's commands share: the lock
// that tells whether the home's server runs, files handed to the home's owner when root makes
// them, durable writes.
//
// A home holds the settings file "tallimo.ini", the key file "tallimo.key" that opens its
// protected passwords, the embedded database "POS.fdb" (when the settings choose the embedded
// engine), the alias file "DbfAlias.cfg" (in the system folder, by default the home) naming the
// data folder (by default HOME/data/), the local channel "tallimo.sock" of its running server and
// the record of its last backup "last-backup".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace tallimo::app {

inline constexpr const char* kSettingsFileName = "tallimo.ini";
inline constexpr const char* kKeyFileName = "tallimo.key";
inline constexpr const char* kEmbeddedDbName = "POS.fdb";
inline constexpr const char* kChannelName = "tallimo.sock";
inline constexpr const char* kLastBackupName = "last-backup";
inline constexpr const char* kDefaultDataName = "data";

// The lock of a home folder that its running server holds (TInstanceGuard takes the same flock
// on the folder): a restore, an offline backup or the making of a home hold it too, so that the
// server cannot start meanwhile.
class THomeLock {
 public:
  enum class TResult { kOwned, kRunning, kFailed };
  THomeLock() = default;
  ~THomeLock();
  THomeLock(const THomeLock&) = delete;
  THomeLock& operator=(const THomeLock&) = delete;
  // Waits at most waitMs for the lock. kFailed (error tells why) when the folder cannot be opened.
  TResult Acquire(const std::string& home, int waitMs = 200);
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// For a task of the command line: takes `lock` on `home`. When the home's server holds it, writes
// "tallimo: " + whenRunning to standard error; when the folder cannot be locked, the reason; false
// in both cases.
bool LockHomeForTask(THomeLock& lock, const std::string& home, const std::string& whenRunning);

// A path made absolute and without "." and ".." parts (the file need not exist).
std::string AbsolutePath(const std::string& path);

// Up to n bytes at the start of a file; fewer when it is shorter, "" when it cannot be read.
std::string ReadFileHead(const std::string& path, size_t n);

// When the process runs as root and `path` is owned by root while `folder` is not: gives `path`
// to the owner (user and group) of `folder`. False with the reason in error when that fails.
bool GiveToOwnerOf(const std::string& path, const std::string& folder, std::string& error);

// Writes `text` to `path` through a temporary file, flushed and renamed into place (the folder
// synced). Throws std::runtime_error naming the file.
void WriteFileDurably(const std::string& path, const std::string& text, mode_t mode = 0644);

// fsync of a folder (renames in it reach the disk). Throws std::runtime_error.
void SyncFolder(const std::string& folder);

// "YYYY-MM-DD HH:MM:SS" and "YYYYMMDD-HHMMSS" of a local time.
std::string StampText(std::time_t t);
std::string StampName(std::time_t t);

// The record of the home's last complete backup (its time and folder), written after every
// backup of the home; the time is 0 when there was none.
struct TLastBackup {
  std::time_t time = 0;
  std::string folder;
};
TLastBackup ReadLastBackup(const std::string& home);
void WriteLastBackup(const std::string& home, const TLastBackup& last);

}  // namespace tallimo::app
