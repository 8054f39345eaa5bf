// DBF tables: the table object TDbfTable over one table file, its memo file (DbfMemo.h) and the
// index files attached to it (DbfIndexHook.h). New tables are made by TDbfBuilder (DbfBuilder.h),
// below the table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/CodePage.h"
#include "dbf/DbfField.h"
#include "dbf/DbfFormat.h"
#include "dbf/DiskFile.h"
#include "dbf/LockProtocol.h"
#include "dbf/Values.h"

namespace tallimo::dbf {

inline constexpr uint32_t kReadAheadBytes = 32768;

// Special record numbers for TDbfTable::Read.
inline constexpr int64_t kReadNext = -1;
inline constexpr int64_t kReadPrior = -2;
inline constexpr int64_t kReadFirst = -3;
inline constexpr int64_t kReadLast = -4;
inline constexpr int64_t kReadCurrent = -5;

enum class TDbfState { Browse, Bof, Eof };

struct TDbfOpenOptions {
  bool readOnly = false;
  bool exclusive = false;
  TLockProtocol lockProtocol = TLockProtocol::Default;
  bool translate = true;                         // TranslateASCII: ANSI <-> OEM for C and memo text
  TOemCodePage codePage = TOemCodePage::Cp437;
  bool useDeleted = false;                       // false: stepping passes over deleted records
  bool autoFlush = false;
  bool indexPageCache = true;                    // NTX pages kept between operations (NtxFile.h)
  uint32_t userId = 0;
  std::string password;                          // scrambled tables are not supported
};

class TDbfIndexHook;
class TDbfMemo;

// TDbfTable — one open table. Not copyable. Used by one thread at a time. The record buffer holds
// RecordLength() + 1 bytes, the last being 0x1A. Field numbers are 1-based.
class TDbfTable {
 public:
  TDbfTable();
  ~TDbfTable();  // Close(); never throws
  TDbfTable(const TDbfTable&) = delete;
  TDbfTable& operator=(const TDbfTable&) = delete;

  // Opens a table (".DBF" added when the name has no extension; found case-insensitively). A pack
  // of the table that was cut short is finished first (PackJournal.h), or the sharing message is
  // thrown while another program is still packing it. A shared open for writing that the system
  // refuses for want of permission (EACCES, EROFS, EPERM: a read-only folder) opens the table for
  // reading instead: Options().readOnly is then set, its memo and index files open read-only too,
  // and writes throw "Error writing to %s".
  // Throws "File %s could not be found", "Error on Read of file %s" (header or descriptors short),
  // "Table Header for %s is invalid" (version byte not accepted, or a header or record length
  // that does not match the descriptors), EDbfEncryption for passwords. Leaves the table before
  // its first record (state Bof, RecNo 0) with a blank buffer.
  void Open(const std::string& fileName, const TDbfOpenOptions& options = {});
  // Writes a pending header (re-read first), releases locks, closes table and memo files.
  // Attached indexes are forgotten (not closed). Never throws.
  void Close();
  bool IsOpen() const { return file_.IsOpen(); }

  // ---- header and fields
  const std::string& FileName() const { return file_.FileName(); }
  std::string BaseName() const;  // file name without folder and extension
  // The header as last read or written (recordCount: bytes 4..7, not the count in use).
  const TDbfHeader& Header() const { return header_; }
  uint32_t HeaderLength() const { return headerLength_; }
  uint32_t RecordLength() const { return recordLength_; }
  uint32_t RecordCount() const { return recordCount_; }
  bool HasMemoFields() const;

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const std::vector<TDbfField>& Fields() const { return fields_; }
  const TDbfField& Field(int n) const;  // 1..FieldCount(); "There is no field name %s" otherwise
  // Trailing spaces removed, case-insensitive, first match; 0 when none.
  int FieldNumber(std::string_view name) const;
  // Throws "There is no field name %s" with file name + "->" + name.
  const TDbfField& FieldByName(std::string_view name) const;

