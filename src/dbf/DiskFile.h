// Disk files of the table engine: open modes with share modes, reads and writes at offsets,
// byte-range locks with the lock count and one remembered range, the retrying lock, flush,
// truncate, rename and delete; the engine's exception family and its fixed messages; and the
// case-insensitive lookup of existing files in their folder.
//
// Share modes are flock() on the open file, taken non-blocking at open and held until close
// (LOCK_SH for a shared open, LOCK_EX for an exclusive one). Byte-range locks are
// open-file-description locks (F_OFD_SETLK), so two TDiskFile objects of one process on the same
// file exclude each other as two programs do, and they conflict with other programs' POSIX locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Exceptions. what() is the fixed English message with its placeholders filled in; the file name
// and the operating-system error number, when there is one, are kept apart for the log.

enum class TDbfErrorKind {
  kFileNotFound,     // "File %s could not be found"
  kRead,             // "Error on Read of file %s"
  kHeaderInvalid,    // "Table Header for %s is invalid"
  kRecordNumber,     // "Record number %d is not in table %s"
  kWrite,            // "Error writing to %s"
  kFileSize,         // "Error getting FileSize for file %s"
  kFlush,            // "Error on Flush for file %s"
  kClose,            // "Error in Close of file %s"
  kRename,           // "Error on Rename of file %s"
  kFullAccess,       // "%s requires full access to file %s"
  kTruncate,         // "Error in Truncate of file %s"
  kUnlock,           // "Error in Unlock of file %s"
  kCanNotLock,       // "Can not Lock file %s"
  kNoFieldName,      // "There is no field name %s"
  kInvalidValue,     // "Invalid %s value for field %s"
  kIncorrectType,    // "Field %s is the incorrect type"
  kInvalidDate,      // "Invalid date in field %s"
  kEncryption,       // the three password messages (EDbfEncryption)
  kIndexNotFound,    // "Index file not found: %s" (EDbfIndexNotFound)
  kExpression,       // key and filter expression errors (EDbfExpression)
  kIndex,            // other index file errors
  kSharing,          // the open was refused by another program's share mode
  kOs,               // another operating-system failure, passed on with its own text
  kOther,
};

// Message templates. "%s" and "%d" are filled in order by DbfMessage().
namespace msg {
inline constexpr const char* kFileNotFound = "File %s could not be found";
inline constexpr const char* kRead = "Error on Read of file %s";
inline constexpr const char* kHeaderInvalid = "Table Header for %s is invalid";
inline constexpr const char* kRecordNumber = "Record number %d is not in table %s";
inline constexpr const char* kWrite = "Error writing to %s";
inline constexpr const char* kFileSize = "Error getting FileSize for file %s";
inline constexpr const char* kFlush = "Error on Flush for file %s";
inline constexpr const char* kClose = "Error in Close of file %s";
inline constexpr const char* kRename = "Error on Rename of file %s";
inline constexpr const char* kFullAccess = "%s requires full access to file %s";
inline constexpr const char* kTruncate = "Error in Truncate of file %s";
inline constexpr const char* kUnlock = "Error in Unlock of file %s";
inline constexpr const char* kCanNotLock = "Can not Lock file %s";
inline constexpr const char* kNoFieldName = "There is no field name %s";
inline constexpr const char* kInvalidValue = "Invalid %s value for field %s";
inline constexpr const char* kIncorrectType = "Field %s is the incorrect type";
inline constexpr const char* kInvalidDate = "Invalid date in field %s";
inline constexpr const char* kPasswordForPlain = "A Password is included for unencrypted file %s";
inline constexpr const char* kNoPassword = "No Password for encrypted file %s";
inline constexpr const char* kInvalidPassword = "Invalid Password for encrypted file %s";
inline constexpr const char* kSharing = "The process cannot access the file %s because it is being used by another process";
inline constexpr const char* kDelete = "Error deleting file %s";
inline constexpr const char* kOpen = "Error opening file %s";
}  // namespace msg

