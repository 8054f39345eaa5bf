// dbftool's index commands, run as the program itself: index, keys, seek, check with index files,
// append --index from two processes at once, pack, and repair.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "dbf/DbfTable.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

// Builds the path of dbftool from the running test binary: /proc/self/exe without its file name,
// then up two folders into tools/dbftool. A failed readlink gives an empty path, and the command
// then starts with the space before its arguments.
std::string ToolPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.find_last_of('/')) + "/../../tools/dbftool/dbftool";
}

struct TRun {
  int status = -1;
  std::string out;
};

// Stderr is merged into the pipe so that error messages are part of out. The pipe is returned
// without waiting, so two runs started one after the other overlap.
FILE* Start(const std::string& args) { return popen((ToolPath() + " " + args + " 2>&1").c_str(), "r"); }

// Reads until end of file, then pclose waits for the process to exit. A process ended by a signal
// gives status -1, which no test expects.
TRun Finish(FILE* p) {
  TRun r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TRun Tool(const std::string& args) { return Finish(Start(args)); }

class NtxToolTest : public ::testing::Test {
 protected:
  // Every test gets fresh copies of the peer fixtures, so the tests that append, pack or corrupt
  // files cannot affect one another.
  void SetUp() override {
    CopyPeerFixtures(dir_.Path());
  }
  std::string F(const std::string& name) { return dir_.File(name); }
  test::TTempDir dir_;
};

TEST_F(NtxToolTest, IndexKeysSeekAndCheck) {
  // Each line is recno, a tab, then the key, in index order. The leading spaces of record 2's key
  // sort it before BRONZE.
  EXPECT_EQ(Tool("keys " + F("CLUB.DBF") + " " + F("CLUB.NTX")).out,
            "2\t  SILVER            \n3\tBRONZE              \n1\tGOLD                \n"
            "4\tOLD CLUB            \n5\tSTAFF               \n");
  // An index built here on V must list exactly what the peer's NUMKEYS.NTX lists.
  EXPECT_EQ(Tool("index " + F("NUMKEYS.DBF") + " " + F("MINE.NTX") + " V").status, 0);
  EXPECT_EQ(Tool("keys " + F("NUMKEYS.DBF") + " " + F("MINE.NTX")).out,
            Tool("keys " + F("NUMKEYS.DBF") + " " + F("NUMKEYS.NTX")).out);
  EXPECT_EQ(Tool("seek " + F("NUMKEYS.DBF") + " " + F("MINE.NTX") + " -5 --exact").out, "found 2\n");
  // Without --exact a prefix is enough: BR finds BRONZE, record 3. With --exact the whole key must
  // match, so the same search gives notfound.
  EXPECT_EQ(Tool("seek " + F("CLUB.DBF") + " " + F("CLUB.NTX") + " BR").out, "found 3\n");
  EXPECT_EQ(Tool("seek " + F("CLUB.DBF") + " " + F("CLUB.NTX") + " BR --exact").out, "notfound\n");
  TRun ok = Tool("check " + F("TRACKLOG.DBF") + " " + F("TRACKLOG.NTX") + " " + F("TRAKHIST.NTX"));
  EXPECT_EQ(ok.out, "OK\n");
  EXPECT_EQ(ok.status, 0);
  // An index of another table does not match this one.
  TRun bad = Tool("check " + F("CLUB.DBF") + " --index " + F("MINE.NTX"));
  // A mismatch exits with 1 and prints something other than OK.
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out, "OK\n");
}

// The PEOPLE indexes of the other program: accented names (given as UTF-8), empty dates, the
// descending index.
TEST_F(NtxToolTest, SeekAndCheckInThePeerPeopleIndexes) {
  std::string people = F("PEOPLE.DBF") + " ";
  // The two spellings, with Ü and with ü, find different records, 2 and 8.
  EXPECT_EQ(Tool("seek " + people + F("PEOPLEUP.NTX") + " M\u00dcLLER --exact").out, "found 2\n");
  EXPECT_EQ(Tool("seek " + people + F("PEOPLEUP.NTX") + " M\u00fcLLER --exact").out, "found 8\n");
  EXPECT_EQ(Tool("seek " + people + F("PEOPLELO.NTX") + " stra\u00dfe --exact").out, "found 3\n");
  // '' passes an empty argument through the shell, which seeks the empty date key.
  EXPECT_EQ(Tool("seek " + people + F("PEOPLEDT.NTX") + " '' --exact").out, "found 1\n");
  EXPECT_EQ(Tool("seek " + people + F("PEOPLEDS.NTX") + " Cr\u00e8me --exact").out, "found 4\n");
  TRun ok = Tool("check " + people + F("PEOPLEUP.NTX") + " " + F("PEOPLELO.NTX") + " " +
                 F("PEOPLEDT.NTX") + " " + F("PEOPLEDS.NTX") + " " + F("PEOPLEUD.NTX"));
  EXPECT_EQ(ok.out, "OK\n");
}

