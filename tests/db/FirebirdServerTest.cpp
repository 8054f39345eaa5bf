// DBF READ through the Firebird server on 127.0.0.1:3050, across the loss of every connection to
// it (as a server restart does) and across a server that stops answering. The connections go
// through a relay the test owns (support/DbRelay.h), which drops or holds them on request:
// nothing else on the machine is stopped.
// A server must listen there (scripts/start-firebird.sh starts one): without it these tests fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "db/DemoHome.h"
#include "support/DbFixture.h"
#include "support/DbRelay.h"

using namespace tallimo::core;

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

class ServerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(ServerAvailable(&password_, &why)) << why;
    dir_ = std::make_unique<TTempDir>(TTempDir::TAccess::kEveryone);
    file_ = dir_->File("POS.fdb");
    const std::string& file = file_;
    TSqlConnection::CreateDatabase("127.0.0.1:" + file, "SYSDBA", password_);
    CreateDemoTables("127.0.0.1:" + file, "SYSDBA", password_);
    settings_ = std::make_unique<tallimo::core::TSettings>(dir_->Path());
    dm_ = std::make_unique<TDM>(settings_.get(), dir_->Path());
    dm_->ZConnection.Database = file;
    dm_->ZConnection.Port = relay_.Port();
    dm_->ConnectFailed = [](const std::string& m) { ADD_FAILURE() << m; };
    dm_->SqlConnect(0, "127.0.0.1", "SYSDBA", password_);
  }
  void TearDown() override { dm_.reset(); }
  std::vector<std::string> ReadTracker() {
    return Request(*dm_, {Bar("DBF|READ|TRACKER"), "FIELDS=ACCOUNTNUM", "FILTER=ACCOUNTNUM = '1000002'"});
  }

  // LST_PU_NUM of account 1000002, read on a connection of its own (not through the relay).
  std::string Seq() {
    TSqlConnection c;
    c.HostName = "127.0.0.1";
    c.Database = file_;
    c.User = "SYSDBA";
    c.Password = password_;
    TSqlQuery q(&c);
    q.SetSQL("select LST_PU_NUM from tracker where ACCOUNTNUM = '1000002'");
    q.Open();
    return q.Fields(0).AsString();
  }
  void SetSeq(TSqlConnection& c, int n) {
    c.ExecuteDirect("update tracker set LST_PU_NUM = ? where ACCOUNTNUM = '1000002'", {std::int64_t{n}});
  }

  TDbRelay relay_;
  std::string file_;
  std::string password_;
  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<tallimo::core::TSettings> settings_;
  std::unique_ptr<TDM> dm_;
};

TEST_F(ServerDb, DbfReadThroughTheServer) {
  auto r = ReadTracker();
  ASSERT_EQ(r.size(), 6u) << (r.empty() ? "" : r.back());
  EXPECT_EQ(r[3], "1000002");
  EXPECT_EQ(settings_->DbVersion(), dm_->VersionWithBuild);
}

TEST_F(ServerDb, TheFirstReadAfterTheServerWasLostSucceeds) {
  ASSERT_EQ(ReadTracker().size(), 6u);
  relay_.DropAll();  // every connection to the server is gone, as after a restart
  // Found broken before it changed anything: the read runs again on a new connection.
  std::vector<std::string> r = ReadTracker();
  ASSERT_EQ(r.size(), 6u) << r.back();
  EXPECT_EQ(r[3], "1000002");
}

TEST_F(ServerDb, AServerThatStopsAnsweringCostsOneTimeoutThenServesAgain) {
  ASSERT_EQ(ReadTracker().size(), 6u);
  dm_->ZConnection.Timeout = 1;
  relay_.Hold(true);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> r = ReadTracker();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], Bar("STAT|TDM.DBF_Read - ") + kTimedOutText);
  EXPECT_LT(waited, std::chrono::seconds(10));  // the timeout and the cancel's grace, not for ever
  relay_.Hold(false);
  r = ReadTracker();
  ASSERT_EQ(r.size(), 6u) << r.back();
  EXPECT_EQ(r[3], "1000002");
}

// A transaction in which no statement has run yet is started anew by its first statement when
// its connection was lost meanwhile (nothing was done in it); one in which a statement ran is lost
// with its connection, and nothing of it is stored.
TEST_F(ServerDb, ATransactionIsLostWithItsConnectionUnlessNothingRanInItYet) {
  TSqlConnection& c = dm_->ZConnection;
  ASSERT_EQ(ReadTracker().size(), 6u);
  c.StartTransaction(TIsolation::kReadCommitted);
  relay_.DropAll();
  SetSeq(c, 41);
  c.Commit();
  EXPECT_EQ(Seq(), "41");

  c.StartTransaction(TIsolation::kReadCommitted);
  SetSeq(c, 42);
  relay_.DropAll();
  EXPECT_THROW(SetSeq(c, 43), ESqlError);
  c.Rollback();
  EXPECT_EQ(Seq(), "41");
  ASSERT_EQ(ReadTracker().size(), 6u);  // the connection serves again
}

// The attachment given up because another thread's statement got no answer: this thread's
// transaction is lost with it, and its next statement fails as lost instead of running on the new
// attachment outside any transaction; a transaction in which nothing ran yet is started anew.
TEST_F(ServerDb, AnotherThreadsTimeOutLosesTheTransactionsOnTheAttachment) {
  TSqlConnection& c = dm_->ZConnection;
  ASSERT_EQ(ReadTracker().size(), 6u);
  SetSeq(c, 50);
  c.StartTransaction(TIsolation::kReadCommitted);
  SetSeq(c, 51);
  std::atomic<int> step{0};
  std::string unusedOutcome;
  std::thread unused([&] {  // a transaction of its own, no statement yet
    c.StartTransaction(TIsolation::kReadCommitted);
    step = 1;
    while (step != 2) std::this_thread::yield();
    try {
      SetSeq(c, 53);
      c.Commit();
      unusedOutcome = "committed";
    } catch (const std::exception& e) {
      c.Rollback();
      unusedOutcome = e.what();
    }
  });
  while (step != 1) std::this_thread::yield();
  c.Timeout = 1;
  relay_.Hold(true);
  std::thread timedOut([&] { EXPECT_THROW(c.ExecuteDirect("select 1 from rdb$database"), ESqlError); });
  timedOut.join();
  relay_.Hold(false);
  c.Timeout = TSqlConnection::kDefaultTimeout;
  try {
    SetSeq(c, 52);
    ADD_FAILURE() << "the statement ran after its transaction was lost";
  } catch (const ESqlError& e) {
    EXPECT_STREQ(e.what(), kTransactionLostText);
  }
  EXPECT_THROW(c.Commit(), ESqlError);  // nothing left to commit
  c.Rollback();
  EXPECT_EQ(Seq(), "50");
  step = 2;
  unused.join();
  EXPECT_EQ(unusedOutcome, "committed");
  EXPECT_EQ(Seq(), "53");
}

}  // namespace
