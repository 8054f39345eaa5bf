// TDbfDataSet — the record-set component through which the program uses one DBF table: its
// properties, the database folder found through the alias list ("DbfAlias.cfg", section "Alias"),
// open with index files, stepping in record or index order with deleted records and a filter
// hidden, append / edit / post / delete, Find in the selected index, Pack, CreateIndex and the
// progress reports (OnStatus).
//
// Field values are TDbfValue variants: null, text (ANSI), whole number, real number, boolean or
// date (TDbfDate, a Julian day number).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dbf/DbfTable.h"
#include "dbf/ExpHandler.h"
#include "dbf/IndexBase.h"
#include "dbf/LockProtocol.h"
#include "dbf/Values.h"

namespace tallimo::dbf {

class TNtxFile;
class TExpTableSource;

// ---------------------------------------------------------------------------------------------

struct TDbfDate {
  TJulianDay jd = kNoDate;
  bool operator==(const TDbfDate&) const = default;
};
using TDbfValue = std::variant<std::monostate, std::string, int64_t, double, bool, TDbfDate>;

enum class TFieldKind { String, SmallInt, Integer, LargeInt, Float, Date, Boolean, Memo, Blob, DateTime, Currency };
enum class TLargeIntegerAs { asInteger, asLargeInt, asFloat };
enum class TDataSetState { Inactive, Browse, Edit, Insert };

struct TDataField {
  std::string name;
  TFieldKind kind = TFieldKind::String;
  int size = 0;     // string fields: the width
  int fieldNo = 0;  // 1-based number in the table
};

struct TFilterOptions {
  bool caseInsensitive = false;
  bool noPartialCompare = false;
};

class TDbfDataSet {
 public:
  TDbfDataSet();
  ~TDbfDataSet();  // Close(); never throws
  TDbfDataSet(const TDbfDataSet&) = delete;
  TDbfDataSet& operator=(const TDbfDataSet&) = delete;

  // ---- properties (set while closed unless said otherwise)
  const std::string& DatabaseName() const { return databaseName_; }
  void SetDatabaseName(const std::string& name);  // see the alias list rules
  // The folder of the table files, ending with "/".
  std::string DatabaseFolder() const;
  const std::string& TableName() const { return tableName_; }
  void SetTableName(const std::string& name);  // empties IndexFiles
  const std::vector<std::string>& IndexFiles() const { return indexFiles_; }
  // On an open dataset closes every index file and opens the listed ones.
  void SetIndexFiles(const std::vector<std::string>& files);
  const std::string& IndexName() const { return indexName_; }
  // Selects the tag (case-insensitive), "" for record order; "Cannot find index tag %s".
  void SetIndexName(const std::string& tag);

  bool exclusive = false;
  bool readOnly = false;
  bool autoFlush = false;
  bool useDeleted = false;
  bool translateAscii = true;
  TLockProtocol lockProtocol = TLockProtocol::Default;
  TLargeIntegerAs largeIntegerAs = TLargeIntegerAs::asInteger;
  uint32_t userId = 0;
  bool exactCount = false;
  std::string encryptionKey;
  TFilterOptions filterOptions;
  TStatusReport onStatus;                                   // (stat1, stat2, stat3)
  std::function<bool(TDbfDataSet&)> onFilterRecord;         // false hides the record

  const std::string& Filter() const { return filter_; }
  void SetFilter(const std::string& text);
  bool Filtered() const { return filtered_; }
  void SetFiltered(bool on);
  static std::string About() { return "Tallimo DBF engine 14.8"; }

  // ---- open and close
  void Open();
  void Close();  // never throws
  bool Active() const { return table_ != nullptr; }
  TDataSetState State() const { return state_; }

  // ---- fields
  const std::vector<TDataField>& Fields() const { return fields_; }
  const TDataField* FindField(const std::string& name) const;
  const TDataField& FieldByName(const std::string& name) const;  // "Field '%s' not found"
  TDbfValue FieldValue(const std::string& name);
  // In edit or insert state only ("Dataset not in edit or insert mode").
  void SetFieldValue(const std::string& name, const TDbfValue& value);
  std::string FieldText(const std::string& name);  // the value as text ("" for null)

  // ---- navigation (records hidden by UseDeleted or the filter are passed over)
  void First();
  void Last();
  void Next();
  void Prior();
  bool Eof() const { return eof_; }
  bool Bof() const { return bof_; }
  uint32_t RecNo() const;
  void SetRecNo(uint32_t recno);
  uint32_t RecordCount();
  std::string Bookmark() const;
  void GotoBookmark(const std::string& bookmark);  // "Bookmark is invalid for table ..."

  // ---- changes
  void Append();
  void Edit();  // record lock, one attempt: "Record is locked by another user"
  void Post();
  void Cancel();
  void Delete();

