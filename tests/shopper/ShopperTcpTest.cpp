// The shopper commands of the real server over TCP, on a demo home (--init-demo: an embedded
// POS.fdb and the data folder's tables): reply framing, every command on the demo's data, two
// tills asking for sequence numbers at once, and a second program appending to TRACKLOG.DBF while
// deposits are written.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <regex>
#include <set>
#include <thread>

#include "support/ServerProcess.h"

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

// A program run as a child process, its standard input fed by the test while it runs.
class TChild {
 public:
  explicit TChild(const Lines& args) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) output_.append(buf, static_cast<size_t>(n));
      ::close(fd);
    });
  }
  ~TChild() { Finish(); }
  void Write(const std::string& text) {
    if (in_ >= 0 && ::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Close();
  }
  void Close() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Closes its input and waits for its end; its exit status (-1 when it did not exit normally).
  int Finish() {
    Close();
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    return status_;
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int status_ = -1;
  std::thread reader_;
  std::string output_;
};

int RunToEnd(const Lines& args, std::string* output = nullptr) {
  TChild child(args);
  const int status = child.Finish();
  if (output) *output = child.Output();
  return status;
}

class ShopperTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a child that ended early must not end the test
    std::string out;
    ASSERT_EQ(RunToEnd({TALLIMO_SERVER_PATH, "--home", server_.Home(), "--init-demo"}, &out), 0) << out;
    data_ = server_.Home() + "/data/";
    server_.with_sql = true;
    ASSERT_TRUE(server_.Start()) << server_.Output();
  }
  // One request of one or more lines; its reply lines with "|", the OK line as "STAT|OK".
  static Lines Ask(TClient& c, const Lines& request) {
    std::string frame;
    for (const auto& l : request) frame += Bars(l) + "\r\n";
    if (request.size() > 1) frame = Bars("B|") + std::to_string(frame.size()) + Bars("|C\r\n") + frame;
    c.Send(frame);
    bool ok = false;
    Lines reply = c.ReadReply(&ok);
    if (!ok) return {"<no reply>"};
    static const std::regex okLine("^STAT\\|OK\\|[0-9]+$");
    for (auto& l : reply) l = std::regex_replace(Bars(l), okLine, "STAT|OK");
    return reply;
  }
  Lines Ask(const Lines& request) {
    TClient c(server_.Port());
    return Ask(c, request);
  }

  TServerProcess server_;
  std::string data_;
};

TEST_F(ShopperTcp, RepliesAreOneLineOrACountedBlock) {
  TClient c(server_.Port());
  // One line: sent as it is.
  c.Send(Bars("SHOPPER|SEQ\r\n"));
  EXPECT_EQ(Bars(c.ReadLine()), "STAT|TSDM.SHOPPER_Seq - Syntax Error - No Shopper ID");
  // Several lines: a block whose header counts the bytes of the lines with their CR LF.
  c.Send(Bars("SHOPPER|DOLLARS|1000001|200|0|200\r\n"));
  const std::string header = Bars(c.ReadLine());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(header, m, std::regex("B\\|([0-9]+)\\|C"))) << header;
  const std::string body = Bars(c.ReadExactly(std::stoul(m[1])));
  EXPECT_TRUE(std::regex_match(body, std::regex("SHOPPER\\|DOLLARS\\|1000001\r\nBONUS\\|TRUE\r\nSTAT\\|OK\\|[0-9]+\r\n")))
      << body;
  // EDIT is answered with nothing: the next reply on the connection is the next request's.
  c.Send(Bars("SHOPPER|EDIT|1000001\r\nSHOPPER|SEQ|1|2\r\n"));
  EXPECT_EQ(Bars(c.ReadLine()), "STAT|TSDM.SHOPPER_Seq - Syntax Error - Excess parameters");
  EXPECT_TRUE(c.Silent(200));
}

