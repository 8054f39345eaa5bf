// The data module TDM: the program's one SQL connection ZConnection, the start-up connect
// and schema upkeep, the record listing (FieldsOf, RecordLine), the DBF command family, its DBF
// datasets tGeneric and tWork with the data folder, and the table maintenance (SafePack,
// ReindexGeneral with its progress reports).
//
// Created once at start-up and living to the end (the server, app/Server.h, owns it). Every
// operation runs holding the handler lock (core/HandlerLock.h): requests on a worker, start-up
// and window actions on the event thread. ZConnection may also be used without it (Quick Edit).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/FilterParser.h"
#include "db/SqlConnection.h"
#include "db/SqlQuery.h"
#include "dbf/DbfDataSet.h"
#include "net/AwkParser.h"
#include "net/RxTx.h"

namespace tallimo::core {
class TSettings;
}
namespace tallimo::dbf {
class TDbfDataSet;
}

namespace tallimo::db {

class TDM {
 public:
  // settings: the program's settings file (not owned; may be null, then UpgradeSchema
  // does nothing). home: folder of the embedded database file "POS.fdb".
  TDM(core::TSettings* settings, const std::string& home);
  TDM(const TDM&) = delete;
  TDM& operator=(const TDM&) = delete;

  TSqlConnection ZConnection;

  // Provider 0 sets Protocol "firebird-2.1", 1 "mssql", any other keeps it; then host, user,
  // password (and for provider 0 on a Firebird server the database, when the settings'
  // "Firebird"/"Database" names one: an alias other than "POS", or a path there), Connect and
  // UpgradeSchema. A failed Connect goes to ConnectFailed (the crash reporter by default) and is
  // not passed on; the schema upkeep then waits for the next start. A failure of UpgradeSchema
  // is passed on.
  void SqlConnect(int provider, const std::string& host, const std::string& user,
                  const std::string& password);
  std::function<void(const std::string& message)> ConnectFailed;

  // A query on ZConnection with `sql` (and parameters), opened. The caller owns it.
  // Throws ESqlError; nothing is left open then.
  std::unique_ptr<TSqlQuery> OpenQuery(const std::string& sql, const TSqlParams& params = {});
  // Creates the table when the catalogue lacks it (names are the program's own texts); a
  // creation that fails because another server on the database made the table meanwhile is
  // taken as done.
  void EnsureTable(const std::string& table, const std::vector<std::string>& columns);
  // Compares the program's version with "DB"/"db_version"; see the .cpp.
  void UpgradeSchema();
  // "14.08.01 0070": the program's version with build number.
  std::string VersionWithBuild;

  // ---- Record listing ----
  // Descriptor line NAME;T;LEN;DEC joined by "¦" and the names line, for every field
  // (fields blank) or for the fields named in the "¦"-separated list, in the query's field
  // order. Opens a closed query for the call and closes it again (not on failure).
  // Throws ESqlError("Unsupported data type in TDM.FieldsOf").
  static void FieldsOf(TSqlQuery& query, const std::string& fields, std::string& descriptor,
                       std::string& names);
  // The current row's values of the named fields joined by "¦".
  static std::string RecordLine(TSqlQuery& query, const net::TAwkParser& names);
  // The same with the fields looked up once (for many rows): ListedFields gives them.
  static std::vector<const TField*> ListedFields(TSqlQuery& query, const net::TAwkParser& names);
  static std::string RecordLine(const std::vector<const TField*>& fields);
  // The same two for a DBF dataset, its fields of the kinds the dataset gives them (text,
  // 16- and 32-bit integers, floating point, dates); the values read from the current record.
  static void FieldsOf(dbf::TDbfDataSet& table, const std::string& fields, std::string& descriptor,
                       std::string& names);
  static std::string RecordLine(dbf::TDbfDataSet& table, const net::TAwkParser& names);

