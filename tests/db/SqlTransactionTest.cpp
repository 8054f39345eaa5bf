// Transactions of the SQL layer on a real embedded database with a second connection beside the
// first, as another server on the same database: the database's error codes, read-committed
// transactions that wait for a locked row, and RunTransaction's runs again after a conflict.
#include <gtest/gtest.h>

#include <ibase.h>

#include <stdexcept>

#include "db/SqlTransaction.h"
#include "support/DbFixture.h"

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

class SqlTransactions : public EmbeddedDb {
 protected:
  void SetUp() override {
    EmbeddedDb::SetUp();
    Sql({"CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, N INTEGER)", "INSERT INTO T VALUES (1, 0)"});
    other_.HostName = "embedded";
    other_.Database = dir_->File("POS.fdb");
    other_.User = "SYSDBA";
    other_.Connect();
  }
  void TearDown() override {
    other_.Disconnect();
    EmbeddedDb::TearDown();
  }
  std::int64_t N() { return dm_->OpenQuery("SELECT N FROM T WHERE ID = 1")->Fields(0).AsInteger(); }
  // The other connection changes the row and commits.
  void OtherAddsOne() { other_.ExecuteDirect("UPDATE T SET N = N + 1 WHERE ID = 1"); }

  TSqlConnection other_;  // another server on the same database
};

TEST_F(SqlTransactions, FailuresCarryTheDatabasesErrorCodes) {
  try {
    dm_->ZConnection.ExecuteDirect("INSERT INTO T VALUES (1, 5)");
    FAIL() << "a second row with key 1 was stored";
  } catch (const ESqlError& e) {
    EXPECT_TRUE(IsDuplicateKey(e)) << e.what();
    EXPECT_FALSE(IsUpdateConflict(e));
  }
  // A snapshot that meets a row changed and committed after it began.
  TSqlConnection& c = dm_->ZConnection;
  c.StartTransaction(TIsolation::kSnapshot);
  dm_->OpenQuery("SELECT N FROM T");  // the snapshot begins
  OtherAddsOne();
  try {
    c.ExecuteDirect("UPDATE T SET N = 10 WHERE ID = 1");
    FAIL() << "the snapshot overwrote a newer row";
  } catch (const ESqlError& e) {
    EXPECT_TRUE(IsUpdateConflict(e)) << e.what();
    EXPECT_TRUE(e.HasCode(isc_update_conflict));
  }
  c.Rollback();
  // The layer's own failures have no codes.
  try {
    c.Commit();
    FAIL() << "a commit without a transaction";
  } catch (const ESqlError& e) {
    EXPECT_TRUE(e.Codes().empty()) << e.what();
  }
}

TEST_F(SqlTransactions, ReadCommittedSeesWhatIsCommittedMeanwhile) {
  TSqlConnection& c = dm_->ZConnection;
  c.StartTransaction(TIsolation::kReadCommitted);
  EXPECT_EQ(N(), 0);
  OtherAddsOne();
  // Each statement sees the last commit, and the row can be locked and written on top of it.
  auto q = dm_->OpenQuery("SELECT N FROM T WHERE ID = 1 WITH LOCK");
  EXPECT_EQ(q->Fields(0).AsInteger(), 1);
  c.ExecuteDirect("UPDATE T SET N = N + 10 WHERE ID = 1");
  c.Commit();
  EXPECT_EQ(N(), 11);
}

TEST_F(SqlTransactions, AConflictRunsTheWorkAgainInANewTransaction) {
  int runs = 0;
  RunTransaction(dm_->ZConnection, TIsolation::kSnapshot, [&] {
    ++runs;
    const std::int64_t n = N();
    if (runs == 1) OtherAddsOne();  // between the read and the write: the write conflicts
    dm_->ZConnection.ExecuteDirect("UPDATE T SET N = ? WHERE ID = 1", {n + 10});
  });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(N(), 11);  // the other's change kept, ours made on top of it
  EXPECT_FALSE(dm_->ZConnection.InTransaction());
}

TEST_F(SqlTransactions, TheConflictOfTheLastRunPassesOn) {
  int runs = 0;
  const TRetryPolicy policy{3, 1};
  try {
    RunTransaction(dm_->ZConnection, TIsolation::kSnapshot, [&] {
      ++runs;
      N();
      OtherAddsOne();
      dm_->ZConnection.ExecuteDirect("UPDATE T SET N = 0 WHERE ID = 1");
    }, policy);
    FAIL() << "no conflict";
  } catch (const ESqlError& e) {
    EXPECT_TRUE(IsUpdateConflict(e)) << e.what();
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(N(), 3);  // only the other's changes
  EXPECT_FALSE(dm_->ZConnection.InTransaction());
}

TEST_F(SqlTransactions, OtherFailuresRollBackAndPassOnAtOnce) {
  struct Case {
    const char* what;
    std::function<void()> fail;
  } cases[] = {
      {"database", [&] { dm_->ZConnection.ExecuteDirect("INSERT INTO T VALUES (1, 0)"); }},
      {"program", [] { throw std::runtime_error("no"); }},
  };
  for (const auto& c : cases) {
    int runs = 0;
    EXPECT_ANY_THROW(RunTransaction(dm_->ZConnection, TIsolation::kReadCommitted, [&] {
      ++runs;
      dm_->ZConnection.ExecuteDirect("UPDATE T SET N = 99 WHERE ID = 1");
      c.fail();
    })) << c.what;
    EXPECT_EQ(runs, 1) << c.what;
    EXPECT_EQ(N(), 0) << c.what;
    EXPECT_FALSE(dm_->ZConnection.InTransaction()) << c.what;
  }
}

}  // namespace
