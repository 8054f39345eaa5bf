// Live files shared with another program (played by tests/dbf/SharingPeer.cpp in a second
// process) on copies of TRACKLOG: its pages kept across our updates, its open before its share
// mode across our file switches, its file lock while we append, its key changes while we list.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dbf/DbfCheck.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"
#include "support/TempDir.h"

using namespace tallimo;
using namespace tallimo::dbf;

namespace {

// The other program: sharing_peer with a pipe to its input and one from its output.
class TPeer {
 public:
  explicit TPeer(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      args.insert(args.begin(), TALLIMO_SHARING_PEER);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(TALLIMO_SHARING_PEER, argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
  }
  ~TPeer() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (toPeer_ >= 0) close(toPeer_);
    if (fromPeer_ >= 0) close(fromPeer_);
  }
  // The next line the peer says ("" when it ends or stays silent for 60 s).
  std::string Line() {
    std::string line;
    for (;;) {
      struct pollfd p = {fromPeer_, POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return line;
      char c;
      if (read(fromPeer_, &c, 1) != 1) return line;
      if (c == '\n') return line;
      line += c;
    }
  }
  // Whether the peer has said something not yet read.
  bool Speaking() {
    struct pollfd p = {fromPeer_, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  void Go() {
    char c = '\n';
    ASSERT_EQ(write(toPeer_, &c, 1), 1);
  }
  // Its exit status (0 when it ended normally with 0).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }

 private:
  pid_t pid_ = -1;
  int toPeer_ = -1;
  int fromPeer_ = -1;
  bool waited_ = false;
};

constexpr int kAccountField = 1;

class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyPeerFixtures(dir_.Path()); }
  std::string File(const std::string& name) const { return dir_.File(name); }

  static TDbfOpenOptions Clip() {
    TDbfOpenOptions o;
    o.lockProtocol = TLockProtocol::ClipLock;
    return o;
  }

  // Every record has exactly one entry in both indexes, in key order; the accounts counted.
  void ExpectSound(std::map<std::string, int>* accounts = nullptr) {
    TDbfTable t;
    t.Open(File("TRACKLOG.DBF"), Clip());
    EXPECT_EQ(CheckTable(t), "");
    for (const char* index : {"TRACKLOG.NTX", "TRAKHIST.NTX"}) {
      TNtxFile ntx;
      ntx.Open(t, File(index));
      EXPECT_EQ(ntx.Check(), "") << index;
    }
    if (!accounts) return;
    for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
      t.Read(r);
      ++(*accounts)[t.GetString(kAccountField)];
    }
  }

