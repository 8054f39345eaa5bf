// DBF READ through the Firebird server on 127.0.0.1:3050, and across a server restart.
// Skipped with a message when no server runs (scripts/start-firebird.sh starts one).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "db/DemoHome.h"
#include "support/DbFixture.h"

using namespace tallimo::core;

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

class ServerDb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ServerAvailable(&password_, &why)) GTEST_SKIP() << why;
    dir_ = std::make_unique<TTempDir>(TTempDir::TAccess::kEveryone);
    const std::string file = dir_->File("POS.fdb");
    TSqlConnection::CreateDatabase("127.0.0.1:" + file, "SYSDBA", password_);
    CreateDemoTables("127.0.0.1:" + file, "SYSDBA", password_);
    settings_ = std::make_unique<tallimo::core::TSettings>(dir_->Path());
    dm_ = std::make_unique<TDM>(settings_.get(), dir_->Path());
    dm_->ZConnection.Database = file;
    dm_->ConnectFailed = [](const std::string& m) { ADD_FAILURE() << m; };
    dm_->SqlConnect(0, "127.0.0.1", "SYSDBA", password_);
  }
  void TearDown() override { dm_.reset(); }
  std::vector<std::string> ReadTracker() {
    return Request(*dm_, {Bar("DBF|READ|TRACKER"), "FIELDS=ACCOUNTNUM", "FILTER=ACCOUNTNUM = '1000002'"});
  }

  std::string password_;
  std::unique_ptr<TTempDir> dir_;
  std::unique_ptr<tallimo::core::TSettings> settings_;
  std::unique_ptr<TDM> dm_;
};

bool Listening() {
  std::string pw, why;
  return ServerAvailable(&pw, &why);
}

TEST_F(ServerDb, DbfReadThroughTheServer) {
  auto r = ReadTracker();
  ASSERT_EQ(r.size(), 6u) << (r.empty() ? "" : r.back());
  EXPECT_EQ(r[3], "1000002");
  EXPECT_EQ(settings_->DbVersion(), dm_->VersionWithBuild);
}

TEST_F(ServerDb, ServerRestartBetweenTwoReadsIsSurvived) {
  ASSERT_EQ(ReadTracker().size(), 6u);
  std::ifstream pidFile("/run/firebird/fbguard.pid");
  pid_t pid = 0;
  if (!(pidFile >> pid) || pid <= 1) GTEST_SKIP() << "the server was not started by scripts/start-firebird.sh";
  // The guard process of the start script starts the server again at once.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  while (!Listening() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(Listening()) << "the server did not come back";
  // The first read may fail with an error reply; a later one succeeds on a new connection.
  std::vector<std::string> r = ReadTracker();
  if (r.size() != 6u) {
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind(Bar("STAT|TDM.DBF_Read - "), 0), 0u) << r[0];
    for (int i = 0; i < 50 && r.size() != 6u; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      r = ReadTracker();
    }
  }
  ASSERT_EQ(r.size(), 6u) << r.back();
  EXPECT_EQ(r[3], "1000002");
}

}  // namespace
