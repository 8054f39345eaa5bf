// REINDEX and DBF APPEND on the real server over TCP, with a second process using the same
// tables: progress lines before the status line, a table held open elsewhere, appends from both
// sides at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <thread>

#include "DbfFolder.h"
#include "support/ServerProcess.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

// The separator byte placed between the fields of every request and reply line; the tests build
// and match lines with this constant, never with a literal byte.
const std::string kSep = "\xA6";

// A frame of several lines: a counted block.
std::string Block(const std::vector<std::string>& lines) {
  // The header carries the payload's byte count, so the server knows where the block ends: lines
  // {"A", "BC"} give the payload "A\r\nBC\r\n", so the header reads "B", separator, "7",
  // separator, "C\r\n".
  std::string payload;
  for (const std::string& line : lines) payload += line + "\r\n";
  return "B" + kSep + std::to_string(payload.size()) + kSep + "C\r\n" + payload;
}

// A second process that holds a file open shared (flock LOCK_SH, as the other programs' opens
// do) until it is released.
class TOtherProcess {
 public:
  // Two pipes: the child reports on ready whether it got the shared lock, then blocks reading hold
  // until the parent closes its end of that pipe.
  explicit TOtherProcess(const std::string& path) {
    // Close-on-exec: the server started later must not keep the pipe open.
    int ready[2], hold[2];
    // If either pipe fails, pid_ stays -1 and holding_ false, so Holding() reports false and the
    // test's assertion stops it.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold[1]);  // the parent's end: its close ends the wait below
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR);
      // LOCK_NB keeps the child from waiting; a failed open or lock is reported as '0'.
      const char ok = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? '1' : '0';
      if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
      char byte;
      // The read returns 0 only once every write end of hold is closed; the child closed its own
      // copy above, so the parent's close ends this loop.
      while (::read(hold[0], &byte, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char ok = '0';
    // The constructor waits for the child's report, so when Holding() is true the lock is already
    // in place before the server is started.
    holding_ = ::read(ready[0], &ok, 1) == 1 && ok == '1';
    ::close(ready[0]);
  }
  ~TOtherProcess() {
    // Closing hold_ first lets the child's read see end of file and exit, which drops its lock;
    // waiting before the close would never return.
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Holding() const { return holding_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool holding_ = false;
};

class DbfSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixtures are copied into the server's data folder and set to owner read and write,
    // whatever mode they had, so the server can rewrite them.
    for (const char* name : {"CLUB.DBF", "TRACKLOG.DBF", "TRACKLOG.DBT", "TRACKLOG.NTX", "TRAKHIST.NTX"}) {
      const std::string to = Data() + name;
      std::filesystem::copy_file(std::string(TALLIMO_PEER_FIXTURES) + "/" + name, to);
      std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // The later counts, 11997 live and 3 deleted in TRACKER.DBF while unpacked, match 12000
    // records with the three listed ones deleted.
    MakeTracker(Data(), 12000, {7, 4000, 11999});
  }
  const std::string& Data() const { return server_.DataDir(); }

  // Reads lines up to and including the first status line.
  static std::vector<std::string> ReadUpToStatus(TClient& client) {
    std::vector<std::string> lines;
    for (;;) {
      bool ok = false;
      lines.push_back(client.ReadLine(&ok));
      // rfind(prefix, 0) == 0 is a prefix test; on a failed read the last line is whatever
      // ReadLine gave, so callers check the last line themselves.
      if (!ok || lines.back().rfind("STAT" + kSep, 0) == 0) return lines;
    }
  }
  // Live and deleted records of a table.
  std::pair<uint32_t, uint32_t> Records(const std::string& table) {
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(Data());
    ds.SetTableName(table);
    // Deleted records are visited too, so they land in the second count.
    ds.useDeleted = true;
    ds.Open();
    std::pair<uint32_t, uint32_t> counts{0, 0};
    for (ds.First(); !ds.Eof(); ds.Next()) ++(ds.Table()->Deleted() ? counts.second : counts.first);
    return counts;
  }
  void ExpectAnswering() {
    TClient other(server_.Port2());
    other.Send("NOW\r\n");
    const auto reply = other.ReadReply();
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back().rfind("STAT" + kSep + "OK" + kSep, 0), 0u) << reply.back();
  }

  TServerProcess server_;
};

TEST_F(DbfSharing, ReindexSendsProgressAsItGoesThenItsStatus) {
  {
    dbf::TDbfDataSet club;  // an empty CLUB: all its records deleted
    club.SetDatabaseName(Data());
    club.SetTableName("CLUB.DBF");
    club.Open();
    // First is called again after each Delete, so the loop ends once First finds no record.
    for (club.First(); !club.Eof(); club.First()) club.Delete();
  }
  ASSERT_TRUE(server_.Start());
  TClient client(server_.Port());
  client.Send("REINDEX\r\n");
  bool ok = false;
  // This line arrives before the reindex has finished: progress is sent as it goes.
  EXPECT_EQ(client.ReadLine(&ok), "PROGRESS" + kSep + "Reindex General Data");
  // A request sent while the reindex runs waits for it: its reply follows the reindex's.
  client.Send("NOW\r\n");
  const std::vector<std::string> lines = ReadUpToStatus(client);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.back().rfind("STAT" + kSep + "OK" + kSep, 0), 0u) << lines.back();
  int percentLines = 0;
  // Every line before the status must be a progress line; those naming TRACKER.DBF with a leading
  // "+" are its percentage lines.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].rfind("PROGRESS" + kSep, 0), 0u) << lines[i];
    if (lines[i].rfind("PROGRESS" + kSep + "+\tTRACKER.DBF - ", 0) == 0) ++percentLines;
  }
  // lines[0] is the first line after the "Reindex General Data" one already read above.
  EXPECT_EQ(lines[0], "PROGRESS" + kSep + "\tCLUB.DBF");
  EXPECT_GE(percentLines, 10);
  // The NOW reply comes only after the reindex's status line.
  const auto now = client.ReadReply(&ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(now.back().rfind("STAT" + kSep + "OK" + kSep, 0), 0u) << now.back();

  EXPECT_EQ(Records("CLUB.DBF"), std::make_pair(1u, 0u)) << "the blank record";
  EXPECT_EQ(Records("TRACKLOG.DBF"), std::make_pair(2998u, 0u));
  // 12000 records less the 3 deleted ones, packed away.
  EXPECT_EQ(Records("TRACKER.DBF"), std::make_pair(11997u, 0u));
  EXPECT_EQ(CheckTable(Data(), "CLUB.DBF", {"CLUB.NTX"}), "OK");
  EXPECT_EQ(CheckTable(Data(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");
  EXPECT_EQ(CheckTable(Data(), "TRACKER.DBF", {"TRAKNUM.NTX", "TRAKNAME.NTX"}), "OK");
  // Without windows the runner's lines go to standard output.
  const std::string out = server_.Output();
  EXPECT_NE(out.find("Set Data Path : " + Data() + "\n"), std::string::npos) << out;
  EXPECT_LT(out.find("Start Reindex\n"), out.find("End Reindex\n")) << out;
}

TEST_F(DbfSharing, TableOpenInAnotherProcessIsIndexedWithoutItsPack) {
  // The shared lock is taken before the server starts, so the reindex cannot get exclusive access
  // to TRACKER.DBF.
  TOtherProcess other(Data() + "TRACKER.DBF");
  ASSERT_TRUE(other.Holding());
  ASSERT_TRUE(server_.Start());
  TClient client(server_.Port());
  client.Send("REINDEX\r\n");
  const std::vector<std::string> lines = ReadUpToStatus(client);
  EXPECT_EQ(lines.back().rfind("STAT" + kSep + "OK" + kSep, 0), 0u) << lines.back();
  ExpectAnswering();
  EXPECT_NE(server_.Output().find("Safe Pack Failed: Could not get exclusive access to TRACKER.DBF"),
            std::string::npos)
      << server_.Output();
  // The 3 deleted records stay because the pack was refused, yet the index check below still
  // passes.
  EXPECT_EQ(Records("TRACKER.DBF"), std::make_pair(11997u, 3u)) << "not packed";
  EXPECT_EQ(Records("TRACKLOG.DBF"), std::make_pair(2998u, 0u)) << "packed";
  EXPECT_EQ(CheckTable(Data(), "TRACKER.DBF", {"TRAKNUM.NTX", "TRAKNAME.NTX"}), "OK");
}

TEST_F(DbfSharing, AppendsFromTheServerAndAnotherProcessAtOnceAreAllKept) {
  constexpr int kRows = 3000;
  ASSERT_TRUE(server_.Start());
  // Command line, index list, the DATA marker and the field names; the rows follow, then the
  // separator and DATA close the data.
  std::vector<std::string> lines{"DBF" + kSep + "APPEND" + kSep + "TRACKLOG", "INDEX=TRACKLOG,TRAKHIST", "DATA",
                                 "ACCOUNTNUM" + kSep + "SALEDATE" + kSep + "DOCKET"};
  std::string toolInput;
  char text[64];
  for (int i = 1; i <= kRows; ++i) {
    // The "S" and "T" prefixes keep the two sides' account numbers apart: i = 1 gives
    // "S000000000000001" here and "T000000000000001" in the tool's input.
    std::snprintf(text, sizeof text, "S%015d%s%d/%d/2024%sD%07d", i, kSep.c_str(), 1 + i % 28, 1 + i % 12,
                  kSep.c_str(), i);
    lines.push_back(text);
    std::snprintf(text, sizeof text, "T%015d\t\t\t%02d/%02d/2023\t\tD%07d\n", i, 1 + i % 28, 1 + i % 12, i);
    toolInput += text;
  }
  lines.push_back(kSep + "DATA");
  TClient client(server_.Port());
  client.SetTimeout(120000);
  // The other program's appends (dbftool, the shop's lock protocol) run while ours do.
  std::string toolOut;
  int toolStatus = -1;
  // The tool runs on its own thread while the block below is sent; toolStatus is read only after
  // the join.
  std::thread tool([&] {
    toolStatus = RunDbfTool({"append", Data() + "TRACKLOG.DBF", "--index",
                             Data() + "TRACKLOG.NTX," + Data() + "TRAKHIST.NTX"},
                            toolOut, toolInput);
  });
  client.Send(Block(lines));
  const auto reply = client.ReadReply();
  tool.join();
  ASSERT_EQ(reply.size(), 1u) << server_.Output();
  EXPECT_EQ(reply[0].rfind("STAT" + kSep + "OK" + kSep, 0), 0u) << reply[0];
  EXPECT_EQ(toolStatus, 0) << toolOut;

  std::multiset<std::string> accounts;
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(Data());
  ds.SetTableName("TRACKLOG.DBF");
  ds.Open();
  // The fixture's 3000 records plus 3000 rows from each side.
  EXPECT_EQ(ds.Table()->RecordCount(), 3000u + 2 * kRows);
  // Records from 3001 on are the appended ones, in whatever order the two writers interleaved.
  for (uint32_t r = 3001; r <= ds.Table()->RecordCount(); ++r) {
    ds.SetRecNo(r);
    accounts.insert(ds.FieldText("ACCOUNTNUM"));
  }
  ds.Close();
  EXPECT_EQ(accounts.size(), 2u * kRows);
  // With 6000 accounts read, a set of equal size proves none was written twice, and none of the
  // 6000 rows was lost.
  EXPECT_EQ(std::set<std::string>(accounts.begin(), accounts.end()).size(), 2u * kRows) << "none twice";
  EXPECT_EQ(CheckTable(Data(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");
}

}  // namespace
