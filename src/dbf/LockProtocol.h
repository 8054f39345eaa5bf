// The byte-range lock protocols tables, memos and indexes are shared by: which bytes each program
// locks for a record, an append, the whole table, an index update and a memo write, and how long a
// lock is waited for.
#pragma once

#include <cstdint>

namespace tallimo::dbf {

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

}  // namespace tallimo::dbf