TEST_F(ShopperTcp, EveryCommandOnTheDemoData) {
  EXPECT_EQ(Ask({"SHOPPER|SUMMARY"}), (Lines{"SHOPPER|SUMMARY", "DATA", "1000001|Mrs Ann Smith",
                                             "1000002|Mr Ben Jones", "1000003|Ms Ren\xE9\x65 Ng", "|DATA",
                                             "STAT|OK"}));
  const Lines read = Ask({"SHOPPER|READ", "FILTER=CLUB = 'GOLD'"});
  ASSERT_EQ(read.size(), 7u);
  EXPECT_EQ(read[3].substr(0, 8), "1000001|");
  EXPECT_EQ(read[4].substr(0, 8), "1000003|");
  const Lines detail = Ask({"SHOPPER|READEX|1000002"});
  ASSERT_EQ(detail.size(), 6u);
  EXPECT_EQ(detail[3].substr(0, 20), "1000002|Mr|Ben|Jones");
  EXPECT_EQ(Ask({"SHOPPER|SEQ|1000002"}), (Lines{"SHOPPER|SEQ|1000002", "SEQ|4", "STAT|OK"}));
  // Ann (GOLD, 80 points): a $200 sale earns 20 points, a reward at 100.
  EXPECT_EQ(Ask({"SHOPPER|DOLLARS|1000001|200|2.5|197.5"}),
            (Lines{"SHOPPER|DOLLARS|1000001", "BONUS|TRUE", "STAT|OK"}));
  EXPECT_EQ(Ask({"SHOPPER|DOLLARS|1000002|0|-10|0|D0200"}), (Lines{"SHOPPER|DOLLARS|1000002", "STAT|OK"}));
  const Lines history = Ask({"SHOPPER|HISTORY|1000002|1"});
  ASSERT_EQ(history.size(), 6u);
  EXPECT_TRUE(std::regex_match(history[3], std::regex(
      "1000002\\|DEPOSIT\\|99\\|[0-9/]{10}\\|Recvd - Balance \\$10\\.00\\|D0200\\|-10\\|1"))) << history[3];
  const Lines all = Ask({"SHOPPER|HISTORY|1000001|0"});
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[3], "1000001|TEA100|1|14/10/2026|Tea 100 bags|D0101|11.9|2");
  EXPECT_EQ(Ask({"SHOPPER|OFFER|SINGLE|1000001|3"}), Lines{"STAT|OK"});
  EXPECT_EQ(Ask({"SHOPPER|OFFER|ADJUST|2"}), Lines{"STAT|OK"});
  EXPECT_EQ(Ask({"SHOPPER|APPEND|NEW|ACCOUNT|1", "ACCOUNTNUM=1000004", "SURNAME=Lee", "CLUB=SILVER"}),
            (Lines{"SHOPPER|APPEND|1000004", "STAT|OK"}));
  EXPECT_EQ(Ask({"SHOPPER|EDIT_NUMBER|1000004|1000005|KIM"}), Lines{"STAT|OK"});
  const Lines moved = Ask({"SHOPPER|READEX|1000005"});
  ASSERT_EQ(moved.size(), 6u);
  EXPECT_EQ(moved[3].substr(0, 15), "1000005|||Lee||");
  EXPECT_EQ(Ask({"CLUB|SUMMARY"}), (Lines{"CLUB|SUMMARY", "DATA", "GOLD|Gold card", "SILVER|Silver card",
                                          "|DATA", "STAT|OK"}));
  EXPECT_EQ(Ask({"STOCK|LOOK|EGG12"}), (Lines{"DATA", "01|01 CITY|10.00", "|DATA", "STAT|OK"}));
  const Lines ann = Ask({"DBF|READ|TRACKER", "FIELDS=DOLLAVAIL|TTL_PU_AMT|LST_PU_AMT|OFFRITEM",
                         "FILTER=ACCOUNTNUM = '1000001'"});
  ASSERT_EQ(ann.size(), 6u);
  EXPECT_EQ(ann[3], "20|0|197.5|10");  // 12.5 - (2.5 - 10); 100 - 100 points; (2 + 3) * 2 offers
}