  // ---- navigation
  // n > 0: record n (n == RecordCount() + 1 after re-reading the header gives Eof without error);
  // or kReadNext, kReadPrior, kReadFirst, kReadLast, kReadCurrent. Stepping passes over deleted
  // records unless UseDeleted. Throws "Record number %d is not in table %s" for n <= 0 (other
  // than the special values) or beyond count + 1, "Error on Read of file %s" on a short read.
  TDbfState Read(int64_t n);
  bool Eof() const { return state_ == TDbfState::Eof; }
  bool Bof() const { return state_ == TDbfState::Bof; }
  uint32_t RecNo() const { return recno_; }  // current record (0 before the first)
  bool Deleted() const { return record_[0] != ' '; }  // any byte but a space counts as deleted

  // ---- record buffer
  const char* Record() const { return record_.data(); }
  char* Record() { return record_.data(); }
  // Blank record: spaces, N/F fields hold 0 in their format, memo fields spaces.
  void Blank();
  // True when field n was stored into since the record was read, appended or blanked.
  bool FieldChanged(int n) const;

  // ---- writing (throw when the table is read-only: "Error writing to %s")
  // Appends the buffer as a new record (byte 0 set to a space); returns its number and makes it
  // current. Index update locks, append lock (retried; "Can not Lock file %s"), header re-read,
  // record + 0x1A written, header written, indexes updated, locks released. When a step fails the
  // table and its indexes are put back as they were and the step's error is thrown (see
  // DbfTableWrite.cpp for the case that the disk refuses the undo as well).
  uint32_t Append();
  // Rewrites record n from the buffer; appends when n <= 0 or n > RecordCount(). A failure is
  // undone as for Append.
  void Write(int64_t n);
  // After a crash: a record left half written after the last whole one is cut off (the end mark
  // 0x1A put back), and the header is written when its record count is not the number of whole
  // records in the file. Under the index update locks, the append lock and the lock of the next
  // record, as an append (so no writer is half way). Returns what it did, "" when nothing was
  // wrong. Throws "Can not Lock file %s" and the disk-file errors.
  std::string RepairEnd();
  void Delete();  // current record: "*" and rewrite (not touched when already so)
  void Recall();  // current record: " " and rewrite
  void Flush();   // table, memo and index files

  // ---- typed access to the current record buffer
  std::string GetRaw(int n) const { return std::string(Field(n).Raw(record_.data())); }
  void PutRaw(int n, std::string_view text);
  // The string value: text without trailing spaces, OEM -> ANSI when translating (C, memo-less).
  std::string GetString(int n) const;
  // Stores text by the field's type (C translated to OEM when translating; N, D, L converted).
  void PutString(int n, std::string_view ansiText);
  double GetNumber(int n) const;
  bool PutNumber(int n, double v);  // false: did not fit, field unchanged
  TJulianDay GetDate(int n) const;
  void PutDate(int n, TJulianDay jd);
  bool GetLogical(int n) const;
  void PutLogical(int n, bool v);
  // "As text" (ANSI): C translated, memo fields their text, others per TDbfField::AsText.
  std::string AsText(int n);

  // ---- memo fields (the memo file is opened on first use: "File %s could not be found")
  uint32_t MemoSize(int n);
  std::string GetMemo(int n);                     // translated to ANSI when translating
  void PutMemo(int n, std::string_view ansiText);  // written now; the field gets the block number
  std::string GetMemoRaw(int n);                  // bytes as stored
  void PutMemoRaw(int n, std::string_view bytes);
  TDbfMemo& Memo();                               // opens on first use
  // After a switch that replaced the table's files by rename: TDiskFile::HoldReplaced for the
  // table file and the memo file when open.
  void HoldReplacedFiles();
  std::string MemoFileName() const;               // the name looked for

  // ---- code pages (Options().translate, Options().codePage)
  std::string ToOem(std::string_view ansi) const;    // unchanged when not translating
  std::string FromOem(std::string_view oem) const;   // unchanged when not translating

  // ---- locks (one range per open file: see TDiskFile; the protocol is Options().lockProtocol)
  bool LockRecord(uint32_t recno);  // one attempt; granted by count while the table lock is held
  void UnlockRecord();
  bool LockTable();                 // one attempt; re-reads the header when granted
  void UnlockTable();               // writes a header put off while it was held
  bool LockWholeFile();             // one attempt on (0, 0x7FFFFFFF)
  void UnlockWholeFile();
  // Index update lock on every attached index, with retries. On failure releases the ones taken
  // and throws "Can not Lock file %s" with that index file's name.
  void LockIndexFiles();
  void UnlockIndexFiles();