  // ---- engine operations
  // Seeks key (ANSI) in the selected tag; see the class comment.
  bool Find(const std::string& key, bool exact, bool nearest);
  // Rewrites the table without its deleted records, with its memo texts, and builds its open
  // indexes again; the dataset is then on the first record with its selection and filter as
  // before. Needs an exclusive dataset ("%s requires full access to file %s" with "Pack").
  // The new files replace the old ones through a journal (PackJournal.h): when Pack throws, the table
  // is whole in its old or its new form; when the switch itself failed the dataset is closed and
  // the next open of the table finishes it.
  void Pack();
  // Pack that also builds the index files of `build` for the new table (as CreateIndex would:
  // ascending, duplicates allowed, no FOR condition; a file of that name is replaced, held
  // exclusively meanwhile) and puts them in place in the same switch, so that the table is never
  // found with index files of its old records. They are open on the dataset afterwards (added to
  // IndexFiles). A name without folder is in the database folder; ".ntx" only.
  struct TPackIndex {
    std::string fileName;
    std::string keyExpr;
  };
  void Pack(const std::vector<TPackIndex>& build);
  // order: 0 ascending, 1 descending, 7 / 8 the same with upper-cased character keys.
  // duplicates 0 makes the index unique.
  void CreateIndex(const std::string& fileName, const std::string& tagName, const std::string& keyExpr,
                   const std::string& forExpr, int duplicates, int order);
  // 0, or -1 when that file is already open.
  int OpenIndexFile(const std::string& fileName);
  // The cheap look, under the index update locks, that every open index file is one of this
  // table's (TNtxFile::SpotCheck): "" when so, else "Index file <file> is not an index of <table>:
  // <what is wrong>". The dataset goes to its first record afterwards.
  std::string ForeignIndex();
  void SetIndexList(const std::string& listText, const std::string& tagName);
  // Holds the index read lock of the selected tag (shared with other readers, keeping writers
  // out) from Begin to End, so that several moves — a whole listing — see one state of the index.
  // Counted; nothing without a selected tag; released at the latest when the index files close.
  // Every move of the dataset holds it for its own length anyway. Begin throws "Can not Lock file
  // %s" when a writer keeps it for the whole lock timeout.
  void BeginIndexReading();
  void EndIndexReading();  // never throws
  class TReading {
   public:
    explicit TReading(TDbfDataSet& d) : d_(d) { d_.BeginIndexReading(); }
    ~TReading() { d_.EndIndexReading(); }
    TReading(const TReading&) = delete;
    TReading& operator=(const TReading&) = delete;

   private:
    TDbfDataSet& d_;
  };

  // The open table (null when closed); Pack puts a new object in its place.
  TDbfTable* Table() { return table_.get(); }

 private:
  void CheckActive() const;
  void BuildFields();  // the field objects of the open table
  void CheckBusy() const;
  std::string ResolveIndexName(const std::string& name) const;
  void OpenIndexes(bool atOpen);
  void CloseIndexes();
  void CompileFilter();
  bool Hidden();
  bool ReadRecord(uint32_t recno);
  void GoToEnd(bool first);  // First and Last
  void Step(bool forward);   // Next and Prior
  void StepFromIndex(bool forward);
  void StepFromRecord(int64_t from, bool forward);
  void SetPosition(bool found);
  void Resync();
  void PostIfEditing();
  void Report(int a, int b, int c) const;
  TNtxFile* FindTag(const std::string& tag) const;
  // The steps of Pack (DbfPack.cpp), on what the pack has made so far.
  struct TPackWork;
  void PackCopy(TPackWork& w);
  void PackIndexes(TPackWork& w, const std::vector<TPackIndex>& build);
  void PackWriteJournal(TPackWork& w);
  void PackFailedBeforeJournal(TPackWork& w);
  bool PackSwitch(TPackWork& w);
  void PackTakeNewFiles(TPackWork& w, bool renamedInPlace);

  std::string databaseName_;
  std::string tableName_;
  std::vector<std::string> indexFiles_;
  std::string indexName_;
  std::string filter_;
  bool filtered_ = false;

  std::unique_ptr<TDbfTable> table_;
  std::vector<std::unique_ptr<TNtxFile>> indexes_;
  TNtxFile* selected_ = nullptr;
  TNtxFile* readLocked_ = nullptr;  // the index whose read lock BeginIndexReading took
  int readLocks_ = 0;
  std::unique_ptr<TExpTableSource> filterSource_;
  std::unique_ptr<TExpHandler> filterExp_;
  std::vector<TDataField> fields_;
  TDataSetState state_ = TDataSetState::Inactive;
  bool eof_ = true;
  bool bof_ = true;
  uint32_t current_ = 0;      // record the dataset is on (0: none)
  uint32_t beforeInsert_ = 0;
  bool busy_ = false;
};

}  // namespace tallimo::dbf

