// DBF tables: the table object TDbfTable over one table file, its memo file and the index files
// attached to it. Including this header gives the whole table-level API: fields (DbfField.h),
// creation (DbfBuilder.h), memo files (DbfMemo.h), code pages (CodePage.h), disk files, locks
// and the engine's exceptions (DiskFile.h).
//
// Table file (little-endian):
//   0 version | 1..3 date of last header write (yy mod 100, mm, dd) | 4 record count (u32) |
//   8 header length (u16) | 10 record length (u16) | 12..14 kept | 15 scramble flag |
//   16 change stamp (u32) | 20 user number (u32) | 24..27 kept | 28 table flags | 29..31 kept
//   32.. field descriptors of 32 bytes, 0x0D, records, 0x1A
// The record count used for reading is always (file length - header length) / record length.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/CodePage.h"
#include "dbf/DbfBuilder.h"
#include "dbf/DbfField.h"
#include "dbf/DbfMemo.h"
#include "dbf/DiskFile.h"

namespace tallimo::dbf {

inline constexpr uint32_t kDbfHeaderSize = 32;      // fixed part of the header
inline constexpr uint32_t kDbfDescriptorSize = 32;  // one field descriptor
inline constexpr uint8_t kDbfTerminator = 0x0D;     // after the last descriptor
inline constexpr uint8_t kDbfEndOfFile = 0x1A;      // after the last record
inline constexpr uint8_t kDbfVersionPlain = 0x03;
inline constexpr uint8_t kDbfVersionMemo = 0x83;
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
  uint32_t userId = 0;
  std::string password;                          // scrambled tables are not supported
};

class TDbfTable;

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
};

// TDbfTable — one open table. Not copyable. Used by one thread at a time. The record buffer holds
// RecordLength() + 1 bytes, the last being 0x1A. Field numbers are 1-based.
class TDbfTable {
 public:
  TDbfTable();
  ~TDbfTable();  // Close(); never throws
  TDbfTable(const TDbfTable&) = delete;
  TDbfTable& operator=(const TDbfTable&) = delete;

  // Opens a table (".DBF" added when the name has no extension; found case-insensitively).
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
  uint8_t Version() const { return header_[0]; }
  uint32_t HeaderLength() const { return headerLength_; }
  uint32_t RecordLength() const { return recordLength_; }
  uint32_t RecordCount() const { return recordCount_; }
  uint32_t HeaderRecordCount() const;  // bytes 4..7 as last read or written
  const uint8_t* RawHeader() const { return header_; }  // 32 bytes
  bool HasMemoFields() const;

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  const std::vector<TDbfField>& Fields() const { return fields_; }
  const TDbfField& Field(int n) const;  // 1..FieldCount(); "There is no field name %s" otherwise
  // Trailing spaces removed, case-insensitive, first match; 0 when none.
  int FieldNumber(std::string_view name) const;
  // Throws "There is no field name %s" with file name + "->" + name.
  const TDbfField& FieldByName(std::string_view name) const;
  std::string FieldName(int n) const { return Field(n).name; }
  char FieldType(int n) const { return Field(n).type; }
  uint32_t FieldLength(int n) const { return Field(n).width; }
  uint32_t FieldDecimals(int n) const { return Field(n).decimals; }

  // ---- navigation
  // n > 0: record n (n == RecordCount() + 1 after re-reading the header gives Eof without error);
  // or kReadNext, kReadPrior, kReadFirst, kReadLast, kReadCurrent. Stepping passes over deleted
  // records unless UseDeleted. Throws "Record number %d is not in table %s" for n <= 0 (other
  // than the special values) or beyond count + 1, "Error on Read of file %s" on a short read.
  TDbfState Read(int64_t n);
  TDbfState State() const { return state_; }
  bool Eof() const { return state_ == TDbfState::Eof; }
  bool Bof() const { return state_ == TDbfState::Bof; }
  uint32_t RecNo() const { return recno_; }  // current record (0 before the first)
  bool Deleted() const { return record_[0] != ' '; }  // any byte but a space counts as deleted
  bool UseDeleted() const { return options_.useDeleted; }
  void SetUseDeleted(bool on) { options_.useDeleted = on; }

