// Two servers on one database: both real server programs connected to one database on the
// Firebird server at 127.0.0.1:3050, each with its own data folder, and a till on each sending
// its requests for one account at once (pipelined on one connection). Every number handed out
// once, every deposit and offer counted, every deposit row written by the server that credited it.
// A server must listen on 127.0.0.1:3050 (scripts/start-firebird.sh starts one).
#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/Settings.h"
#include "db/DemoHome.h"
#include "dbf/DbfDataSet.h"
#include "support/DbFixture.h"
#include "support/ServerProcess.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

using Lines = std::vector<std::string>;

std::string Bars(std::string s) {
  for (char& c : s) {
    if (c == '|') c = '\xA6';
    else if (c == '\xA6') c = '|';
  }
  return s;
}

class TwoServers : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    std::string why;
    ASSERT_TRUE(ServerAvailable(&password_, &why)) << why;
    dir_ = std::make_unique<TTempDir>(TTempDir::TAccess::kEveryone);  // the Firebird server's user writes here
    database_ = dir_->File("POS.fdb");
    db::TSqlConnection::CreateDatabase("127.0.0.1:" + database_, "SYSDBA", password_);
    db::CreateDemoTables("127.0.0.1:" + database_, "SYSDBA", password_);
    for (TServerProcess& s : servers_) {
      db::CreateDemoDataTables(s.DataDir());
      core::TSettings settings(s.Home());
      settings.SetProvider(0);
      settings.WriteConnection(0, {"127.0.0.1", "SYSDBA", password_});
      settings.WriteString("Firebird", "Database", database_);
      s.with_sql = true;
      ASSERT_TRUE(s.Start()) << s.Output();
    }
  }

  // Sends the requests (one line each) to every server at once, each on one connection, and
  // returns each server's replies in order, their lines with "|" and the OK line as "STAT|OK".
  std::array<std::vector<Lines>, 2> AtOnce(const std::array<Lines, 2>& requests) {
    std::array<std::vector<Lines>, 2> replies;
    std::vector<std::thread> tills;
    for (size_t i = 0; i < servers_.size(); ++i) {
      tills.emplace_back([&, i] {
        TClient c(servers_[i].Port());
        c.SetTimeout(60000);
        std::string frames;
        for (const auto& r : requests[i]) frames += Bars(r) + "\r\n";
        c.Send(frames);
        static const std::regex okLine("^STAT\\|OK\\|[0-9]+$");
        for (size_t n = 0; n < requests[i].size(); ++n) {
          bool ok = false;
          Lines reply = c.ReadReply(&ok);
          if (!ok) break;
          for (auto& l : reply) l = std::regex_replace(Bars(l), okLine, "STAT|OK");
          replies[i].push_back(reply);
        }
      });
    }
    for (auto& t : tills) t.join();
    return replies;
  }
  // The end of a server's output, for a failure's message.
  static std::string Tail(TServerProcess& s) {
    const std::string out = s.Output();
    return out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  }
  // One column of one account, as DBF READ of the first server lists it.
  std::string Column(const std::string& account, const std::string& column) {
    TClient c(servers_[0].Port());
    const std::string lines = Bars("DBF|READ|TRACKER\r\nFIELDS=" + column + "\r\nFILTER=ACCOUNTNUM = '" + account + "'\r\n");
    c.Send(Bars("B|") + std::to_string(lines.size()) + Bars("|C\r\n") + lines);
    const Lines r = c.ReadReply();
    return r.size() == 6 ? Bars(r[3]) : "<" + std::to_string(r.size()) + " lines>";
  }
  // The descriptions of the DEPOSIT rows of an account in a server's track log.
  static Lines DepositRows(TServerProcess& s, const std::string& account) {
    dbf::TDbfDataSet log;
    log.SetDatabaseName(s.DataDir());
    log.SetTableName("TRACKLOG.DBF");
    log.readOnly = true;
    log.Open();
    Lines rows;
    for (log.First(); !log.Eof(); log.Next())
      if (log.FieldText("ACCOUNTNUM") == account && log.FieldText("PRODCODE") == "DEPOSIT")
        rows.push_back(log.FieldText("DESCRIPTIO"));
    return rows;
  }

  std::string password_;
  std::unique_ptr<TTempDir> dir_;
  std::string database_;
  std::array<TServerProcess, 2> servers_;
};

TEST_F(TwoServers, SequenceNumbersAreHandedOutOnceAcrossServers) {
  const std::string first = Column("1000002", "LST_PU_NUM");
  const Lines seq(500, "SHOPPER|SEQ|1000002");
  const auto replies = AtOnce({seq, seq});
  std::set<long> numbers;
  for (const auto& server : replies) {
    ASSERT_EQ(server.size(), 500u) << Tail(servers_[&server - &replies[0]]);
    for (const Lines& r : server) {
      ASSERT_EQ(r.size(), 3u) << (r.empty() ? "" : r.back());
      EXPECT_EQ(r[0], "SHOPPER|SEQ|1000002");
      ASSERT_EQ(r[1].rfind("SEQ|", 0), 0u) << r[1];
      EXPECT_EQ(r[2], "STAT|OK");
      EXPECT_TRUE(numbers.insert(std::stol(r[1].substr(4))).second) << r[1] << " handed out twice";
    }
  }
  ASSERT_EQ(numbers.size(), 1000u);
  EXPECT_EQ(*numbers.begin(), std::stol(first) + 1);
  EXPECT_EQ(*numbers.rbegin(), std::stol(first) + 1000);  // none skipped
  EXPECT_EQ(Column("1000002", "LST_PU_NUM"), std::to_string(std::stol(first) + 1000));
}

TEST_F(TwoServers, DepositsSalesAndOffersFromBothServersAllCount) {
  const std::string balance0 = Column("1000001", "DOLLAVAIL");
  const std::string offers0 = Column("1000001", "OFFRITEM");
  ASSERT_EQ(balance0, "12.5");
  std::array<Lines, 2> requests;
  for (size_t i = 0; i < 2; ++i)
    for (int n = 0; n < 200; ++n) {
      requests[i].push_back("SHOPPER|DOLLARS|1000001|0|-1|0");
      requests[i].push_back("SHOPPER|OFFER|SINGLE|1000001|1");
    }
  const auto replies = AtOnce(requests);
  std::set<std::string> balances;  // as the deposit rows of both servers show them
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_EQ(replies[i].size(), 400u) << Tail(servers_[i]);
    for (size_t n = 0; n < 400; n += 2) {
      EXPECT_EQ(replies[i][n], (Lines{"SHOPPER|DOLLARS|1000001", "STAT|OK"}));
      EXPECT_EQ(replies[i][n + 1], Lines{"STAT|OK"});
    }
    const Lines rows = DepositRows(servers_[i], "1000001");
    EXPECT_EQ(rows.size(), 200u);
    balances.insert(rows.begin(), rows.end());
  }
  EXPECT_EQ(Column("1000001", "DOLLAVAIL"), "412.5");
  EXPECT_EQ(Column("1000001", "OFFRITEM"), std::to_string(std::stol(offers0) + 400));
  // Each credit saw the balance the one before it left: every balance from 13.50 to 412.50 once.
  ASSERT_EQ(balances.size(), 400u);
  for (int b = 13; b <= 412; ++b)
    EXPECT_EQ(balances.count("Recvd - Balance $" + std::to_string(b) + ".50"), 1u) << b;
}

}  // namespace
