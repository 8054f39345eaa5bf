// The real server over TCP while what a request waits for stalls: the database on the Firebird
// server of 127.0.0.1:3050 reached through a relay the test owns (held: nothing passes; dropped:
// every connection reset), and a byte-range lock of TRACKLOG held by a second process. The till
// that waits gets its answer in bounded time; the other tills' requests that need neither the
// stalled database nor the locked table are answered meanwhile.
//
// Nothing asserts a duration beyond generous bounds: what is checked is the order of the replies.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "core/IniFile.h"
#include "db/DemoHome.h"
#include "db/SqlConnection.h"
#include "support/DbFixture.h"
#include "support/DbRelay.h"
#include "support/ServerProcess.h"

using namespace tallimo::test;

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

std::string Bars(std::string s) {
  for (char& c : s) {
    if (c == '|') c = '\xA6';
    else if (c == '\xA6') c = '|';
  }
  return s;
}

void SendRequest(TClient& c, const Lines& request) {
  std::string frame;
  for (const auto& l : request) frame += Bars(l) + "\r\n";
  if (request.size() > 1) frame = Bars("B|") + std::to_string(frame.size()) + Bars("|C\r\n") + frame;
  c.Send(frame);
}

// The reply lines with "|", the OK line as "STAT|OK"; {"<no reply>"} on time-out or close.
Lines Reply(TClient& c) {
  bool ok = false;
  Lines reply = c.ReadReply(&ok);
  if (!ok) return {"<no reply>"};
  static const std::regex okLine("^STAT\\|OK\\|[0-9]+$");
  for (auto& l : reply) l = std::regex_replace(Bars(l), okLine, "STAT|OK");
  return reply;
}

Lines Ask(TClient& c, const Lines& request) {
  SendRequest(c, request);
  return Reply(c);
}

bool IsNow(const Lines& reply) {
  return reply.size() == 3 && reply[0].rfind("TIME|", 0) == 0 && reply[2] == "STAT|OK";
}

int RunToEnd(const Lines& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A second process holding a write lock on a byte range of a file until it is released.
class TRangeHolder {
 public:
  TRangeHolder(const std::string& path, off_t start, off_t length) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);  // the end of go, seen when the parent closes its end
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = length;
      char c = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      (void)!::read(go[0], &c, 1);  // until released (or the test ends)
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    locked_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~TRangeHolder() { Release(); }
  bool Locked() const { return locked_; }
  void Release() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool locked_ = false;
};

// A demo home whose database is on the Firebird server, through the relay; [Sql] Timeout short.
class StalledDatabase : public ::testing::Test {
 protected:
  static constexpr int kTimeoutSeconds = 2;

  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::string password, why;
    ASSERT_TRUE(ServerAvailable(&password, &why)) << why;
    dbDir_ = std::make_unique<TTempDir>(TTempDir::TAccess::kEveryone);
    const std::string file = dbDir_->File("POS.fdb");
    tallimo::db::TSqlConnection::CreateDatabase("127.0.0.1:" + file, "SYSDBA", password);
    tallimo::db::CreateDemoTables("127.0.0.1:" + file, "SYSDBA", password);
    ASSERT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", server_.Home(), "--init-demo"}), 0);
    // The demo's embedded database goes: every request that needs one goes through the relay.
    std::filesystem::remove(server_.Home() + "/POS.fdb");
    tallimo::core::TIniFile ini(server_.Home() + "/tallimo.ini");  // keys the home has already
    ini.SetString("Firebird", "Host", "127.0.0.1/" + std::to_string(relay_.Port()));
    ini.SetString("Firebird", "Database", file);
    ini.SetString("Firebird", "User", "SYSDBA");
    ini.SetString("Firebird", "Password", password);
    ini.SetString("Sql", "Timeout", std::to_string(kTimeoutSeconds));
    ini.Save();
    server_.with_sql = true;
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }
  void TearDown() override {
    relay_.Hold(false);
    EXPECT_EQ(server_.Stop(), 0) << server_.Output();
  }

  TDbRelay relay_;  // outlives the server
  std::unique_ptr<TTempDir> dbDir_;
  TServerProcess server_;
};

const Lines kReadEx = {"SHOPPER|READEX|1000002"};