  // ---- record buffer
  const char* Record() const { return record_.data(); }
  char* Record() { return record_.data(); }
  // Blank record: spaces, N/F fields hold 0 in their format, memo fields spaces.
  void Blank();
  void SetRecord(std::string_view image);  // copies RecordLength() bytes into the buffer
  bool FieldChanged(int n) const;
  void ClearChanged();

  // ---- writing (throw when the table is read-only: "Error writing to %s")
  // Appends the buffer as a new record (byte 0 set to a space); returns its number and makes it
  // current. Index update locks, append lock (retried; "Can not Lock file %s"), header re-read,
  // record + 0x1A written, header written, indexes updated, locks released.
  uint32_t Append();
  // Rewrites record n from the buffer; appends when n <= 0 or n > RecordCount().
  void Write(int64_t n);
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
  std::string MemoFileName() const;               // the name looked for

  // ---- code pages
  bool Translate() const { return options_.translate; }
  void SetTranslate(bool on) { options_.translate = on; }
  TOemCodePage CodePage() const { return options_.codePage; }
  std::string ToOem(std::string_view ansi) const;    // unchanged when not translating
  std::string FromOem(std::string_view oem) const;   // unchanged when not translating

  // ---- locks (one range per open file: see TDiskFile)
  TLockProtocol LockProtocol() const { return options_.lockProtocol; }
  void SetLockProtocol(TLockProtocol p) { options_.lockProtocol = p; }
  bool LockRecord(uint32_t recno);  // one attempt; granted by count while the table lock is held
  void UnlockRecord();
  bool LockTable();                 // one attempt; re-reads the header when granted
  void UnlockTable();               // writes a header put off while it was held
  bool HoldsTableLock() const { return tableLocked_; }
  bool LockWholeFile();             // one attempt on (0, 0x7FFFFFFF)
  bool LockWholeFileRetry();        // with retries
  void UnlockWholeFile();
  bool HasFullAccess() const { return file_.HasFullAccess(); }
  // Index update lock on every attached index, with retries. On failure releases the ones taken
  // and throws "Can not Lock file %s" with that index file's name.
  void LockIndexFiles();
  void UnlockIndexFiles();

  // ---- indexes
  void AttachIndex(TDbfIndexHook* index);  // not owned
  void DetachIndex(TDbfIndexHook* index);
  const std::vector<TDbfIndexHook*>& Indexes() const { return indexes_; }

  // ---- header maintenance
  // Shared mode only: reads the 32 header bytes again and recomputes the count from the file
  // length; marks the table changed by another program when count or change stamp differ.
  void ReReadHeader();
  bool ChangedByOther() const { return changedByOther_; }
  void ClearChangedByOther() { changedByOther_ = false; }
  // Writes the header now when open for writing, dirty and the table lock is not held.
  void WriteHeader();

  // ---- sequential passes
  void SetReadAhead(bool on);
  bool ReadAhead() const { return readAhead_; }

  TDiskFile& File() { return file_; }
  const TDbfOpenOptions& Options() const { return options_; }
  void SetAutoFlush(bool on) { options_.autoFlush = on; }
  void SetUserId(uint32_t id) { options_.userId = id; }

 private:
  void ReadHeaderAndDescriptors();
  void ComputeCountFromLength();
  void ReadRecordAt(uint32_t n, char* dest);
  void WriteRecordAt(uint32_t n, const char* src, size_t length);
  TDbfState StepTo(int64_t start, int direction);
  void RequireWritable();
  void RewriteCurrent();

  TDiskFile file_;
  std::unique_ptr<TDbfMemo> memo_;
  TDbfOpenOptions options_;
  uint8_t header_[kDbfHeaderSize] = {};
  uint32_t headerLength_ = 0;
  uint32_t recordLength_ = 0;
  uint32_t recordCount_ = 0;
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
  bool readAhead_ = false;
  std::vector<char> aheadBuf_;
  uint32_t aheadFirst_ = 0;  // first record in the read-ahead buffer (0: empty)
  uint32_t aheadCount_ = 0;
};

}  // namespace tallimo::dbf