  // ---- indexes
  void AttachIndex(TDbfIndexHook* index);  // not owned
  void DetachIndex(TDbfIndexHook* index);
  const std::vector<TDbfIndexHook*>& Indexes() const { return indexes_; }

  // ---- header maintenance
  // Shared mode only: reads the 32 header bytes again and (lengthToo) recomputes the count from
  // the file length; marks the table changed by another program when count or change stamp differ.
  void ReReadHeader(bool lengthToo = true);
  bool ChangedByOther() const { return changedByOther_; }
  // Exclusive use: records written straight to the file (a pack's copy) are counted from the file
  // length, and the header is written with that count now.
  void TakeCountFromFile();

  // ---- sequential passes
  void SetReadAhead(bool on);
  bool ReadAhead() const { return readAhead_; }

  TDiskFile& File() { return file_; }
  const TDbfOpenOptions& Options() const { return options_; }

 private:
  void ReadHeaderAndDescriptors();
  void ComputeCountFromLength();  // also sets lastLength_
  uint64_t RecordOffset(uint32_t n) const;  // REQUIRES: n ≥ 1
  void ReadRecordAt(uint32_t n, char* dest);
  void WriteRecordAt(uint32_t n, const char* src, size_t length);
  // The undo of a failed append or rewrite (DbfTableWrite.cpp).
  void RollBack();
  void LockForAppend();
  // The byte of the record after the count, under the append lock; the count is taken from the
  // file length once it is held. countKnown false: the count may be from before, and a refused
  // byte is tried again at the length's count when that differs. False: refused.
  bool TryLockNewRecord(bool countKnown);
  void ReleaseWriteLocks();
  void EndFailedWrite();
  void FinishPendingUndo();
  TDbfState StepTo(int64_t start, int direction);
  void RequireWritable();
  void RewriteCurrent();
  void ClearChanged();
  // Writes the header now when open for writing, dirty and the table lock is not held.
  void WriteHeader();

  TDiskFile file_;
  std::unique_ptr<TDbfMemo> memo_;
  TDbfOpenOptions options_;
  TDbfHeader header_;
  uint32_t headerLength_ = 0;
  uint32_t recordLength_ = 0;
  uint32_t recordCount_ = 0;
  uint64_t lastLength_ = 0;  // the file length ComputeCountFromLength last read
  uint32_t lastStamp_ = 0;
  std::vector<TDbfField> fields_;
  std::vector<char> record_;        // RecordLength() + 1
  std::vector<bool> changed_;       // per field (index 0 unused)
  uint32_t recno_ = 0;
  TDbfState state_ = TDbfState::Bof;
  bool headerDirty_ = false;
  bool changedByOther_ = false;
  bool tableLocked_ = false;
  std::vector<TDbfIndexHook*> indexes_;
  // What a failed append or rewrite must put back, and the locks held for it.
  struct TUndo {
    bool active = false;         // steps to undo were taken
    bool append = false;         // an append (else a rewrite of recno)
    uint32_t recno = 0;
    uint32_t oldCount = 0;       // append: the record count before
    uint64_t oldSize = 0;        // append: the file length before
    std::string bytes;           // append: the bytes the new record covered; rewrite: the old record
    bool headerWritten = false;  // oldHeader must go back
    uint8_t oldHeader[kDbfHeaderSize] = {};
    bool wasDirty = false;       // headerDirty_ before
    bool appendLocked = false;   // the append lock is held
    bool recordLocked = false;   // append: the new record's lock (recordLock) is held as well
    TLockRange recordLock;
    bool indexesLocked = false;  // the index update locks are held
  };
  TUndo undo_;
  bool readAhead_ = false;
  std::vector<char> aheadBuf_;
  uint32_t aheadFirst_ = 0;  // first record in the read-ahead buffer (0: empty)
  uint32_t aheadCount_ = 0;
};

}  // namespace tallimo::dbf

