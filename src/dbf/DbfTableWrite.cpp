// The table object, writing: appends and rewrites under the index update locks, with the undo
// that puts a failed one back.
//
// An append or rewrite changes the table file and every attached index. When any step fails, the
// steps already done are undone before the error goes to the caller: the indexes put back the
// pages they overwrote (TDbfIndexHook::RollbackChange), an appended record is cut off again and
// the bytes it covered restored, a rewritten record gets its old bytes back, and a header already
// written gets its old bytes back. The table and its indexes are then as they were before the
// call. When the undo itself fails (the disk refuses every write), the locks that keep other
// writers away stay held, and the undo is tried again before the next write and at Close.
#include <cstring>
#include <exception>

#include "dbf/DbfError.h"
#include "dbf/DbfIndexHook.h"
#include "dbf/DbfMemo.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"

namespace tallimo::dbf {

void TDbfTable::RequireWritable() {
  if (!file_.IsOpen() || file_.ReadOnly())
    ThrowDbf(TDbfErrorKind::kWrite, msg::kWrite, {FileName()}, FileName());
}

uint64_t TDbfTable::RecordOffset(uint32_t n) const {
  return headerLength_ + static_cast<uint64_t>(n - 1) * recordLength_;
}

void TDbfTable::WriteRecordAt(uint32_t n, const char* src, size_t length) {
  file_.WriteAt(RecordOffset(n), src, length);
  if (readAhead_ && aheadCount_ > 0 && n >= aheadFirst_ && n < aheadFirst_ + aheadCount_)
    std::memcpy(aheadBuf_.data() + static_cast<size_t>(n - aheadFirst_) * recordLength_, src, recordLength_);
}

// ---------------------------------------------------------------------------------------------
// Undo

void TDbfTable::RollBack() {
  TUndo& u = undo_;
  for (TDbfIndexHook* index : indexes_) index->RollbackChange();
  if (u.append) {
    file_.TruncateOwnAppend(u.oldSize);
    if (!u.bytes.empty()) file_.WriteAt(RecordOffset(u.recno), u.bytes.data(), u.bytes.size());
    recordCount_ = u.oldCount;
  } else {
    WriteRecordAt(u.recno, u.bytes.data(), recordLength_);
  }
  if (u.headerWritten) {
    file_.WriteAt(0, u.oldHeader, kDbfHeaderSize);
    TDbfHeader old = TDbfHeader::Decode(u.oldHeader);
    old.headerLength = header_.headerLength;
    old.recordLength = header_.recordLength;
    header_ = old;
    lastStamp_ = old.stamp;
  }
  aheadCount_ = 0;
  headerDirty_ = u.wasDirty;
  u.active = false;
}

void TDbfTable::ReleaseWriteLocks() {
  TUndo& u = undo_;
  if (u.recordLocked) {
    u.recordLocked = false;
    try {
      file_.UnlockAlso(u.recordLock);
    } catch (...) {
    }
  }
  if (u.appendLocked) {
    u.appendLocked = false;
    try {
      file_.Unlock();
    } catch (...) {
    }
  }
  if (u.indexesLocked) {
    u.indexesLocked = false;
    try {
      UnlockIndexFiles();
    } catch (...) {
    }
  }
}

void TDbfTable::EndFailedWrite() {
  if (undo_.active) {
    try {
      RollBack();
    } catch (...) {
      return;  // the locks stay held until the undo is done
    }
  }
  ReleaseWriteLocks();
  undo_ = TUndo{};
}

void TDbfTable::FinishPendingUndo() {
  if (!undo_.active) return;
  RollBack();
  ReleaseWriteLocks();
  undo_ = TUndo{};
}

// ---------------------------------------------------------------------------------------------
// Append and rewrite

// The locks of an append, in the order every program takes them: the index update locks, the
// append lock, then the byte of the record about to be added, kept with the append lock until the
// append is complete. Another program's lock of the whole table covers the record locks but not
// the append lock, so it is this byte that keeps appends out while the table is locked elsewhere.
// Another program appending holds the byte of the same new record until its header is written:
// once the byte is ours the count is taken again from the file length, and when a record arrived
// meanwhile the append moves on to the next one.
//
// A refused record byte is not waited for with the other locks held: whoever holds it (another
// program's file lock, or its append) may be waiting for one of them. Everything is released, and
// after the retry pause taken again from the first, at most kLockAttempts rounds; then "Can not
// Lock file", nothing written. The table lock of this object needs none of it.
void TDbfTable::LockForAppend() {
  for (int round = 0;; ++round) {
    LockIndexFiles();
    undo_ = TUndo{};
    undo_.indexesLocked = true;
    undo_.wasDirty = headerDirty_;
    if (!tableLocked_) {
      if (!file_.LockRetry(AppendLockRange(options_.lockProtocol)))
        ThrowDbf(TDbfErrorKind::kCanNotLock, msg::kCanNotLock, {FileName()}, FileName());
      undo_.appendLocked = true;
    }
    // The length is read once the new record's byte is held (TryLockNewRecord), which settles
    // it; the count known before only names the byte to try first.
    ReReadHeader(tableLocked_);
    if (tableLocked_ || TryLockNewRecord(false)) return;
    ReleaseWriteLocks();
    if (round + 1 >= kLockAttempts)
      ThrowDbf(TDbfErrorKind::kCanNotLock, msg::kCanNotLock, {FileName()}, FileName());
    CurrentEnv().SleepMs(kLockRetryMs);
  }
}

bool TDbfTable::TryLockNewRecord(bool countKnown) {
  for (;;) {
    const uint32_t recno = recordCount_ + 1;
    const TLockRange r =
        RecordLockRange(options_.lockProtocol, recno, !indexes_.empty(), headerLength_, recordLength_);
    if (!file_.TryLockAlso(r)) {
      if (countKnown) return false;
      // Refused on a count from before: records may have come since, and the byte to take is
      // another one.
      countKnown = true;
      const uint32_t before = recordCount_;
      ComputeCountFromLength();
      if (recordCount_ == before) return false;
      changedByOther_ = true;
      continue;
    }
    undo_.recordLocked = true;
    undo_.recordLock = r;
    countKnown = true;
    ComputeCountFromLength();
    if (recordCount_ + 1 == recno) return true;
    changedByOther_ = true;
    undo_.recordLocked = false;
    file_.UnlockAlso(r);
  }
}

uint32_t TDbfTable::Append() {
  RequireWritable();
  FinishPendingUndo();
  uint32_t recno = 0;
  try {
    LockForAppend();
    record_[0] = ' ';
    record_[recordLength_] = static_cast<char>(kDbfEndOfFile);
    recno = recordCount_ + 1;
    // What the undo needs: the length before and the bytes the new record will cover: the end
    // mark (put back as the end mark, unread), or the rest of a record another program left half
    // written. In shared mode the length was read just now under the locks that keep other
    // writers from the end of the file.
    undo_.append = true;
    undo_.recno = recno;
    undo_.oldCount = recordCount_;
    undo_.oldSize = file_.Exclusive() ? file_.Size() : lastLength_;
    uint64_t at = RecordOffset(recno);
    if (undo_.oldSize == at + 1) {
      undo_.bytes.assign(1, static_cast<char>(kDbfEndOfFile));
    } else if (undo_.oldSize > at) {
      undo_.bytes.resize(static_cast<size_t>(undo_.oldSize - at));
      undo_.bytes.resize(file_.ReadAt(at, undo_.bytes.data(), undo_.bytes.size()));
    }
    header_.Encode(undo_.oldHeader);
    for (TDbfIndexHook* index : indexes_) index->BeginChange();
    undo_.active = true;
    headerDirty_ = true;
    WriteRecordAt(recno, record_.data(), recordLength_ + 1);
    recordCount_ = recno;
    undo_.headerWritten = !tableLocked_;
    WriteHeader();
    for (TDbfIndexHook* index : indexes_) index->RecordAppended(*this, recno, record_.data());
    for (TDbfIndexHook* index : indexes_) index->CommitChange();
    undo_.active = false;
  } catch (...) {
    EndFailedWrite();
    throw;
  }
  recno_ = recno;
  state_ = TDbfState::Browse;
  TUndo done = undo_;
  undo_ = TUndo{};
  // Every lock is released; the first failure is reported.
  std::exception_ptr failure;
  auto release = [&failure](auto&& unlock) {
    try {
      unlock();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  };
  if (done.recordLocked && done.appendLocked) {
    release([&] { file_.UnlockWithAlso(done.recordLock); });
  } else {
    if (done.recordLocked) release([&] { file_.UnlockAlso(done.recordLock); });
    if (done.appendLocked) release([&] { file_.Unlock(); });
  }
  release([&] { UnlockIndexFiles(); });
  if (failure) std::rethrow_exception(failure);
  ClearChanged();
  if (options_.autoFlush) Flush();
  return recno;
}

void TDbfTable::Write(int64_t n) {
  RequireWritable();
  FinishPendingUndo();
  if (n > recordCount_ && !file_.Exclusive()) ReReadHeader();
  if (n <= 0 || n > recordCount_) {
    Append();
    return;
  }
  uint32_t recno = static_cast<uint32_t>(n);
  LockIndexFiles();
  undo_ = TUndo{};
  undo_.indexesLocked = true;
  undo_.wasDirty = headerDirty_;
  try {
    // The record as stored: the undo and the indexes' old keys.
    undo_.recno = recno;
    undo_.bytes.resize(recordLength_);
    if (file_.ReadAt(RecordOffset(recno), undo_.bytes.data(), recordLength_) < recordLength_)
      ThrowDbf(TDbfErrorKind::kRead, msg::kRead, {FileName()}, FileName());
    for (TDbfIndexHook* index : indexes_) index->BeginChange();
    undo_.active = true;
    headerDirty_ = true;
    WriteRecordAt(recno, record_.data(), recordLength_);
    ReReadHeader();
    header_.Encode(undo_.oldHeader);
    undo_.headerWritten = !tableLocked_;
    WriteHeader();
    for (TDbfIndexHook* index : indexes_)
      index->RecordRewritten(*this, recno, undo_.bytes.data(), record_.data());
    for (TDbfIndexHook* index : indexes_) index->CommitChange();
    undo_.active = false;
  } catch (...) {
    EndFailedWrite();
    throw;
  }
  undo_ = TUndo{};
  recno_ = recno;
  state_ = TDbfState::Browse;
  UnlockIndexFiles();
  ClearChanged();
  if (options_.autoFlush) Flush();
}

void TDbfTable::RewriteCurrent() { Write(recno_); }

// ---------------------------------------------------------------------------------------------
// After a crash

std::string TDbfTable::RepairEnd() {
  RequireWritable();
  FinishPendingUndo();
  std::string done;
  try {
    LockForAppend();
    if (file_.Exclusive()) ComputeCountFromLength();
    const uint64_t end = headerLength_ + static_cast<uint64_t>(recordCount_) * recordLength_;
    const uint64_t size = lastLength_;
    bool endMarkLost = false;
    if (size == end + 1) {
      uint8_t last = 0;
      endMarkLost = file_.ReadAt(end, &last, 1) == 1 && last != kDbfEndOfFile;
    }
    if (size > end + 1 || endMarkLost) {
      const char mark = static_cast<char>(kDbfEndOfFile);
      file_.TruncateOwnAppend(end);
      file_.WriteAt(end, &mark, 1);
      lastLength_ = end + 1;
      aheadCount_ = 0;
      done = "a half-written record (" + std::to_string(size - end) +
             " bytes) removed after record " + std::to_string(recordCount_);
    }
    if (header_.recordCount != recordCount_) {
      const uint32_t before = header_.recordCount;
      headerDirty_ = true;
      WriteHeader();
      if (!done.empty()) done += "; ";
      done += "record count in the header " + std::to_string(before) + " set to " + std::to_string(recordCount_);
    }
  } catch (...) {
    ReleaseWriteLocks();
    undo_ = TUndo{};
    throw;
  }
  ReleaseWriteLocks();
  undo_ = TUndo{};
  return done;
}

void TDbfTable::Delete() {
  if (state_ != TDbfState::Browse || record_[0] == '*') return;
  record_[0] = '*';
  RewriteCurrent();
}

void TDbfTable::Recall() {
  if (state_ != TDbfState::Browse || record_[0] == ' ') return;
  record_[0] = ' ';
  RewriteCurrent();
}

void TDbfTable::Flush() {
  file_.Flush();
  if (memo_ && memo_->IsOpen()) memo_->File().Flush();
  for (TDbfIndexHook* index : indexes_) index->IndexDiskFile().Flush();
}

// ---------------------------------------------------------------------------------------------
// Index update locks

void TDbfTable::LockIndexFiles() {
  TLockRange range = IndexUpdateLockRange(options_.lockProtocol);
  for (size_t i = 0; i < indexes_.size(); ++i) {
    TDiskFile& f = indexes_[i]->IndexDiskFile();
    if (!f.LockRetry(range)) {
      for (size_t k = 0; k < i; ++k) {
        try {
          indexes_[k]->IndexDiskFile().Unlock();
        } catch (...) {
        }
      }
      ThrowDbf(TDbfErrorKind::kCanNotLock, msg::kCanNotLock, {f.FileName()}, f.FileName());
    }
  }
}

void TDbfTable::UnlockIndexFiles() {
  std::exception_ptr first;
  for (TDbfIndexHook* index : indexes_) {
    try {
      index->IndexDiskFile().Unlock();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace tallimo::dbf
