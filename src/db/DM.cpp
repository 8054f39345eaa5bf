/*
 * Builds the data module's SQL side: the constructor sets the connection's defaults and gives
 * tGeneric and tWork the same DBF settings. SqlConnect then replaces the protocol, host and
 * credentials, connects, and only on success runs UpgradeSchema. UpgradeSchema compares the
 * program's version text with the one stored in the settings, creates the tables that the stored
 * version lacks through EnsureTable, records the new version and reopens the connection. Every
 * step of SqlConnect expects the handler lock to be held.
 */
#include "db/DM.h"

#include "core/CrashReport.h"
#include "core/HandlerLock.h"
#include "core/Program.h"
#include "core/Settings.h"

namespace tallimo::db {

namespace {
// Compared as a string against the stored version: a database whose stored text sorts below this
// one gets the TRACKERCHANGELOG table.
constexpr const char* kChangeLogVersion = "14.08.01 0068";
}

TDM::TDM(core::TSettings* settings, const std::string& home)
    : VersionWithBuild(core::VersionText(true)), settings_(settings) {
  ZConnection.Database = "POS";
  ZConnection.Protocol = "firebird-2.5";
  ZConnection.User = "sysdba";
  // With no settings object the password stays empty.
  ZConnection.Password = settings ? settings->DefaultFirebirdPassword() : "";
  ZConnection.Port = 0;
  ZConnection.EmbeddedFolder = home;
  // The default handler hands a failed Connect to the crash reporter under the name
  // "TDM.SqlConnect"; callers may replace it.
  ConnectFailed = [](const std::string& message) { core::ReportCrash("TDM.SqlConnect", message); };
  for (dbf::TDbfDataSet* table : {&tGeneric, &tWork}) {
    table->SetDatabaseName("POSPATH");
    table->exclusive = false;
    table->autoFlush = false;
    table->useDeleted = false;
    table->translateAscii = true;
    table->lockProtocol = dbf::TLockProtocol::ClipLock;
    table->largeIntegerAs = dbf::TLargeIntegerAs::asInteger;
    table->userId = 0;
  }
  // Capturing this holds up because TDM can be neither copied nor moved, so the dataset's callback
  // always reaches this object.
  tWork.onStatus = [this](int stat1, int stat2, int stat3) { tWorkStatus(stat1, stat2, stat3); };
}

void TDM::SqlConnect(int provider, const std::string& host, const std::string& user,
                     const std::string& password) {
  core::AssertHandlerLockHeld();
  if (provider == 0)
    ZConnection.Protocol = "firebird-2.1";
  else if (provider == 1)
    ZConnection.Protocol = "mssql";
  ZConnection.HostName = host;
  ZConnection.User = user;
  ZConnection.Password = password;
  // The database name from the settings is used only for provider 0 with a real host; an empty
  // host or "embedded" keeps "POS".
  if (provider == 0 && settings_ && !host.empty() && host != "embedded") {
    const std::string database = settings_->ReadString("Firebird", "Database", "");
    if (!database.empty()) ZConnection.Database = database;
  }
  try {
    ZConnection.Connect();
  } catch (const std::exception& e) {
    if (ConnectFailed) ConnectFailed(e.what());
    // Without a connection the upkeep's catalogue query could only fail and end the
    // server; it runs at the next start instead ("db_version" is unchanged).
    return;
  }
  // Reached only after a successful Connect; an exception from the upkeep goes to the caller.
  UpgradeSchema();
}

std::unique_ptr<TSqlQuery> TDM::OpenQuery(const std::string& sql, const TSqlParams& params) {
  // The query is held in a unique_ptr before Open, so a throwing Open destroys it and leaves
  // nothing open.
  auto q = std::make_unique<TSqlQuery>(&ZConnection);
  q->SetSQL(sql);
  q->Params = params;
  q->Open();
  return q;
}

void TDM::EnsureTable(const std::string& table, const std::vector<std::string>& columns) {
  // With no columns there is nothing to create, and the catalogue is not even asked.
  if (columns.empty()) return;
  // The name goes in as a parameter, which matches the catalogue the same way.
  auto exists = [&] {
    return OpenQuery("SELECT COUNT(RDB$RELATION_NAME) FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?",
                     {table})->FieldByName("COUNT").AsInteger() != 0;
  };
  if (exists()) return;
  std::string cols;
  // Joins the definitions with commas, e.g. {"A INT", "B INT"} gives "A INT, B INT".
  for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + c;
  try {
    ZConnection.ExecuteDirect("CREATE TABLE " + table + " (" + cols + ")");
  } catch (const ESqlError&) {
    // Another server on the same database may have made it between the look and the creation.
    if (!exists()) throw;
  }
}

void TDM::UpgradeSchema() {
  if (!settings_) return;
  const std::string current = VersionWithBuild;
  // A plain string comparison: when the stored version is equal to or later than the program's,
  // the upkeep is skipped.
  if (current <= settings_->DbVersion()) return;
  if (settings_->DbVersion() < kChangeLogVersion)
    EnsureTable("TRACKERCHANGELOG", {"OLD_NUMBER VARCHAR(16)", "NEW_NUMBER VARCHAR(16)",
                                     "CLERK VARCHAR(20)", "LOG_DATE DATE"});
  // Stored only after the tables exist, so a failure in EnsureTable leaves the old version and the
  // upkeep runs again at the next start.
  settings_->SetDbVersion(current);
  ZConnection.Disconnect();
  ZConnection.Connect();
}

}  // namespace tallimo::db
