// The database's part of a backup on a real embedded database: a copy of the frozen file holds
// what was committed before the freeze and nothing after, opens on its own once thawed, and a
// freeze left by a backup that was cut short is ended by the next one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <iterator>
#include <sstream>

#include "db/DbBackup.h"
#include "db/SqlQuery.h"
#include "support/DbFixture.h"

using namespace tallimo;
using namespace tallimo::db;
using namespace tallimo::test;

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int64_t CountRows(TSqlConnection& c, const std::string& table) {
  TSqlQuery q(&c);
  q.SetSQL("SELECT COUNT(*) FROM " + table);
  q.Open();
  return q.Fields(0).AsInteger();
}

class DbBackup : public EmbeddedDb {};

TEST_F(DbBackup, FrozenCopyHoldsWhatWasCommittedBeforeTheFreezeAndOpensOnceThawed) {
  Sql({"CREATE TABLE T (A INTEGER)", "INSERT INTO T VALUES (1)", "INSERT INTO T VALUES (2)"});
  EXPECT_EQ(DbBackupState(dm_->ZConnection), TDbBackupState::kNormal);
  BeginBackup(dm_->ZConnection);
  EXPECT_EQ(DbBackupState(dm_->ZConnection), TDbBackupState::kStalled);
  const std::string file = dir_->File("POS.fdb");
  Sql({"INSERT INTO T VALUES (3)"});  // after the freeze: goes to the difference file
  std::string copy = Slurp(file);
  EXPECT_EQ(CheckHeaderPage(copy.data(), copy.size()), "the database file is still in a backup state");
  EndBackup(dm_->ZConnection);
  EXPECT_EQ(DbBackupState(dm_->ZConnection), TDbBackupState::kNormal);
  EXPECT_EQ(CountRows(dm_->ZConnection, "T"), 3);

  ASSERT_EQ(ThawHeaderPage(copy.data(), copy.size()), "");
  EXPECT_EQ(CheckHeaderPage(copy.data(), copy.size()), "");
  EXPECT_EQ(ThawHeaderPage(copy.data(), copy.size()), "the copied database was not in its backup state");
  const std::string copyFile = dir_->File("COPY.fdb");
  Spit(copyFile, copy);
  TSqlConnection c;
  c.HostName = "embedded";
  c.Database = copyFile;
  c.User = "SYSDBA";
  c.Connect();
  EXPECT_EQ(CountRows(c, "T"), 2);
  c.ExecuteDirect("INSERT INTO T VALUES (4)");  // a database of its own, writable
  EXPECT_EQ(CountRows(c, "T"), 3);
  c.Disconnect();
  EXPECT_EQ(CountRows(dm_->ZConnection, "T"), 3);
}

TEST_F(DbBackup, AFreezeLeftByABackupCutShortIsEndedByTheNext) {
  Sql({"CREATE TABLE T (A INTEGER)", "INSERT INTO T VALUES (1)"});
  BeginBackup(dm_->ZConnection);  // its process "died" here: nobody ends this freeze
  Sql({"INSERT INTO T VALUES (2)"});
  BeginBackup(dm_->ZConnection);  // the next backup: merges, then freezes again
  std::string copy = Slurp(dir_->File("POS.fdb"));
  EndBackup(dm_->ZConnection);
  ASSERT_EQ(ThawHeaderPage(copy.data(), copy.size()), "");
  Spit(dir_->File("COPY.fdb"), copy);
  TSqlConnection c;
  c.HostName = "embedded";
  c.Database = dir_->File("COPY.fdb");
  c.User = "SYSDBA";
  c.Connect();
  EXPECT_EQ(CountRows(c, "T"), 2) << "the row committed during the first freeze is in the second copy";
}

