// A backup of a database on the Firebird server on 127.0.0.1:3050 through its services, streamed
// to us: gbak restores it with every row, and a bad password is reported with the server's message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "db/DbBackup.h"
#include "db/DemoHome.h"
#include "db/SqlConnection.h"
#include "db/SqlQuery.h"
#include "support/DbFixture.h"

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

TEST(DbServiceBackup, StreamedBackupRestoresWithEveryRow) {
  std::string password, why;
  ASSERT_TRUE(ServerAvailable(&password, &why)) << why;
  TTempDir dir(TTempDir::TAccess::kEveryone);
  const std::string file = dir.File("POS.fdb");
  TSqlConnection::CreateDatabase("127.0.0.1:" + file, "SYSDBA", password);
  CreateDemoTables("127.0.0.1:" + file, "SYSDBA", password);

  TServiceBackup backup;
  backup.Start("127.0.0.1", 0, "SYSDBA", password, file);
  std::string bytes, piece;
  int reads = 0;
  while (backup.Read(piece)) {
    bytes += piece;
    ASSERT_LT(++reads, 10000) << "the stream does not end";
  }
  EXPECT_FALSE(backup.Read(piece));
  ASSERT_GT(bytes.size(), 1000u);
  const std::string fbk = dir.File("POS.fbk");
  std::ofstream(fbk, std::ios::binary) << bytes;

  // gbak (firebird3.0-utils) creates a new database from it on the server.
  const std::string restored = dir.File("RESTORED.fdb");
  const std::string command = "gbak -c -user SYSDBA -password '" + password + "' '" + fbk + "' '127.0.0.1:" +
                              restored + "' > '" + dir.File("gbak.log") + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  TSqlConnection c;
  c.HostName = "127.0.0.1";
  c.Database = restored;
  c.User = "SYSDBA";
  c.Password = password;
  c.Connect();
  TSqlQuery q(&c);
  q.SetSQL("SELECT COUNT(*), SUM(DOLLAVAIL) FROM TRACKER");
  q.Open();
  EXPECT_EQ(q.Fields(0).AsInteger(), 3);
  EXPECT_EQ(q.Fields(1).AsString(), "17.5");
  q.Close();
  c.Disconnect();
}

TEST(DbServiceBackup, AWrongPasswordIsTheServersMessage) {
  std::string password, why;
  ASSERT_TRUE(ServerAvailable(&password, &why)) << why;
  TServiceBackup backup;
  try {
    backup.Start("127.0.0.1", 0, "SYSDBA", password + "x", "/nonexistent/POS.fdb");
    FAIL() << "started";
  } catch (const ESqlError& e) {
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos) << e.what();
  }
}

}  // namespace