TEST_F(NtxToolTest, TwoProcessesAppendWithTwoIndexes) {
  ASSERT_EQ(Tool("create " + F("T.DBF") + " NAME:C:10 NUM:N:8:0").status, 0);
  ASSERT_EQ(Tool("index " + F("T.DBF") + " " + F("A.NTX") + " NAME").status, 0);
  ASSERT_EQ(Tool("index " + F("T.DBF") + " " + F("B.NTX") + " NUM").status, 0);
  for (int who = 1; who <= 2; ++who) {
    std::ofstream in(F("in" + std::to_string(who)));
    // Within one writer (i*37)%500 repeats each name 4 times over 2000 lines. Since 7919 and 5000
    // share no factor, the 2000 numbers are distinct; both writers use the same numbers, so each
    // NUM appears twice in the table.
    for (int i = 0; i < 2000; ++i) in << "P" << who << "-" << (i * 37) % 500 << "\t" << (i * 7919) % 5000 << "\n";
  }
  std::string idx = " --index " + F("A.NTX") + "," + F("B.NTX");
  FILE* p1 = Start("append " + F("T.DBF") + idx + " < " + F("in1"));
  FILE* p2 = Start("append " + F("T.DBF") + idx + " < " + F("in2"));
  // Both processes are already running, so reading p1 to its end first does not serialise them.
  TRun r1 = Finish(p1), r2 = Finish(p2);
  EXPECT_EQ(r1.out, "2000\n");
  EXPECT_EQ(r2.out, "2000\n");
  EXPECT_EQ(Tool("check " + F("T.DBF") + " " + F("A.NTX") + " " + F("B.NTX")).out, "OK\n");
  // Only checks that 4000 appears somewhere in the info output.
  EXPECT_EQ(Tool("info " + F("T.DBF")).out.find("4000") != std::string::npos, true);
}

TEST_F(NtxToolTest, PackRebuildsTheNamedIndexes) {
  // The index names are given without a folder.
  TRun r = Tool("pack " + F("TRACKLOG.DBF") + " --index TRACKLOG.NTX,TRAKHIST.NTX");
  EXPECT_EQ(r.out, "2998\n");
  EXPECT_EQ(Tool("check " + F("TRACKLOG.DBF") + " " + F("TRACKLOG.NTX") + " " + F("TRAKHIST.NTX")).out, "OK\n");
}

TEST_F(NtxToolTest, RepairMendsTheTableAndTheIndexesNamedAndSaysWhatItCannot) {
  const std::string table = F("TRACKLOG.DBF"), indexes = " " + F("TRACKLOG.NTX") + " " + F("TRAKHIST.NTX");
  {
    TDbfTable t;
    // The block closes the table before the tool runs. Records 10 and 11 are copied as two new
    // records that neither index holds.
    t.Open(table);  // no index open: two records appended without their entries
    for (int recno : {10, 11}) {
      t.Read(recno);
      t.Append();
    }
  }
  ASSERT_NE(Tool("check " + table + indexes).out, "OK\n");
  TRun r = Tool("repair " + table + indexes);
  EXPECT_EQ(r.out, "TRACKLOG.NTX: 2 missing entries added\nTRAKHIST.NTX: 2 missing entries added\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Tool("check " + table + indexes).out, "OK\n");
  // A second repair finds nothing and still exits with 0.
  r = Tool("repair " + table + indexes);
  EXPECT_EQ(r.out, "nothing to mend\n");
  EXPECT_EQ(r.status, 0);

  // A header that cannot be read: reported without a key, built again with one.
  {
    std::fstream f(F("TRACKLOG.NTX"), std::ios::in | std::ios::out | std::ios::binary);
    // Two bytes at offset 12 of the index header are overwritten. The next repair can no longer
    // read the header and, given no key, cannot mend it.
    f.seekp(12);
    f.write("\xFF\x7F", 2);
  }
  r = Tool("repair " + table + " TRACKLOG.NTX");
  EXPECT_EQ(r.out, "not mended: TRACKLOG.NTX: Index file " + F("TRACKLOG.NTX") + " is corrupt at offset 0\n");
  EXPECT_EQ(r.status, 1);
  // The file is named in lower case while --key names TRACKLOG.NTX, and the key is still taken for
  // it.
  r = Tool("repair " + table + " tracklog.ntx --key TRACKLOG.NTX=ACCOUNTNUM");
  EXPECT_NE(r.out.find("built again"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Tool("check " + table + indexes).out, "OK\n");
}

TEST_F(NtxToolTest, RepairRefusesWhatItCannotDo) {
  const std::string table = F("TRACKLOG.DBF");
  struct TCase {
    std::string args;
    int status;
    std::string says;
  } cases[] = {
      {"", 2, "usage: dbftool repair"},
      {table + " /tmp/TRACKLOG.NTX", 2, "is not in the folder of"},
      {table + " TRACKLOG.NTX --key TRAKHIST.NTX=ACCOUNTNUM", 2, "give NTX=EXPR for an index file named before"},
      {table + " TRACKLOG.NTX --key TRACKLOG.NTX", 2, "give NTX=EXPR"},
      {F("NOSUCH.DBF"), 1, "no table"},
  };
  // Usage errors exit with 2 and a missing table with 1; each case only checks for a fragment of
  // the message.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.args);
    TRun r = Tool("repair " + c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }
  // Nothing was touched on the way.
  EXPECT_EQ(Tool("check " + table + " " + F("TRACKLOG.NTX") + " " + F("TRAKHIST.NTX")).out, "OK\n");
}

}  // namespace
}  // namespace tallimo::dbf