TEST_F(DbBackup, AMergeCutShortIsFinishedByTheNextFreeze) {
  Sql({"CREATE TABLE T (A INTEGER, B VARCHAR(200))", "INSERT INTO T VALUES (0, 'a')"});
  BeginBackup(dm_->ZConnection);
  // Enough changes in the difference file for a merge that can be cut short.
  Sql({"EXECUTE BLOCK AS DECLARE I INT = 1; BEGIN WHILE (I < 10000) DO BEGIN "
       "INSERT INTO T VALUES (:I, LPAD('', 150, 'x')); I = I + 1; END END"});
  dm_->ZConnection.Disconnect();  // the engine lets another process open the file now
  // Another process ends the freeze and is killed while it merges (isql-fb, firebird3.0-utils).
  const std::string file = dir_->File("POS.fdb");
  const std::string script = dir_->File("end.sql");
  std::ofstream(script) << "ALTER DATABASE END BACKUP;\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("isql-fb", "isql-fb", "-q", "-user", "SYSDBA", file.c_str(), "-i", script.c_str(), nullptr);
    ::_exit(127);
  }
  bool merging = false;
  const int fd = ::open(file.c_str(), O_RDONLY);
  for (int i = 0; i < 20000 && !merging; ++i) {
    unsigned char flagsHigh = 0;
    merging = ::pread(fd, &flagsHigh, 1, kFbFlagsOffset + 1) == 1 && (flagsHigh & 0x0C) == 0x08;
    if (!merging) ::usleep(200);
  }
  ::close(fd);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(merging) << "the merge was not seen";
  ASSERT_TRUE(std::filesystem::exists(file + ".delta")) << "the merge finished before the kill";

  dm_->ZConnection.Connect();
  BeginBackup(dm_->ZConnection);  // the engine refuses a freeze until the cut merge is ended
  EXPECT_EQ(DbBackupState(dm_->ZConnection), TDbBackupState::kStalled);
  EndBackup(dm_->ZConnection);
  EXPECT_EQ(DbBackupState(dm_->ZConnection), TDbBackupState::kNormal);
  EXPECT_EQ(CountRows(dm_->ZConnection, "T"), 10000) << "every change was merged";
  EXPECT_FALSE(std::filesystem::exists(file + ".delta"));
}

// The files of a server killed while its backup held the database frozen, as found after that
// kill (tests/db/data/freeze-cut-short.tar.xz): the database reads as frozen, yet the engine says
// END BACKUP that it is not.
TEST_F(DbBackup, AFreezeThatTheEngineDeniesIsMergedByTheNextFreeze) {
  const std::string folder = dir_->File("cut");
  std::filesystem::create_directories(folder);
  const std::string command = "tar xJf '" TALLIMO_DB_TEST_DATA "/freeze-cut-short.tar.xz' -C '" + folder + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  TSqlConnection c;
  c.HostName = "embedded";
  c.Database = folder + "/POS.fdb";
  c.User = "SYSDBA";
  c.Connect();
  EXPECT_EQ(DbBackupState(c), TDbBackupState::kStalled);
  EXPECT_THROW(EndBackup(c), ESqlError);
  BeginBackup(c);
  EXPECT_EQ(DbBackupState(c), TDbBackupState::kStalled);
  EndBackup(c);
  EXPECT_EQ(DbBackupState(c), TDbBackupState::kNormal);
  EXPECT_FALSE(std::filesystem::exists(folder + "/POS.fdb.delta")) << "the changes were merged";
  EXPECT_EQ(CountRows(c, "TRACKER"), 3);
  c.Disconnect();
}

TEST(DbBackupHeader, BytesThatAreNotAFrozenDatabaseAreRefused) {
  struct TCase {
    std::string bytes;
    std::string why;
  };
  std::string header(64, '\0');
  header[0] = 1;
  header[18] = 0x0C;
  header[19] = static_cast<char>(0x80);
  std::string oldOds = header;
  oldOds[18] = 0x0B;  // structure 11: Firebird 2.5
  std::string notHeader = header;
  notHeader[0] = 5;
  const TCase cases[] = {
      {"short", "the file is too short for a database"},
      {notHeader, "the file does not begin with a database header page"},
      {oldOds, "the database is not of the Firebird 3 on-disk structure"},
      {header, "the copied database was not in its backup state"},
  };
  for (const TCase& c : cases) {
    std::string bytes = c.bytes;
    EXPECT_EQ(ThawHeaderPage(bytes.data(), bytes.size()), c.why);
    EXPECT_EQ(bytes, c.bytes) << "nothing is changed";
  }
  std::string merging = header;
  merging[43] = 0x08;  // flags 0x0800: merging
  EXPECT_EQ(CheckHeaderPage(merging.data(), merging.size()), "the database file is still in a backup state");
  EXPECT_EQ(CheckHeaderPage(header.data(), header.size()), "");
}

}  // namespace
