// TDiskFile: one open file of the engine — open modes with share modes, reads and writes at
// offsets, byte-range locks with the lock count and one remembered range, the retrying lock,
// flush, truncate and rename. Every system call goes through the current TEnv (Env.h).
//
// Share modes are flock() on the open file, taken non-blocking at open and held until close
// (LOCK_SH for a shared open, LOCK_EX for an exclusive one). Byte-range locks are
// open-file-description locks (F_OFD_SETLK), so two TDiskFile objects of one process on the same
// file exclude each other as two programs do, and they conflict with other programs' POSIX locks.
//
// The failures are thrown as EDbfError (DbfError.h) with the messages named below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dbf/LockProtocol.h"

namespace tallimo::dbf {

// How long, and how many, replaced files are held (TDiskFile::HoldReplaced).
inline constexpr int kReplacedHoldMs = 10000;
inline constexpr size_t kReplacedHeldMax = 64;

enum class TOpenMode {
  kReadWriteShared,
  kReadWriteExclusive,
  kReadOnlyShared,
  kReadOnlyExclusive,
};

inline constexpr TOpenMode OpenModeOf(bool readOnly, bool exclusive) {
  return readOnly ? (exclusive ? TOpenMode::kReadOnlyExclusive : TOpenMode::kReadOnlyShared)
                  : (exclusive ? TOpenMode::kReadWriteExclusive : TOpenMode::kReadWriteShared);
}

// Neither copyable nor movable. Every open TDiskFile is in a process-wide list; at process exit
// the files still in it have their locks released and are closed.
class TDiskFile {
 public:
  TDiskFile() = default;
  ~TDiskFile();  // closes (releasing the lock); never throws
  TDiskFile(const TDiskFile&) = delete;
  TDiskFile& operator=(const TDiskFile&) = delete;

  // Opens an existing file. The name is looked up case-insensitively (FindFileCaseless) and
  // FileName() is the name found. Once the share mode is granted the name must still stand for
  // the file opened; when a rename replaced it in between, the name is opened again. Throws "File %s could not be found" when missing, kSharing when
  // another open's share mode refuses this one, kOs for other failures.
  void Open(const std::string& path, TOpenMode mode);
  // Creates the file with the name as given, replacing any file of that name (truncating it), and
  // opens it read/write in the share mode given. Throws kSharing / kOs like Open.
  void Create(const std::string& path, bool exclusive);
  // Creates a file that must not exist yet (O_EXCL), opened read/write exclusively. Returns false
  // when a file of that name exists; throws kOs for other failures.
  bool CreateNew(const std::string& path);
  // Creates a new file of a unique name "~" + 7 letters and digits + extension in `folder` (with
  // its "/", or "" for the current folder), opened read/write exclusively; returns its path.
  // Throws kOs when the folder refuses it.
  std::string CreateTemp(const std::string& folder, const std::string& extension);
  // Releases the lock whatever its count and closes. Safe on a closed file. Never throws.
  void Close();
  // Call once this file has been replaced (another file renamed over its name): keeps a second
  // descriptor of it, holding its share mode exclusively, for kReplacedHoldMs after the switch
  // (at most kReplacedHeldMax such files at a time, the oldest going first), whether or not this
  // object closes meanwhile. A program that opened the name before the switch and asks for its
  // share mode after it is refused, and opens the name again, instead of writing into a file
  // nobody reads any more. Never throws.
  void HoldReplaced();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& FileName() const { return name_; }
  TOpenMode Mode() const { return mode_; }
  bool Exclusive() const {
    return mode_ == TOpenMode::kReadWriteExclusive || mode_ == TOpenMode::kReadOnlyExclusive;
  }
  bool ReadOnly() const {
    return mode_ == TOpenMode::kReadOnlyShared || mode_ == TOpenMode::kReadOnlyExclusive;
  }

