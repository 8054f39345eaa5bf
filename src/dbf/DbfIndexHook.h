// TDbfIndexHook: what the table asks of an index file attached to it (TDbfTable::AttachIndex).
// The NTX tree (NtxFile.h) implements it; the table (DbfTableWrite.cpp) calls it.
#pragma once

#include <cstdint>

namespace tallimo::dbf {

class TDbfTable;
class TDiskFile;

// An index file kept up to date by the table. The index code implements this and attaches the
// index with TDbfTable::AttachIndex; the table takes the index update lock of IndexDiskFile()
// around every append and rewrite (LockIndexFiles) and calls the hooks while holding it.
class TDbfIndexHook {
 public:
  virtual ~TDbfIndexHook() = default;
  // The open index file; the table locks IndexUpdateLockRange(protocol) on it.
  virtual TDiskFile& IndexDiskFile() = 0;
  // A record was appended; `record` is its image (RecordLength() bytes).
  virtual void RecordAppended(TDbfTable& table, uint32_t recno, const char* record) = 0;
  // Record recno was rewritten from oldRecord to newRecord (both RecordLength() bytes).
  virtual void RecordRewritten(TDbfTable& table, uint32_t recno, const char* oldRecord,
                               const char* newRecord) = 0;
  // One append or rewrite is one change: the table calls BeginChange on every attached index
  // (under the update locks) before the first hook, then CommitChange after the last hook, or
  // RollbackChange when the write failed anywhere. Until then the index keeps what it needs to
  // put back every page it overwrites. RollbackChange throws the disk errors and may then be
  // called again; it does nothing outside a change.
  virtual void BeginChange() {}
  virtual void CommitChange() {}
  virtual void RollbackChange() {}
};

}  // namespace tallimo::dbf