// Fills the "%s" / "%d" placeholders of a template in order; missing arguments leave the
// placeholder as it is, extra arguments are ignored.
std::string DbfMessage(std::string_view tmpl, std::initializer_list<std::string_view> args);

class EDbfError : public std::runtime_error {
 public:
  EDbfError(TDbfErrorKind kind, const std::string& message, std::string file = {}, int sysErrno = 0)
      : std::runtime_error(message), kind_(kind), file_(std::move(file)), sysErrno_(sysErrno) {}
  TDbfErrorKind Kind() const { return kind_; }
  const std::string& File() const { return file_; }  // the file concerned, for the log
  int SysErrno() const { return sysErrno_; }          // errno of the failing call, or 0

 private:
  TDbfErrorKind kind_;
  std::string file_;
  int sysErrno_;
};

class EDbfEncryption : public EDbfError {
 public:
  using EDbfError::EDbfError;
};
class EDbfIndexNotFound : public EDbfError {
 public:
  using EDbfError::EDbfError;
};
class EDbfExpression : public EDbfError {
 public:
  using EDbfError::EDbfError;
};

// Throws EDbfError of the kind with the template filled with args; file goes to File().
[[noreturn]] void ThrowDbf(TDbfErrorKind kind, const char* tmpl,
                           std::initializer_list<std::string_view> args, const std::string& file = {},
                           int sysErrno = 0);

// ---------------------------------------------------------------------------------------------
// Case-insensitive file names.

// Returns the path of the existing file whose name matches the last component of `path` without
// regard to ASCII case, in the folder of `path` (the folder part itself is taken as given). An exact
// match wins over other spellings; among several other spellings the first in name order wins.
// std::nullopt when no such file exists. "\" in `path` is taken as "/".
std::optional<std::string> FindFileCaseless(const std::string& path);

// `path` with "\" turned into "/".
std::string NormalizeSlashes(std::string path);

// True when the last component of `path` has an extension ("." after the last "/").
bool HasExtension(const std::string& path);

// ---------------------------------------------------------------------------------------------
// Byte ranges and lock protocols.

struct TLockRange {
  uint64_t offset = 0;
  uint64_t length = 0;
  bool operator==(const TLockRange&) const = default;
};

enum class TLockProtocol { Default, DB4Lock, ClipLock, FoxLock };

// Lock timing: 5000 ms in 50 ms steps gives 100 attempts.
inline constexpr int kLockTimeoutMs = 5000;
inline constexpr int kLockRetryMs = 50;
inline constexpr int kLockAttempts = kLockTimeoutMs / kLockRetryMs;

// The byte ranges of each protocol (all offsets are on the file named in the comment).
// Record n on the table. For Default/FoxLock the range depends on whether an index file is open;
// without one it lies at 0x40000000 + header length + (n - 1) × record length.
TLockRange RecordLockRange(TLockProtocol p, uint32_t recno, bool indexOpen, uint32_t headerLength,
                           uint32_t recordLength);
TLockRange AppendLockRange(TLockProtocol p);        // table file
TLockRange TableLockRange(TLockProtocol p);         // table file ("file lock")
TLockRange IndexUpdateLockRange(TLockProtocol p);   // each index file
TLockRange MemoWriteLockRange(TLockProtocol p);     // memo file
inline constexpr TLockRange kWholeFileLockRange{0, 0x7FFFFFFF};  // table, memo or index file

// ---------------------------------------------------------------------------------------------
// TDiskFile: one open file. Neither copyable nor movable. Every open TDiskFile is in
// a process-wide list; at process exit the files still in it have their locks released and are
// closed.

enum class TOpenMode {
  ReadWriteShared,
  ReadWriteExclusive,
  ReadOnlyShared,
  ReadOnlyExclusive,
};

inline constexpr TOpenMode OpenModeOf(bool readOnly, bool exclusive) {
  return readOnly ? (exclusive ? TOpenMode::ReadOnlyExclusive : TOpenMode::ReadOnlyShared)
                  : (exclusive ? TOpenMode::ReadWriteExclusive : TOpenMode::ReadWriteShared);
}