  // Reads up to n bytes at offset; returns the number read (fewer only at the end of the file).
  // Throws "Error on Read of file %s" on an operating-system failure.
  size_t ReadAt(uint64_t offset, void* buffer, size_t n) const;
  // Writes all n bytes at offset. Throws "Error writing to %s" (also on a read-only file).
  void WriteAt(uint64_t offset, const void* buffer, size_t n);
  // File length. Throws "Error getting FileSize for file %s".
  uint64_t Size() const;
  // Asks the system to write its buffers. Throws "Error on Flush for file %s".
  void Flush();
  // Lets the system start writing the bytes of a range (length 0: to the end of the file) to the
  // disk now, without waiting, so that a later Flush has less to wait for (a hint: only Flush
  // makes them durable). Never throws; a failure is left alone.
  void StartWriteback(uint64_t offset, uint64_t length);
  // Cuts or extends the file to length. Needs full access (HasFullAccess), else
  // "%s requires full access to file %s" with "Truncate"; failure: "Error in Truncate of file %s".
  void Truncate(uint64_t length);
  // Cuts off bytes this object appended while holding the append or update lock that keeps every
  // other writer away from the end of the file (the undo of a failed append); no full access
  // needed. Throws "Error in Truncate of file %s".
  void TruncateOwnAppend(uint64_t length);
  // Gives the open file a new name (rename(2), replacing a file of that name); the file stays
  // open with its share mode and locks. Throws "Error on Rename of file %s".
  void RenameTo(const std::string& newPath);
  // Renames a file by name (rename(2), replacing `to`). Throws "Error on Rename of file %s" with
  // `from`.
  static void Rename(const std::string& from, const std::string& to);
  // Deletes a file by name (closed by its users). Throws "Error deleting file %s" when it exists
  // and cannot be removed; a missing file is not an error.
  static void Delete(const std::string& path);
  // Delete for the clean-up of a failed step: nothing for "", and a failure is left alone (the
  // repair after a crash removes leftover temporary files). Never throws.
  static void DeleteQuietly(const std::string& path);
  // Makes the names in a folder (renames, new and deleted files) durable. Throws
  // "Error on Flush for file %s" with the folder.
  static void SyncFolder(const std::string& folder);

  // One attempt at a byte-range lock (see the class comment): exclusive files only count; with
  // the count at 0 the system is asked; with the count above 0 the same range raises the count and
  // any other range is refused without asking the system.
  bool Lock(uint64_t offset, uint64_t length);
  bool Lock(TLockRange r) { return Lock(r.offset, r.length); }
  // One attempt at a shared (read) lock of a range: readers hold it together and keep writers,
  // who take the same range with Lock, out. Counted like Lock: with the count above 0 the same
  // range raises the count (a write lock held covers reading), any other range is refused. A Lock
  // of the range while this file holds it shared asks the system to turn it into a write lock.
  bool LockShared(TLockRange r);
  // LockShared with the waits of LockRetry.
  bool LockSharedRetry(TLockRange r);
  // Up to kLockAttempts attempts, kLockRetryMs apart (the environment's sleep). Returns false when
  // every attempt failed.
  bool LockRetry(TLockRange r);
  // LockRetry, throwing "Can not Lock file %s" (this file's name) when it fails.
  void LockOrThrow(TLockRange r);
  // Drops the count by one; at 1 on a shared file releases the system lock on the remembered
  // range ("Error in Unlock of file %s" when that fails; the lock is then still counted as held).
  // Nothing at count 0.
  void Unlock();
  // A second lock beside the counted one, for a step that needs two ranges at once (an append
  // holds its record's byte with the append lock; a memo write holds byte 0 of the memo file with
  // the memo lock). Not counted and not remembered: the caller releases it with UnlockAlso, on the
  // same range, which must not overlap a range this file holds otherwise. Waits as LockRetry;
  // false when every attempt failed. Nothing is asked of the system on an exclusive file.
  bool LockAlso(TLockRange r);
  // One attempt at a LockAlso range.
  bool TryLockAlso(TLockRange r);
  // Releases a LockAlso range ("Error in Unlock of file %s" when that fails).
  void UnlockAlso(TLockRange r);
  // UnlockAlso(also) and Unlock() together, in one system call when the count is 1 (nothing else
  // of this file can then be locked); when that call fails, or the count is higher, one at a time,
  // the counted lock released even when the other one fails.
  void UnlockWithAlso(TLockRange also);
  // One attempt at the whole-file range.
  bool LockWholeFile() { return Lock(kWholeFileLockRange); }
  // True when open exclusively or holding the whole-file lock.
  bool HasFullAccess() const;

  int LockCount() const { return lockCount_; }

 private:
  void OpenFd(const std::string& name, int flags, TOpenMode mode);
  void Register();
  void Unregister();

  int fd_ = -1;
  std::string name_;
  TOpenMode mode_ = TOpenMode::kReadOnlyShared;
  int lockCount_ = 0;
  TLockRange lockRange_;
  bool lockShared_ = false;  // the system lock held is a read lock
};

// Releases the locks of and closes every TDiskFile still open (also run at process exit).
void CloseAllDiskFiles();

}  // namespace tallimo::dbf
