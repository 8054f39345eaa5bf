// The dbftool command forms: create, append, dump, info and check, run as a separate program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

// Runs the dbftool program found at TALLIMO_DBFTOOL through the shell, with a fresh temporary
// directory per test for tables and for the stdin and stdout files.
class DbfToolTest : public ::testing::Test {
 protected:
  // Runs dbftool with the arguments (a shell word list) and optional stdin text; returns the exit
  // status and puts stdout into out.
  int Run(const std::string& args, std::string& out, const std::string& input = "") {
    std::string in = dir_.Path() + "/stdin.txt", res = dir_.Path() + "/stdout.txt";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    // Stdin comes from a file, and stdout and stderr go to one file so error messages show up in
    // out. args is pasted in unquoted, so callers put single quotes around paths themselves.
    std::string cmd = std::string("'") + TALLIMO_DBFTOOL + "' " + args + " <'" + in + "' >'" + res + "' 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream r(res, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(r), {});
    // -1 when the tool did not exit normally, for example when a signal ended it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  tallimo::test::TTempDir dir_;
};

// Field specs are name:type:width[:decimals], and D, L and M take their fixed widths. A record is
// 1 + 12 + 8 + 8 + 1 + 10 = 40 bytes and the header 32 + 5 * 32 + 1 = 193.
TEST_F(DbfToolTest, CreateAppendDumpRoundTrip) {
  std::string out;
  std::string table = dir_.Path() + "/shop.dbf";
  ASSERT_EQ(Run("create '" + table + "' name:C:12 amount:N:8:2 day:D paid:L notes:M", out), 0) << out;
  // UTF-8 input, dates in both forms, escapes inside values, a short line.
  std::string input =
      "Café crème\t-1.5\t25/12/2014\tT\tline one\\nline\\ttwo \\\\ end\n"
      "Piña\t3\t20150101\tN\n"
      "\n";
  ASSERT_EQ(Run("append '" + table + "'", out, input), 0) << out;
  // append prints how many records it added; the empty line adds a blank third record.
  EXPECT_EQ(out, "3\n");
  ASSERT_EQ(Run("dump '" + table + "'", out), 0) << out;
  // Each dump line is the record number, the deletion flag, then every field as text: numbers with
  // their decimals, dates as DD/MM/YYYY, an empty date as nothing, N stored as F, and memo escapes
  // written back as typed.
  EXPECT_EQ(out,
            "1\t \tCafé crème\t-1.50\t25/12/2014\tT\tline one\\nline\\ttwo \\\\ end\n"
            "2\t \tPiña\t3.00\t01/01/2015\tF\t\n"
            "3\t \t\t0.00\t\tF\t\n");
  ASSERT_EQ(Run("info '" + table + "'", out), 0);
  EXPECT_NE(out.find("version 0x83\n"), std::string::npos) << out;
  EXPECT_NE(out.find("records 3\nheader length 193\nrecord length 40\n"), std::string::npos) << out;
  EXPECT_NE(out.find("NAME C 12 0\nAMOUNT N 8 2\nDAY D 8 0\nPAID L 1 0\nNOTES M 10 0\n"), std::string::npos);
  ASSERT_EQ(Run("check '" + table + "'", out), 0);
  EXPECT_EQ(out, "OK\n");
}

TEST_F(DbfToolTest, AppendStopsAtABadLine) {
  std::string out;
  std::string table = dir_.Path() + "/T.DBF";
  ASSERT_EQ(Run("create '" + table + "' N:N:3 D:D", out), 0);
  EXPECT_EQ(Run("append '" + table + "'", out, "1\t01/01/2000\nabc\t\n2\n"), 1);
  EXPECT_NE(out.find("line 2: Invalid Number value for field N"), std::string::npos) << out;
  EXPECT_NE(out.find("1\n"), std::string::npos) << out;
  EXPECT_EQ(Run("append '" + table + "'", out, "1234\n"), 1);
  EXPECT_NE(out.find("does not fit field N"), std::string::npos) << out;
  EXPECT_EQ(Run("append '" + table + "'", out, "1\t2\t3\n"), 1);
  ASSERT_EQ(Run("dump '" + table + "'", out), 0);
  EXPECT_EQ(out, "1\t \t1\t01/01/2000\n");
}

TEST_F(DbfToolTest, DumpOfPeerTablesAndCheckOfDamage) {
  std::string out;
  std::string club = std::string(TALLIMO_PEER_FIXTURES) + "/CLUB.DBF";
  // dump leaves out deleted records; --deleted adds them with * in the flag column.
  ASSERT_EQ(Run("dump '" + club + "'", out), 0);
  EXPECT_EQ(out.substr(0, out.find('\n')), "1\t \tGold\tGold card\t10\t100\t5.00");
  EXPECT_EQ(out.find("Old club"), std::string::npos);
  ASSERT_EQ(Run("dump '" + club + "' --deleted", out), 0);
  EXPECT_NE(out.find("4\t*\tOld club\tClosed club\t1\t1\t0.01\n"), std::string::npos);
  for (const char* f :
       {"CLUB.DBF", "TRACKLOG.DBF", "NUMKEYS.DBF", "DATEKEYS.DBF", "BIG.DBF", "EMPTY.DBF", "PEOPLE.DBF"}) {
    EXPECT_EQ(Run(std::string("check '") + TALLIMO_PEER_FIXTURES + "/" + f + "'", out), 0) << f << out;
    EXPECT_EQ(out, "OK\n") << f;
  }
  ASSERT_EQ(Run(std::string("dump '") + TALLIMO_PEER_FIXTURES + "/TRACKLOG.DBF'", out), 0);
  EXPECT_NE(out.find("\tCafé crème\t"), std::string::npos);
  EXPECT_NE(out.find("\\r\\n"), std::string::npos);  // memo line breaks stay on one line

  fs::copy_file(club, dir_.Path() + "/CLUB.DBF");
  fs::permissions(dir_.Path() + "/CLUB.DBF", fs::perms::owner_read | fs::perms::owner_write);
  // CLUB has a 194-byte header and 79-byte records, so this keeps two whole records and leaves 30
  // bytes over, which check reports with exit 1.
  fs::resize_file(dir_.Path() + "/CLUB.DBF", 194 + 79 * 2 + 30);
  EXPECT_EQ(Run("check '" + dir_.Path() + "/CLUB.DBF'", out), 1);
  EXPECT_EQ(out, "30 bytes after the last whole record\n");
  EXPECT_EQ(Run("check '" + dir_.Path() + "/NONE.DBF'", out), 1);
  EXPECT_EQ(out, "File " + dir_.Path() + "/NONE.DBF could not be found\n");
}

// Memo pointers of PEOPLE (records 3, 6, 9, 12 at blocks 1, 3, 5, 7, two blocks each) changed
// by hand: check names a block that two texts claim, and a pointer outside the memo file.
TEST_F(DbfToolTest, CheckFindsMemoBlocksClaimedTwiceAndPointersOutsideTheMemoFile) {
  // The copies get owner read and write so setPointer can change them.
  for (const char* f : {"PEOPLE.DBF", "PEOPLE.DBT"}) {
    fs::copy_file(std::string(TALLIMO_PEER_FIXTURES) + "/" + f, dir_.Path() + "/" + f);
    fs::permissions(dir_.Path() + "/" + f, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string table = dir_.Path() + "/PEOPLE.DBF";
  // PEOPLE has a 130-byte header and 31-byte records with NOTES 21 bytes into each, counting the
  // flag; setPointer overwrites that 10-byte pointer.
  auto setPointer = [&](int recno, const char* field10) {
    std::fstream dbf(table, std::ios::binary | std::ios::in | std::ios::out);
    dbf.seekp(130 + 31 * (recno - 1) + 21);
    dbf.write(field10, 10);
  };
  struct {
    int recno;
    const char* pointer;
    const char* report;
  } cases[] = {
      {6, "         2", "memo block 2 is claimed by record 3 field NOTES and record 6 field NOTES\n"},
      {12, "         1", "memo block 1 is claimed by record 3 field NOTES and record 12 field NOTES\n"},
      {9, "      9999", "record 9: field NOTES: memo block 9999 beyond the end of the memo file\n"},
  };
  std::string out;
  // Each case first checks the clean copy, then damages one pointer, expects exit 1 with the
  // one-line report, and restores the fixture before the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    ASSERT_EQ(Run("check '" + table + "'", out), 0) << out;
    setPointer(c.recno, c.pointer);
    EXPECT_EQ(Run("check '" + table + "'", out), 1);
    EXPECT_EQ(out, c.report);
    fs::copy_file(std::string(TALLIMO_PEER_FIXTURES) + "/PEOPLE.DBF", table,
                  fs::copy_options::overwrite_existing);
    fs::permissions(table, fs::perms::owner_read | fs::perms::owner_write);
  }
}

}  // namespace
