// DBF READ through the Firebird server on 127.0.0.1:3050, across the loss of every connection to
// it (as a server restart does) and across a server that stops answering. The connections go
// through a relay the test owns (support/DbRelay.h), which drops or holds them on request:
// nothing else on the machine is stopped.
// A server must listen there (scripts/start-firebird.sh starts one): without it these tests fail.
#include <gtest/gtest.h>

#include <chrono>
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
    const std::string file = dir_->File("POS.fdb");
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

  TDbRelay relay_;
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

}  // namespace