class TDiskFile {
 public:
  TDiskFile() = default;
  ~TDiskFile();  // closes (releasing the lock); never throws
  TDiskFile(const TDiskFile&) = delete;
  TDiskFile& operator=(const TDiskFile&) = delete;

  // Opens an existing file. The name is looked up case-insensitively (FindFileCaseless) and
  // FileName() is the name found. Throws "File %s could not be found" when missing, kSharing when
  // another open's share mode refuses this one, kOs for other failures.
  void Open(const std::string& path, TOpenMode mode);
  // Creates the file with the name as given, replacing any file of that name (truncating it), and
  // opens it read/write in the share mode given. Throws kSharing / kOs like Open.
  void Create(const std::string& path, bool exclusive);
  // Releases the lock whatever its count and closes. Safe on a closed file. Never throws.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  const std::string& FileName() const { return name_; }
  TOpenMode Mode() const { return mode_; }
  bool Exclusive() const {
    return mode_ == TOpenMode::ReadWriteExclusive || mode_ == TOpenMode::ReadOnlyExclusive;
  }
  bool ReadOnly() const {
    return mode_ == TOpenMode::ReadOnlyShared || mode_ == TOpenMode::ReadOnlyExclusive;
  }
  int Handle() const { return fd_; }

  // Reads up to n bytes at offset; returns the number read (fewer only at the end of the file).
  // Throws "Error on Read of file %s" on an operating-system failure.
  size_t ReadAt(uint64_t offset, void* buffer, size_t n) const;
  // Writes all n bytes at offset. Throws "Error writing to %s" (also on a read-only file).
  void WriteAt(uint64_t offset, const void* buffer, size_t n);
  // File length. Throws "Error getting FileSize for file %s".
  uint64_t Size() const;
  // Asks the system to write its buffers. Throws "Error on Flush for file %s".
  void Flush();
  // Cuts or extends the file to length. Needs full access (HasFullAccess), else
  // "%s requires full access to file %s" with "Truncate"; failure: "Error in Truncate of file %s".
  void Truncate(uint64_t length);
  // Closes the file and gives it a new name. Throws "Error on Rename of file %s".
  void RenameTo(const std::string& newPath);
  // Deletes a file by name (closed by its users). Throws "Error deleting file %s" when it exists
  // and cannot be removed; a missing file is not an error.
  static void Delete(const std::string& path);

  // One attempt at a byte-range lock (see the class comment): exclusive files only count; with
  // the count at 0 the system is asked; with the count above 0 the same range raises the count and
  // any other range is refused without asking the system.
  bool Lock(uint64_t offset, uint64_t length);
  bool Lock(TLockRange r) { return Lock(r.offset, r.length); }
  // Up to kLockAttempts attempts, kLockRetryMs apart. Returns false when every attempt failed.
  bool LockRetry(TLockRange r);
  // LockRetry, throwing "Can not Lock file %s" (this file's name) when it fails.
  void LockOrThrow(TLockRange r);
  // Drops the count by one; at 1 on a shared file releases the system lock on the remembered
  // range ("Error in Unlock of file %s" when that fails). Nothing at count 0.
  void Unlock();
  // One attempt at the whole-file range.
  bool LockWholeFile() { return Lock(kWholeFileLockRange); }
  // True when open exclusively or holding the whole-file lock.
  bool HasFullAccess() const;

  int LockCount() const { return lockCount_; }
  TLockRange LockedRange() const { return lockRange_; }

  // Test seam: counts the system lock and unlock calls made by this process (all files).
  static uint64_t TEST_SystemLockCalls();

 private:
  void OpenFd(const std::string& name, int flags, TOpenMode mode);
  void Register();
  void Unregister();

  int fd_ = -1;
  std::string name_;
  TOpenMode mode_ = TOpenMode::ReadOnlyShared;
  int lockCount_ = 0;
  TLockRange lockRange_;
};

// Releases the locks of and closes every TDiskFile still open (also run at process exit).
void CloseAllDiskFiles();

}  // namespace tallimo::dbf