// The worked examples of the reward rules, sums whose last digit is a tie, and the counters, all
// set up and checked through the tills' own commands.
TEST_F(ShopperTcp, WorkedExamplesAndTiesStoreExactValues) {
  // Clubs: a point for every $10 and $5 for 100 points; thirds and eighths of points.
  EXPECT_EQ(Ask({"DBF|APPEND|CLUB", "INDEX=CLUB", "DATA", "CLUB|CLUBDESC|CLUBPTS|CLUBREWRD|CLUBDOLL",
                 "FIVES|Fives|10|100|5", "THIRDS|Thirds|3|100|5", "EIGHTS|Eighths|8|100|5", "|DATA"}),
            Lines{"STAT|OK"});
  struct Account {
    const char* number;
    const char* club;
    const char* avail;
    const char* total;
  } accounts[] = {{"W1", "FIVES", "20", "95"},     {"W2", "FIVES", "20", "95"},   {"W3", "NOSUCH", "20", "95"},
                  {"W4", "THIRDS", "0", "0"},      {"W5", "FIVES", "10", "3"},    {"W6", "FIVES", "10", "3"},
                  {"T1", "EIGHTS", "0", "0.0125"}, {"T2", "EIGHTS", "0", "0.0124"}, {"T3", "EIGHTS", "0", "0.0125"}};
  for (const auto& a : accounts) {
    EXPECT_EQ(Ask({"SHOPPER|APPEND|A|B|C", std::string("ACCOUNTNUM=") + a.number, std::string("CLUB=") + a.club,
                   std::string("DOLLAVAIL=") + a.avail, std::string("TTL_PU_AMT=") + a.total,
                   "LST_PU_AMT=1", "LST_PU_DTE=1/1/20", "LST_PU_NUM=41", "OFFRITEM=2"}),
              (Lines{std::string("SHOPPER|APPEND|") + a.number, "STAT|OK"}));
  }
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(today, sizeof today, "%d/%m/%Y", &local);
  const std::string then = "01/01/" + std::to_string((local.tm_year + 1900) / 100 * 100 + 20);
  struct Sale {
    const char* request;
    Lines reply;
    const char* account;
    std::string after;  // DOLLAVAIL|TTL_PU_AMT|LST_PU_DTE|LST_PU_AMT (the table's order)
  } sales[] = {
      {"SHOPPER|DOLLARS|W1|120|2|118", {"SHOPPER|DOLLARS|W1", "BONUS|TRUE", "STAT|OK"}, "W1",
       std::string("23|7|") + today + "|118"},
      {"SHOPPER|DOLLARS|W2|2500|2|2498", {"SHOPPER|DOLLARS|W2", "BONUS|TRUE", "STAT|OK"}, "W2",
       std::string("33|45|") + today + "|2498"},
      {"SHOPPER|DOLLARS|W3|120|2|118", {"SHOPPER|DOLLARS|W3", "STAT|OK"}, "W3", std::string("18|0|") + today + "|118"},
      {"SHOPPER|DOLLARS|W4|7|0|7", {"SHOPPER|DOLLARS|W4", "STAT|OK"}, "W4", std::string("0|2.3333|") + today + "|7"},
      {"SHOPPER|DOLLARS|W5|0|-25|0|D1", {"SHOPPER|DOLLARS|W5", "STAT|OK"}, "W5", "35|3|" + then + "|1"},
      {"SHOPPER|DOLLARS|W6|0|-5|40", {"SHOPPER|DOLLARS|W6", "STAT|OK"}, "W6", "15|3|" + then + "|1"},
      {"SHOPPER|DOLLARS|T1|0.01|0|0.01", {"SHOPPER|DOLLARS|T1", "STAT|OK"}, "T1",
       std::string("0|0.0138|") + today + "|0.01"},  // 0.01375: a tie, up to the even digit
      {"SHOPPER|DOLLARS|T2|0.01|0|0.01", {"SHOPPER|DOLLARS|T2", "STAT|OK"}, "T2",
       std::string("0|0.0136|") + today + "|0.01"},  // 0.01365: a tie, down to the even digit
      {"SHOPPER|DOLLARS|T3|-0.01|0|0", {"SHOPPER|DOLLARS|T3", "STAT|OK"}, "T3",
       std::string("0|0.0112|") + today + "|0"},  // 0.01125
  };
  auto values = [&](const std::string& account, const char* fields) {
    const Lines r = Ask({"DBF|READ|TRACKER", std::string("FIELDS=") + fields, "FILTER=ACCOUNTNUM = '" + account + "'"});
    return r.size() == 6 ? r[3] : "<" + (r.empty() ? std::string() : r.back()) + ">";
  };
  for (const auto& s : sales) {
    EXPECT_EQ(Ask({s.request}), s.reply) << s.request;
    EXPECT_EQ(values(s.account, "DOLLAVAIL|TTL_PU_AMT|LST_PU_DTE|LST_PU_AMT"), s.after) << s.request;
  }
  // The deposit row of W5, and none for the refund of W6.
  const Lines w5 = Ask({"SHOPPER|HISTORY|W5|0"});
  ASSERT_EQ(w5.size(), 6u);
  EXPECT_EQ(w5[3], std::string("W5|DEPOSIT|99|") + today + "|Recvd - Balance $35.00|D1|-25|1");
  EXPECT_EQ(Ask({"SHOPPER|HISTORY|W6|0"}).size(), 5u);

  // Sequence numbers and offer counts.
  EXPECT_EQ(Ask({"SHOPPER|SEQ|W1"}), (Lines{"SHOPPER|SEQ|W1", "SEQ|42", "STAT|OK"}));
  EXPECT_EQ(Ask({"SHOPPER|SEQ|W1"}), (Lines{"SHOPPER|SEQ|W1", "SEQ|43", "STAT|OK"}));
  struct Offer {
    const char* request;
    const char* w1;  // OFFRITEM of W1 afterwards
  } offers[] = {
      {"SHOPPER|OFFER|SINGLE|W1|3", "5"},     {"SHOPPER|OFFER|SINGLE|W1|-4", "1"},
      {"SHOPPER|OFFER|RESET", "0"},           {"SHOPPER|OFFER|SINGLE|W1|9", "9"},
      {"SHOPPER|OFFER|ADJUST|0.333333", "3"},  // 9 × 0.3333 = 2.9997, stored in a whole column
      {"SHOPPER|OFFER|SINGLE|W1|-1", "2"},    {"SHOPPER|OFFER|ADJUST|1.5", "3"},
      {"SHOPPER|OFFER|ADJUST|2.5", "8"},      // 7.5: rounded once, when stored
  };
  for (const auto& o : offers) {
    EXPECT_EQ(Ask({o.request}), Lines{"STAT|OK"}) << o.request;
    EXPECT_EQ(values("W1", "OFFRITEM"), o.w1) << o.request;
  }
  EXPECT_EQ(values("W2", "LST_PU_NUM|OFFRITEM"), "41|0");
}