  // ---- Generic table reads ----
  // The "$" substring test of a client filter turned into LIKE; double quotes into single quotes.
  static std::string FilterToWhere(const std::string& filter);
  // The catalogue spelling of a user table or view, or empty when there is none.
  std::string CatalogueTableName(const std::string& table);
  // Its columns with what they hold, in the table's order.
  std::vector<TFilterColumn> TableColumns(const std::string& catalogueName);
  // A query (not opened) for all columns of `table`, restricted by the client's
  // filter when it is not blank. Refuses (EFilterRefused) a table name that is not a plain
  // identifier naming a table of the database, and a filter that is not one condition over
  // its columns; every literal becomes a parameter.
  std::unique_ptr<TSqlQuery> SafeSelect(const std::string& table, const std::string& filter);

  void DBF_Command(net::TRxTx& rx);
  void DBF_Read(net::TRxTx& rx);
  // DBF APPEND: appends the value lines of the frame to a table of the data folder, keeping the
  // index files of its INDEX= line up to date (see DbfAppend.cpp). Replies "Error¦" + line for a
  // value line with the wrong number of fields, then "STAT¦OK¦ms" or one
  // "STAT¦TDM.DBF_Append - " line. Table and index names must be plain file names.
  void DBF_Append(net::TRxTx& rx);

  // ---- DBF datasets, data folder and table maintenance (DbfMaintenance.cpp) ----
  // Both start on the alias "POSPATH", shared, ClipLock, translated; SetDataPath gives them the
  // data folder. tGeneric's folder is where DBF APPEND works; tWork is the reindex's dataset.
  dbf::TDbfDataSet tGeneric;
  dbf::TDbfDataSet tWork;

  // Points tGeneric and tWork at DataPath. A dataset found open is reported with the box
  // "Table unexpectedly found open : <table>" (caption "SetDataPath in DATA") and closed first.
  // REQUIRES: no reindex running (tWork is in use then; asserted).
  void SetDataPath();

  // Packs a closed dataset's table (records marked deleted removed) with exclusive access; with
  // addBlankRecord an empty result gets one blank record. True when packed. False, after the box
  // "Open table can not be packed - Table <table>" when the dataset is open, or "Could not get
  // exclusive access to <table>" (caption "Safe Pack Failed") when the open or the pack fails;
  // the dataset is then closed and shared again.
  bool SafePack(dbf::TDbfDataSet& table, bool addBlankRecord);
  // The same, building the index files of `indexes` into the pack's switch (TDbfDataSet::Pack):
  // the blank record is entered in them too.
  bool SafePack(dbf::TDbfDataSet& table, bool addBlankRecord,
                const std::vector<dbf::TDbfDataSet::TPackIndex>& indexes);

  // Packs and rebuilds the five general indexes (CLUB, TRACKLOG, TRAKHIST, TRAKNUM, TRAKNAME) on
  // tWork under the maintenance lock: each table's pack builds its indexes and puts them in place
  // with the table (SafePack); a table that cannot be had alone is not packed, and its indexes are
  // built one by one (CreateIndex). Unless quiet, progress texts go to rx (SendProgress) as
  // they happen. Returns "" on success, else "Failed to re-build index : <table>" (the tables
  // after it are not processed), or "Reindex already running" when called inside a running
  // reindex (nothing is done then).
  [[nodiscard]] std::string ReindexGeneral(net::TRxTx& rx, bool quiet);
  // True while ReindexGeneral runs (also inside the event runs it lets happen).
  bool ReindexRunning() const { return reindexRunning_; }
  // The progress event of tWork: every 5000th report sends "+<label> - <percent>".
  void tWorkStatus(int stat1, int stat2, int stat3);
  // Between two tables: lets the other handlers (and, on the event thread, pending events) run
  // (the program sets it; unset: nothing happens).
  std::function<void()> LetEventsRun;

 private:
  core::TSettings* settings_;

  // Reindex state.
  std::string progressLabel_;  // tab + table file name
  int steps_ = 0;              // status reports since the last percentage line
  int64_t total_ = 0;          // record total of the current phase
  bool quiet_ = true;
  net::TRxTx progressRx_;      // where the progress goes (a copy of the caller's context)
  bool reindexRunning_ = false;
};

// The value of the option line "name=value" of the request's frame (name compared without
// regard to case; the first such line wins); empty when there is none.
std::string OptionValue(const net::TRxTx& rx, const std::string& name);

// Registers the DBF family with the dispatcher, served by `dm`.
void RegisterDbfCommands(TDM* dm);

}  // namespace tallimo::db
