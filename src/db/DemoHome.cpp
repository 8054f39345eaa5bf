/*
 * Builds the two kinds of home a run can start from: a demo home with sample store data, and the
 * empty home of an installation. Each home gets an SQL database holding the store tables (an
 * embedded file POS.fdb when the settings choose the embedded engine), DBF tables with their index
 * files in a data folder, the settings file, and an alias file naming that data folder.
 * InitDemoHome fills the SQL tables and the DBF tables with demo rows, while InitEmptyHome creates
 * the same tables empty. Database files and DBF tables already on disk are kept, so a start that
 * failed halfway can be repeated.
 */
#include "db/DemoHome.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/DataPathFile.h"
#include "core/Settings.h"
#include "db/SqlConnection.h"
#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"

namespace tallimo::db {

namespace fs = std::filesystem;

namespace {

// Run in this order on a new database by CreateStoreTables, and always before kDemoRows, which
// inserts into these tables. Inserts without a column list rely on the column order given here.
const char* const kDemoSchema[] = {
    "CREATE TABLE TRACKER (ACCOUNTNUM VARCHAR(16) NOT NULL PRIMARY KEY, TITLE VARCHAR(10), "
    "FIRSTNAME VARCHAR(30), SURNAME VARCHAR(35), ADDRESS1 VARCHAR(40), SUBURB VARCHAR(30), "
    "POSTCODE VARCHAR(4), PHONE VARCHAR(20), EMAIL VARCHAR(60), JOINDATE DATE, "
    "DOLLAVAIL NUMERIC(15,4) DEFAULT 0, CLUB VARCHAR(10), TTL_PU_AMT NUMERIC(15,4) DEFAULT 0, "
    "LST_PU_DTE DATE, LST_PU_AMT NUMERIC(15,4) DEFAULT 0, LST_PU_NUM INTEGER DEFAULT 0, "
    "OFFRITEM INTEGER DEFAULT 0)",
    "CREATE TABLE TRACKLOG (ACCOUNTNUM VARCHAR(16), SALEDATE DATE, DOCKET VARCHAR(10), "
    "STORE VARCHAR(4), AMOUNT NUMERIC(15,4), DOLLARS NUMERIC(15,4))",
    "CREATE TABLE POSHEAD (DOCKET VARCHAR(10) NOT NULL, STORE VARCHAR(4), SALEDATE TIMESTAMP, "
    "CUSTOMER VARCHAR(16), TOTAL NUMERIC(15,4), CLERK VARCHAR(20))",
    "CREATE TABLE LAYBYHED (LAYBYNUM VARCHAR(10) NOT NULL, STORE VARCHAR(4), OPENED DATE, "
    "CUSTOMER VARCHAR(16), TOTAL NUMERIC(15,4), PAID NUMERIC(15,4))",
    "CREATE TABLE STORLIST (STORENUM VARCHAR(6) NOT NULL, STORE_ID VARCHAR(20), "
    "STORENAME VARCHAR(40))",
    "CREATE TABLE STOCK_ (STORE VARCHAR(2) NOT NULL, STOKCODE VARCHAR(16) NOT NULL, "
    "TOTALSTOCK NUMERIC(15,3), DESCRIPT VARCHAR(40))",
    "CREATE TABLE PLU__ (STORE VARCHAR(6) NOT NULL, STOKCODE VARCHAR(16) NOT NULL, "
    "QTYPERSALE INTEGER, PRICE NUMERIC(15,4))",
};

// Run only when rows are asked for. The dockets of TRACKLOG and POSHEAD match the DOCKET values of
// the data folder's TRACKLOG lines below.
const char* const kDemoRows[] = {
    "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME, ADDRESS1, SUBURB, POSTCODE, PHONE, "
    "JOINDATE, DOLLAVAIL, CLUB, TTL_PU_AMT, LST_PU_DTE, LST_PU_AMT, LST_PU_NUM, OFFRITEM) VALUES "
    "('1000001', 'Mrs', 'Ann', 'Smith', '12 High St', 'Carlton', '3053', '03 9000 0001', "
    "'2020-03-01', 12.5, 'GOLD', 80, '2026-11-30', 45.9, 17, 2)",
    "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME, SUBURB, JOINDATE, DOLLAVAIL, CLUB, "
    "LST_PU_NUM) VALUES ('1000002', 'Mr', 'Ben', 'Jones', 'Fitzroy', '2021-07-15', 0, 'SILVER', 3)",
    "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME, SUBURB, DOLLAVAIL, CLUB) VALUES "
    "('1000003', 'Ms', 'Ren\xE9\x65', 'Ng', 'Richmond', 5, 'GOLD')",
    "INSERT INTO TRACKLOG VALUES ('1000001', '2026-10-14', 'D0101', '01', 18.4, 0)",
    "INSERT INTO TRACKLOG VALUES ('1000001', '2026-11-30', 'D0001', '01', 45.9, 0)",
    "INSERT INTO TRACKLOG VALUES ('1000002', '2026-08-20', 'D0102', '02', 5.95, 0)",
    "INSERT INTO TRACKLOG VALUES ('1000002', '2026-10-02', 'D0002', '02', 12.0, 0)",
    "INSERT INTO TRACKLOG VALUES ('1000003', '2026-09-15', 'D0103', '01', 9.0, 0)",
    "INSERT INTO POSHEAD VALUES ('D0101', '01', '2026-10-14 09:05:00', '1000001', 18.4, 'KIM')",
    "INSERT INTO POSHEAD VALUES ('D0001', '01', '2026-11-30 10:15:00', '1000001', 45.9, 'KIM')",
    "INSERT INTO POSHEAD VALUES ('D0102', '02', '2026-08-20 12:30:00', '1000002', 5.95, 'LEE')",
    "INSERT INTO POSHEAD VALUES ('D0002', '02', '2026-10-02 16:40:00', '1000002', 12.0, 'LEE')",
    "INSERT INTO POSHEAD VALUES ('D0103', '01', '2026-09-15 17:20:00', '1000003', 9.0, 'KIM')",
    "INSERT INTO LAYBYHED VALUES ('L0001', '01', '2026-09-01', '1000003', 199.95, 50)",
    "INSERT INTO STORLIST VALUES ('01', '01 CITY', 'City store')",
    "INSERT INTO STORLIST VALUES ('02', '02 NORTH', 'North store')",
    "INSERT INTO STOCK_ VALUES ('01', 'TEA100', 48, 'Tea 100 bags')",
    "INSERT INTO STOCK_ VALUES ('02', 'TEA100', 12, 'Tea 100 bags')",
    "INSERT INTO PLU__ VALUES ('01', 'TEA100', 1, 5.95)",
    "INSERT INTO PLU__ VALUES ('02', 'TEA100', 1, 5.95)",
    "INSERT INTO STOCK_ VALUES ('01', 'EGG12', 120, 'Eggs (sold by the dozen)')",
    "INSERT INTO PLU__ VALUES ('01', 'EGG12', 12, 6.5)",
};

// The data folder's tables: the demo clubs, the lines of the demo purchases (the dockets of
// TRACKLOG and POSHEAD above) and the demo accounts.
std::vector<TDbfTableSpec> DemoDataTables() {
  // Each spec holds the file name; the fields as name, type letter, length and decimals; the rows
  // as texts in field order; and the index files with their key expressions. InitEmptyHome writes
  // the same specs with their rows cleared.
  return {
      {"CLUB.DBF",
       {{"CLUB", 'C', 10, 0}, {"CLUBDESC", 'C', 30, 0}, {"CLUBPTS", 'N', 4, 0},
        {"CLUBREWRD", 'N', 6, 0}, {"CLUBDOLL", 'N', 10, 2}},
       // GOLD: a point for every $10, $10 for every 100 points; SILVER: a point for every $20,
       // $5 for every 100 points.
       {{"GOLD", "Gold card", "10", "100", "10.00"}, {"SILVER", "Silver card", "20", "100", "5.00"}},
       {{"CLUB.NTX", "UPPER(CLUB)"}}},
      {"TRACKLOG.DBF",
       {{"ACCOUNTNUM", 'C', 16, 0}, {"PRODCODE", 'C', 16, 0}, {"GROUP", 'N', 3, 0},
        {"SALEDATE", 'D', 8, 0}, {"DESCRIPTIO", 'C', 30, 0}, {"DOCKET", 'C', 10, 0},
        {"AMOUNT", 'N', 12, 2}, {"QTY", 'N', 6, 0}},
       {{"1000001", "TEA100", "1", "14/10/2026", "Tea 100 bags", "D0101", "11.90", "2"},
        {"1000001", "BREAD01", "2", "14/10/2026", "Sourdough loaf", "D0101", "6.50", "1"},
        {"1000002", "TEA100", "1", "20/08/2026", "Tea 100 bags", "D0102", "5.95", "1"},
        {"1000003", "CHOC200", "1", "15/09/2026", "Dark chocolate 200g", "D0103", "9.00", "2"},
        {"1000002", "MILK2L", "3", "02/10/2026", "Milk 2 litre", "D0002", "12.00", "3"},
        {"1000001", "TEA100", "1", "30/11/2026", "Tea 100 bags", "D0001", "23.80", "4"},
        {"1000001", "COFFEE1", "1", "30/11/2026", "Coffee beans 1kg", "D0001", "22.10", "1"}},
       {{"TRACKLOG.NTX", "(ACCOUNTNUM)"}, {"TRAKHIST.NTX", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))"}}},
      {"TRACKER.DBF",
       {{"ACCOUNTNUM", 'C', 16, 0}, {"TITLE", 'C', 10, 0}, {"FIRSTNAME", 'C', 30, 0},
        {"SURNAME", 'C', 35, 0}, {"SUBURB", 'C', 30, 0}, {"CLUB", 'C', 10, 0},
        {"DOLLAVAIL", 'N', 12, 2}},
       {{"1000001", "Mrs", "Ann", "Smith", "Carlton", "GOLD", "12.50"},
        {"1000002", "Mr", "Ben", "Jones", "Fitzroy", "SILVER", "0.00"},
        {"1000003", "Ms", "Ren\xE9\x65", "Ng", "Richmond", "GOLD", "5.00"}},
       {{"TRAKNUM.NTX", "UPPER(ACCOUNTNUM)"}, {"TRAKNAME.NTX", "UPPER(SURNAME)"}}},
  };
}

}  // namespace

// Creates the table file from the spec, then adds the rows and builds each index. Index files with
// the spec's names are removed first, so each one is written fresh by CreateIndex, and each is
// built once, after all rows are posted. A row value past the field count is ignored. ClipLock is
// the lock protocol that DBF_Append also uses on the data folder.
void WriteDbfTable(const std::string& folder, const TDbfTableSpec& t) {
  dbf::TDbfBuilder builder((fs::path(folder) / t.file).string());
  for (const auto& f : t.fields) builder.AddField(f);
  builder.Create();
  for (const auto& [file, key] : t.indexes) fs::remove(fs::path(folder) / file);
  dbf::TDbfDataSet d;
  d.SetDatabaseName(folder);
  d.SetTableName(t.file);
  d.lockProtocol = dbf::TLockProtocol::ClipLock;
  d.Open();
  for (const auto& row : t.rows) {
    d.Append();
    for (size_t i = 0; i < row.size() && i < t.fields.size(); ++i) d.SetFieldValue(t.fields[i].name, row[i]);
    d.Post();
  }
  for (const auto& [file, key] : t.indexes) d.CreateIndex(file, "", key, "", 1, 0);
  d.Close();
}

void CreateDemoDataTables(const std::string& folder) {
  for (const TDbfTableSpec& t : DemoDataTables()) WriteDbfTable(folder, t);
}

namespace {

// The store tables in an empty database reached through `connectString`; with the demo rows
// when `rows` is set.
void CreateStoreTables(const std::string& connectString, const std::string& user,
                       const std::string& password, bool rows) {
  TSqlConnection c;
  c.HostName = "embedded";
  c.Database = connectString;
  c.User = user;
  c.Password = password;
  // A "host:path" name goes to the server as it is.
  if (connectString.find(':') != std::string::npos) {
    // Splits at the first colon: "srv:/db/pos.fdb" gives host srv and database /db/pos.fdb;
    // without a colon the whole text is the embedded engine's file.
    c.HostName = connectString.substr(0, connectString.find(':'));
    c.Database = connectString.substr(connectString.find(':') + 1);
  }
  c.Connect();
  // A failing statement throws and stops the rest; CreateEmbeddedDatabase then removes the new
  // file.
  for (const char* sql : kDemoSchema) c.ExecuteDirect(sql);
  if (rows) {
    for (const char* sql : kDemoRows) c.ExecuteDirect(sql);
  }
  c.Disconnect();
}

// Creates the embedded database `db` with the store tables; a half-made file is removed, as the
// next run would keep it.
void CreateEmbeddedDatabase(const std::string& db, bool rows) {
  // Created with the SYSDBA user and an empty password, the same ones the tables are then made
  // with.
  TSqlConnection::CreateDatabase(db, "SYSDBA", "");
  try {
    CreateStoreTables(db, "SYSDBA", "", rows);
  } catch (...) {
    fs::remove(db);
    throw;
  }
}

// The settings of a new home: the embedded engine on POS.fdb, the password protected.
void WriteEmbeddedSettings(core::TSettings& s) {
  // Provider 0 with host "embedded" is what InitEmptyHome checks before it creates POS.fdb; the
  // password is the settings' default one.
  s.Ini().SetString("Sql", "Provider", "0");
  s.Ini().SetString("Firebird", "Host", "embedded");
  s.Ini().SetString("Firebird", "User", "SYSDBA");
  s.Ini().SetString("Firebird", "Password", s.DefaultFirebirdPassword());
  s.Save();
}

// Writes to a ".new" file beside the alias file and renames it over the old one, so a failed write
// leaves the previous file, or none, rather than a partial one. Its one entry, POSPATH, names the
// data folder with a trailing "/".
void WriteAliasFile(const fs::path& home, const fs::path& data) {
  const fs::path file = home / core::kAliasFileName;
  const fs::path part = file.string() + ".new";
  {
    std::ofstream alias(part, std::ios::binary | std::ios::trunc);
    alias << "[Alias]\nPOSPATH=" << data.string() << "/\n";
    // Closed before the check, so a failure to flush the last bytes also fails the stream.
    alias.close();
    if (!alias) throw std::runtime_error("Cannot write " + file.string());
  }
  fs::rename(part, file);
}

}  // namespace

// Always with the demo rows, in a database reached with the given name and credentials.
void CreateDemoTables(const std::string& connectString, const std::string& user,
                      const std::string& password) {
  CreateStoreTables(connectString, user, password, true);
}

// The database and the data tables are made only when missing, with CLUB.DBF standing for the
// whole set of data tables; the settings and the alias file are written on every call.
void InitDemoHome(const std::string& homeIn) {
  fs::path home = fs::absolute(homeIn);
  fs::create_directories(home / "data");
  const std::string db = (home / "POS.fdb").string();
  if (!fs::exists(db)) CreateEmbeddedDatabase(db, true);
  if (!fs::exists(home / "data" / "CLUB.DBF")) CreateDemoDataTables((home / "data").string());
  core::TSettings s(home.string());
  WriteEmbeddedSettings(s);
  WriteAliasFile(home, home / "data");
}

void InitEmptyHome(const std::string& homeIn, const std::string& aliasDirIn) {
  const fs::path home = fs::absolute(homeIn);
  // With no alias folder given, the alias file goes in the home.
  const fs::path aliasDir = aliasDirIn.empty() ? home : fs::absolute(aliasDirIn);
  fs::create_directories(home);
  core::TSettings s(home.string());
  // Settings already there are kept as they are, and they decide below whether an embedded
  // database is made.
  if (!fs::exists(s.Path())) WriteEmbeddedSettings(s);
  // The embedded database, when the settings choose it and it is not there yet.
  const std::string host = s.ReadConnection(0).host;
  if (s.Provider() == 0 && (host.empty() || host == "embedded")) {
    const std::string db = (home / "POS.fdb").string();
    if (!fs::exists(db)) CreateEmbeddedDatabase(db, false);
  }
  // A data folder of its own with the shared tables, empty, unless the alias file names one.
  // The alias file comes last: a run that failed before it is done again at the next start.
  if (!fs::exists(aliasDir / core::kAliasFileName)) {
    const fs::path data = home / "data";
    fs::create_directories(data);
    // Each spec is a copy, so clearing its rows leaves the list unchanged. A table file already
    // there is kept, so an existing data folder without an alias file keeps its rows.
    for (TDbfTableSpec t : DemoDataTables()) {
      t.rows.clear();
      if (!fs::exists(data / t.file)) WriteDbfTable(data.string(), t);
    }
    fs::create_directories(aliasDir);
    WriteAliasFile(aliasDir, data);
  }
}

}  // namespace tallimo::db