TEST_F(ShopperTcp, TwoTillsGetDistinctSequenceNumbers) {
  constexpr int kEach = 500;
  std::vector<long> got[2];
  auto till = [&](int t) {
    TClient c(server_.Port());
    for (int i = 0; i < kEach; ++i) {
      const Lines r = Ask(c, {"SHOPPER|SEQ|1000002"});
      got[t].push_back(r.size() == 3 && r[1].rfind("SEQ|", 0) == 0 ? std::stol(r[1].substr(4)) : -1);
    }
  };
  std::thread a(till, 0), b(till, 1);
  a.join();
  b.join();
  std::set<long> numbers(got[0].begin(), got[0].end());
  numbers.insert(got[1].begin(), got[1].end());
  ASSERT_EQ(numbers.size(), 2u * kEach);  // none repeated, none failed
  EXPECT_EQ(*numbers.begin(), 4);         // the demo account stood at 3
  EXPECT_EQ(*numbers.rbegin(), 3 + 2 * kEach);
  for (int t = 0; t < 2; ++t) EXPECT_TRUE(std::is_sorted(got[t].begin(), got[t].end()));
}

TEST_F(ShopperTcp, DepositsAndAnotherProgramAppendTogether) {
  constexpr int kDeposits = 150, kOtherPerDeposit = 2;
  // The other program appends while the server writes: two of its records before each deposit.
  TChild other({TALLIMO_DBFTOOL_PATH, "append", data_ + "TRACKLOG.DBF", "--index",
                data_ + "TRACKLOG.NTX," + data_ + "TRAKHIST.NTX"});
  TClient c(server_.Port());
  int ok = 0;
  for (int i = 0; i < kDeposits; ++i) {
    for (int k = 0; k < kOtherPerDeposit; ++k)
      other.Write("9" + std::to_string(100000 + i * kOtherPerDeposit + k) +
                  "\tOTHER\t1\t01/02/2026\tFrom the till program\tT" + std::to_string(i) + "\t1.00\t1\n");
    const Lines r = Ask(c, {"SHOPPER|DOLLARS|1000003|0|-1|0|P" + std::to_string(i)});
    if (r == Lines{"SHOPPER|DOLLARS|1000003", "STAT|OK"}) ++ok;
  }
  EXPECT_EQ(other.Finish(), 0) << other.Output();
  EXPECT_EQ(ok, kDeposits);
  // Every record is there and both indexes hold exactly one entry for each.
  std::string check, info;
  EXPECT_EQ(RunToEnd({TALLIMO_DBFTOOL_PATH, "check", data_ + "TRACKLOG.DBF", data_ + "TRACKLOG.NTX",
                      data_ + "TRAKHIST.NTX"}, &check), 0) << check;
  RunToEnd({TALLIMO_DBFTOOL_PATH, "info", data_ + "TRACKLOG.DBF"}, &info);
  const int total = 7 + kDeposits * (1 + kOtherPerDeposit);
  EXPECT_NE(info.find("records " + std::to_string(total) + "\n"), std::string::npos) << info;
  const Lines history = Ask({"SHOPPER|HISTORY|1000003|0"});
  EXPECT_EQ(history.size(), 3u + 1 + kDeposits + 2);  // the demo purchase, then the deposits
  const Lines balance = Ask({"DBF|READ|TRACKER", "FIELDS=DOLLAVAIL", "FILTER=ACCOUNTNUM = '1000003'"});
  ASSERT_EQ(balance.size(), 6u);
  EXPECT_EQ(balance[3], std::to_string(5 + kDeposits));
}

}  // namespace