bool IsReadEx(const Lines& reply) {
  return reply.size() == 6u && reply[3].rfind("1000002|Mr|Ben|Jones", 0) == 0 && reply.back() == "STAT|OK";
}

TEST_F(StalledDatabase, TheWaitingTillIsAnsweredInTimeWhileOthersAreServed) {
  TClient waiting(server_.Port()), other(server_.Port()), history(server_.Port2());
  ASSERT_TRUE(IsReadEx(Ask(waiting, kReadEx)));
  relay_.Hold(true);
  const Clock::time_point asked = Clock::now();
  SendRequest(waiting, kReadEx);
  // Answered while the database is held: a request that needs nothing of it, and one that reads
  // only the data folder.
  EXPECT_TRUE(IsNow(Ask(other, {"NOW"})));
  const Lines h = Ask(history, {"SHOPPER|HISTORY|1000002|0"});
  EXPECT_GE(h.size(), 4u);
  EXPECT_EQ(h.back(), "STAT|OK");
  EXPECT_TRUE(IsNow(Ask(other, {"NOW"})));
  const Lines r = Reply(waiting);
  EXPECT_EQ(r, Lines{std::string("STAT|TSDM.SHOPPER_ReadEx - ") + tallimo::db::kTimedOutText})
      << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count() << " ms";
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(kTimeoutSeconds + 20));
  // Another till's request that needs the database meanwhile is bounded as well.
  relay_.Hold(false);
  EXPECT_TRUE(IsReadEx(Ask(other, kReadEx)));
  EXPECT_TRUE(IsReadEx(Ask(waiting, kReadEx)));
}

TEST_F(StalledDatabase, TheFirstRequestAfterTheConnectionWasCutSucceeds) {
  TClient till(server_.Port());
  ASSERT_TRUE(IsReadEx(Ask(till, kReadEx)));
  relay_.DropAll();
  EXPECT_TRUE(IsReadEx(Ask(till, kReadEx)));
  // A deposit too: found broken before it changed anything, it runs once more.
  relay_.DropAll();
  EXPECT_EQ(Ask(till, {"SHOPPER|DOLLARS|1000002|0|-10|0|D0300"}), (Lines{"SHOPPER|DOLLARS|1000002", "STAT|OK"}));
  EXPECT_TRUE(IsReadEx(Ask(till, kReadEx)));
}

// The demo home with its embedded database; a second process holds TRACKLOG's index update lock.
class HeldTableLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", server_.Home(), "--init-demo"}), 0);
    server_.with_sql = true;
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }
  void TearDown() override { EXPECT_EQ(server_.Stop(), 0) << server_.Output(); }
  TServerProcess server_;
};

TEST_F(HeldTableLock, OtherTillsAreServedWhileADepositWaitsForTheLock) {
  const std::string ntx = server_.Home() + "/data/TRACKLOG.NTX";
  TClient depositor(server_.Port()), other(server_.Port()), reader(server_.Port2());
  {
    TRangeHolder holder(ntx, 1000000000, 1);
    ASSERT_TRUE(holder.Locked());
    SendRequest(depositor, {"SHOPPER|DOLLARS|1000002|0|-10|0|D0400"});
    // The deposit waits for the lock; the others go on, its reply still to come.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(IsNow(Ask(other, {"NOW"})));
    // The database is free, and so is the name of the table read (the deposit holds the
    // tracker's name, TRACKLOG's and CLUB's).
    const Lines read = Ask(reader, {"DBF|READ|TRACKER", "FIELDS=ACCOUNTNUM", "FILTER=ACCOUNTNUM = '1000002'"});
    ASSERT_EQ(read.size(), 6u) << read.back();
    EXPECT_EQ(read[3], "1000002");
    EXPECT_TRUE(depositor.Silent(0)) << "the deposit was answered before the others";
    holder.Release();
  }
  EXPECT_EQ(Reply(depositor), (Lines{"SHOPPER|DOLLARS|1000002", "STAT|OK"}));
  const Lines history = Ask(other, {"SHOPPER|HISTORY|1000002|0"});
  EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                          [](const std::string& l) { return l.find("|D0400|") != std::string::npos; }));
}

}  // namespace