  test::TTempDir dir_;
};

// The other program keeps its pages while the counter it saw stays: 32,767 of our updates
// brought the old counter back to the same value, and its next append wrote from stale pages.
TEST_F(SharingTest, KeptPagesOfAnotherProgramAreStaleAfter32767OfOurUpdates) {
  TPeer peer({"kept", dir_.Path()});
  ASSERT_EQ(peer.Line(), "ready");
  {
    TDbfTable t;
    t.Open(File("TRACKLOG.DBF"), Clip());
    TNtxFile byAccount, byHistory;
    byAccount.Open(t, File("TRACKLOG.NTX"));
    byHistory.Open(t, File("TRAKHIST.NTX"));
    const uint16_t before = byAccount.Header().counter;
    for (int i = 0; i < 32767; ++i) {
      t.Blank();
      t.PutString(kAccountField, "zzours");
      t.Append();
    }
    EXPECT_EQ(byAccount.Header().counter, static_cast<uint16_t>(before + 32767));
  }
  peer.Go();
  EXPECT_EQ(peer.Line(), "done");
  EXPECT_EQ(peer.Wait(), 0);
  std::map<std::string, int> accounts;
  ExpectSound(&accounts);
  EXPECT_EQ(accounts["zzours"], 32767);
  EXPECT_EQ(accounts["zzkept"], 1);
}

// A pack and an index build switch files by rename. A program that opened a file just before
// the switch and asks for its share mode after it is refused, opens again and writes into the
// new files: nothing it writes is lost.
TEST_F(SharingTest, AProgramThatOpenedBeforeTheSwitchOpensTheNewFiles) {
  for (const char* opened : {"TRACKLOG.DBF", "TRAKHIST.NTX"}) {
    SCOPED_TRACE(opened);
    CopyPeerFixtures(dir_.Path());
    TPeer peer({"open-late", dir_.Path(), File(opened), "20"});
    ASSERT_EQ(peer.Line(), "opened");
    {
      // What REINDEX does with TRACKLOG: a pack that builds both indexes into its switch.
      TDbfDataSet d;
      d.SetDatabaseName(dir_.Path());
      d.SetTableName("TRACKLOG.DBF");
      d.exclusive = true;
      d.lockProtocol = TLockProtocol::ClipLock;
      d.Open();
      d.Pack({{"TRACKLOG.NTX", "(ACCOUNTNUM)"}, {"TRAKHIST.NTX", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))"}});
      d.Close();
    }
    peer.Go();
    EXPECT_EQ(peer.Line(), "refused");
    EXPECT_EQ(peer.Line(), "done");
    EXPECT_EQ(peer.Wait(), 0);
    std::map<std::string, int> accounts;
    ExpectSound(&accounts);
    EXPECT_EQ(accounts["LATEOPENER"], 20);
  }
}

// The same gap in our own opens: a file renamed over the name between our open and our share
// mode is left for the file that has the name now.
class TRenameAtShareLock : public TFaultEnv {
 public:
  TRenameAtShareLock(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}
  int ShareLock(int fd, bool exclusive) override {
    if (!from_.empty()) {
      SystemEnv().Rename(from_, to_);
      from_.clear();
    }
    return TFaultEnv::ShareLock(fd, exclusive);
  }

 private:
  std::string from_, to_;
};

TEST_F(SharingTest, OurOpenFollowsAFileRenamedOverItsNameBeforeTheShareMode) {
  TDbfTable t;
  t.Open(File("CLUB.DBF"));
  TNtxFile::Create(t, File("NEW.NTX"), "UPPER(CLUBDESC)", "", false, false);
  TRenameAtShareLock env(File("NEW.NTX"), File("CLUB.NTX"));
  TScopedEnv use(env);
  TNtxFile ntx;
  ntx.Open(t, File("CLUB.NTX"));
  EXPECT_EQ(ntx.Header().keyExpr, "UPPER(CLUBDESC)");
}

// The other program appends under its file lock; our append waits for the lock of its new
// record without holding the append lock and the index locks meanwhile: both finish.
TEST_F(SharingTest, OurAppendAndAnAppendUnderAFileLockBothFinish) {
  TPeer peer({"flock-append", dir_.Path(), "60"});
  ASSERT_EQ(peer.Line(), "ready");
  int ours = 0;
  {
    TDbfTable t;
    t.Open(File("TRACKLOG.DBF"), Clip());
    TNtxFile byAccount, byHistory;
    byAccount.Open(t, File("TRACKLOG.NTX"));
    byHistory.Open(t, File("TRAKHIST.NTX"));
    for (; ours < 30; ++ours) {
      t.Blank();
      t.PutString(kAccountField, "OURS");
      t.Append();
    }
  }
  EXPECT_EQ(peer.Line(), "done");
  EXPECT_EQ(peer.Wait(), 0);
  std::map<std::string, int> accounts;
  ExpectSound(&accounts);
  EXPECT_EQ(accounts["OURS"], 30);
  EXPECT_EQ(accounts["FLOCKER"], 60);
}

// The other program moves records between the accounts next to ours while we list ours in the
// history order, with and without kept pages: every listing is complete.
TEST_F(SharingTest, ListsAreCompleteWhileAnotherProgramChangesKeys) {
  std::string account;
  std::set<uint32_t> expected;
  {
    TDbfTable t;
    t.Open(File("TRACKLOG.DBF"));
    std::map<std::string, std::set<uint32_t>> byAccount;
    for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
      t.Read(r);
      if (!t.Deleted()) byAccount[t.GetString(kAccountField)].insert(r);
    }
    for (const auto& [name, records] : byAccount)
      if (name.size() == 16 && records.size() > expected.size()) {
        account = name;
        expected = records;
      }
  }
  ASSERT_GE(expected.size(), 20u);
  for (bool whole : {false, true}) {
    SCOPED_TRACE(whole ? "whole listing under one read lock" : "each step under its read lock");
    TPeer peer({"change-keys", dir_.Path(), account, "10"});
    ASSERT_EQ(peer.Line(), "ready");
    TDbfDataSet d;
    d.SetDatabaseName(dir_.Path());
    d.SetTableName("TRACKLOG.DBF");
    d.lockProtocol = TLockProtocol::ClipLock;
    d.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
    d.Open();
    d.SetIndexName("TRAKHIST");
    peer.Go();
    int listings = 0, incomplete = 0;
    auto list = [&] {
      std::set<uint32_t> seen;
      for (d.Find(account, false, false); !d.Eof() && d.FieldText("ACCOUNTNUM") == account; d.Next())
        seen.insert(d.RecNo());
      return seen;
    };
    while (!peer.Speaking()) {
      std::set<uint32_t> seen;
      if (whole) {
        TDbfDataSet::TReading reading(d);
        seen = list();
      } else {
        seen = list();
      }
      ++listings;
      if (seen != expected) ++incomplete;
      // A pause between two listings, as between two requests: the other program's writes wait
      // for a moment without a reader, retrying every 50 ms, and back-to-back listings would
      // leave it none.
      usleep(3000);
    }
    EXPECT_EQ(peer.Line(), "done");
    EXPECT_EQ(peer.Wait(), 0);
    EXPECT_GT(listings, 0);
    EXPECT_EQ(incomplete, 0) << "of " << listings << " listings";
    d.Close();
    ExpectSound();
  }
}

}  // namespace
