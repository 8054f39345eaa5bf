// Expressions bound to real tables: the peer fixtures written by another program, read through
// TDbfTable, and `dbftool eval` run as a separate process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dbf/DbfTable.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpTableSource.h"
#include "dbf/Values.h"

namespace dbf = tallimo::dbf;

namespace {

// Fixture paths are joined onto the TALLIMO_PEER_FIXTURES directory.
std::string Fixture(const std::string& name) { return std::string(TALLIMO_PEER_FIXTURES) + "/" + name; }

// Deleted records stay readable with useDeleted, so DELETED() can find them. translate is passed
// through for the tests that need translated text.
dbf::TDbfOpenOptions ReadOnly(bool translate = false) {
  dbf::TDbfOpenOptions o;
  o.readOnly = true;
  o.useDeleted = true;
  o.translate = translate;
  return o;
}

// The TRAKHIST key, for every record, equals the account upper-cased and the date's 8 digits
// (8 spaces for no date), built here from the table's own field access.
TEST(ExprTable, TrakhistKeyOverEveryTracklogRecord) {
  dbf::TDbfTable t;
  t.Open(Fixture("TRACKLOG.DBF"), ReadOnly());
  dbf::TExpTableSource src(t);
  dbf::TExpHandler h;
  h.Compile("UPPER(ACCOUNTNUM)+DTOS(SALEDATE)", &src, true);
  // A record is read before KeyInfo because the key's kind and size come from the current values.
  t.Read(dbf::kReadFirst);
  dbf::TExpKeyInfo info = h.KeyInfo();
  ASSERT_EQ(info.kind, 'C');
  // The account field's width plus the 8 date characters.
  ASSERT_EQ(info.size, 24);
  int account = t.FieldNumber("ACCOUNTNUM"), date = t.FieldNumber("SALEDATE");
  int records = 0, noDate = 0;
  std::string key;
  for (auto s = t.Read(dbf::kReadFirst); s == dbf::TDbfState::Browse; s = t.Read(dbf::kReadNext)) {
    ++records;
    std::string want = dbf::AsciiUpper(t.GetRaw(account));
    dbf::TJulianDay jd = t.GetDate(date);
    // A day number of 0 or less means an empty date, keyed as 8 blanks.
    if (jd <= 0) ++noDate;
    want += jd > 0 ? dbf::JulianToDtos(jd) : std::string(8, ' ');
    h.EvaluateKey(info, key);
    ASSERT_EQ(key, want) << "record " << t.RecNo();
  }
  EXPECT_EQ(records, 3000);
  EXPECT_EQ(noDate, 101);
}

// V is 4 wide, and W is 7 wide with 2 decimals. Each record's keys must equal the bytes in the
// peer's index.
TEST(ExprTable, NumericKeysMatchThePeerIndexBytes) {
  dbf::TDbfTable t;
  t.Open(Fixture("NUMKEYS.DBF"), ReadOnly());
  dbf::TExpTableSource src(t);
  dbf::TExpHandler v, w;
  v.Compile("V", &src, true);
  w.Compile("W", &src, true);
  t.Read(1);
  dbf::TExpKeyInfo vi = v.KeyInfo(), wi = w.KeyInfo();
  EXPECT_EQ(vi.kind, 'N');
  EXPECT_EQ(vi.size, 4);
  EXPECT_EQ(wi.size, 7);
  EXPECT_EQ(wi.decimals, 2);
  const char* vKeys[] = {",,,#", ",,,'", "0000", "0005", "0009", "1234", "0000", ",###"};
  const char* wKeys[] = {",,,+.',", "0000.25", "0000.00", ",,,,.*'", "0012.34", ",,+*.)(",
                         "1234.50", "0000.01"};
  std::string key;
  for (int n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    t.Read(n);
    v.EvaluateKey(vi, key);
    EXPECT_EQ(key, vKeys[n - 1]);  // record 7 holds "****" and reads 0
    w.EvaluateKey(wi, key);
    EXPECT_EQ(key, wKeys[n - 1]);
  }
}

TEST(ExprTable, DateKeys) {
  dbf::TDbfTable t;
  t.Open(Fixture("DATEKEYS.DBF"), ReadOnly());
  dbf::TExpTableSource src(t);
  dbf::TExpHandler h;
  h.Compile("DATEVAL", &src, true);
  t.Read(1);
  dbf::TExpKeyInfo info = h.KeyInfo();
  EXPECT_EQ(info.kind, 'D');
  EXPECT_EQ(info.size, 8);
  // Empty dates as 8 spaces, as the peer's DATEKEYS.NTX has them.
  const char* keys[] = {"20140615", "        ", "18991230", "19000101", "20000229", "19991231",
                        "20130101", "20140615", "20151231", "        ", "20991231"};
  std::string key;
  for (int n = 1; n <= 11; ++n) {
    t.Read(n);
    h.EvaluateKey(info, key);
    EXPECT_EQ(key, keys[n - 1]) << n;
  }
}

TEST(ExprTable, FiltersAndTableFunctions) {
  dbf::TDbfTable t;
  t.Open(Fixture("CLUB.DBF"), ReadOnly(true));
  // The second argument selects translated text, to match the table opened with translate.
  dbf::TExpTableSource src(t, true);
  dbf::TExpHandler h;
  h.Compile("UPPER(CLUB) = 'GOLD' .OR. DELETED()", &src);
  std::vector<uint32_t> hits;
  for (auto s = t.Read(dbf::kReadFirst); s == dbf::TDbfState::Browse; s = t.Read(dbf::kReadNext))
    if (h.EvaluateTrue()) hits.push_back(t.RecNo());
  EXPECT_EQ(hits, (std::vector<uint32_t>{1, 4}));

  // RECNO, TYPE and FIELDNO read facts about the table. On record 2 this gives field number 5,
  // numeric, with value 2.50.
  h.Compile("STR(RECNO(),2)+' '+TYPE('CLUBDOLL')+STR(FIELDNO('clubdoll'),2)+STR(CLUBDOLL,6,2)", &src);
  t.Read(2);
  EXPECT_EQ(h.Evaluate().text, " 2 N 5  2.50");
  // The table and one of its fields are both named CLUB, so this is the field qualified by the
  // table name.
  h.Compile("CLUB.CLUB + '|'", &src);
  EXPECT_EQ(h.Evaluate().text, "  Silver            |");
  h.Compile("EOF()", &src);
  // EOF() is false on record 5 and true once a read goes past it.
  t.Read(5);
  EXPECT_FALSE(h.EvaluateTrue());
  t.Read(dbf::kReadNext);
  EXPECT_TRUE(h.EvaluateTrue());
}

TEST(ExprTable, MemoTextAndTranslation) {
  dbf::TDbfTable t;
  t.Open(Fixture("TRACKLOG.DBF"), ReadOnly(true));
  // One table feeds two sources. raw gives the stored bytes and ansi the translated ones, so each
  // pattern needs é in its own code. Both count 174 records.
  dbf::TExpTableSource raw(t, false), ansi(t, true);
  dbf::TExpHandler len, rawCafe, ansiCafe;
  len.Compile("LEN(NOTES)", &raw);
  rawCafe.Compile("'Caf' + CHR(130) $ DESCRIPTIO", &raw);       // OEM é
  ansiCafe.Compile("'Caf' + CHR(233) $ DESCRIPTIO", &ansi);     // ANSI é
  // The memo lengths cover several sizes, and record 38's empty memo gives 0.
  t.Read(37);
  EXPECT_EQ(len.Evaluate().number, 1500);
  t.Read(148);
  EXPECT_EQ(len.Evaluate().number, 300);
  t.Read(74);
  EXPECT_EQ(len.Evaluate().number, 510);
  t.Read(111);
  EXPECT_EQ(len.Evaluate().number, 511);
  t.Read(38);
  EXPECT_EQ(len.Evaluate().number, 0);
  int rawHits = 0, ansiHits = 0;
  for (auto s = t.Read(dbf::kReadFirst); s == dbf::TDbfState::Browse; s = t.Read(dbf::kReadNext)) {
    rawHits += rawCafe.EvaluateTrue();
    ansiHits += ansiCafe.EvaluateTrue();
  }
  EXPECT_EQ(rawHits, 174);
  EXPECT_EQ(ansiHits, 174);
}

// Index code evaluates the old key of a rewritten record from the old image.
TEST(ExprTable, KeyOfAnotherRecordImage) {
  // UseImage makes the source read fields from the given buffer instead of the current record, and
  // nullptr switches back. Here the saved image is record 1 while record 3 is current.
  dbf::TDbfTable t;
  t.Open(Fixture("CLUB.DBF"), ReadOnly());
  dbf::TExpTableSource src(t);
  dbf::TExpHandler h;
  h.Compile("UPPER(CLUB)", &src, true);
  t.Read(1);
  dbf::TExpKeyInfo info = h.KeyInfo();
  std::string old(t.Record(), t.RecordLength());
  t.Read(3);
  std::string key;
  src.UseImage(old.data());
  h.EvaluateKey(info, key);
  EXPECT_EQ(key, "GOLD                ");
  src.UseImage(nullptr);
  h.EvaluateKey(info, key);
  EXPECT_EQ(key, "BRONZE              ");
}

// ---- dbftool eval, run as its own process

struct TRun {
  // Stays -1 when the pipes cannot be made or the child does not exit normally.
  int status = -1;
  std::string out, err;
};

// Runs TALLIMO_DBFTOOL with args and captures stdout and stderr through two pipes. The child
// points fds 1 and 2 at the write ends and exits with 127 if execv fails. The parent closes its
// own write ends so each read loop stops at end of file, drains both pipes, then waits for the
// exit code.
TRun RunTool(const std::vector<std::string>& args) {
  TRun r;
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    std::vector<char*> argv;
    std::string tool = TALLIMO_DBFTOOL;
    argv.push_back(tool.data());
    // execv needs writable char pointers, so the arguments are copied first.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
    close(fd);
  };
  drain(outPipe[0], r.out);
  drain(errPipe[0], r.err);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Arguments are "eval", the table, the expression and an optional record number, with record 1 as
// the default. Success prints the kind name, a tab and the value, and exits 0. Errors go to stderr
// with exit 1. A missing expression exits 2.
TEST(ExprTable, DbftoolEval) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"eval", Fixture("CLUB.DBF"), "UPPER(CLUB)"}, 0, "Text\tGOLD                \n", ""},
      {{"eval", Fixture("CLUB.DBF"), "CLUBDOLL * 2", "2"}, 0, "Number\t5\n", ""},
      {{"eval", Fixture("CLUB.DBF"), "DELETED()", "4"}, 0, "Boolean\tT\n", ""},
      {{"eval", Fixture("TRACKLOG.DBF"), "SALEDATE"}, 0, "Date\t25/04/2014\n", ""},
      {{"eval", Fixture("TRACKLOG.DBF"), "TRIM(DESCRIPTIO) = 'Café crème'"}, 0, "Boolean\tT\n", ""},
      {{"eval", Fixture("EMPTY.DBF"), "LEN(NAME)"}, 0, "Number\t20\n", ""},
      {{"eval", Fixture("CLUB.DBF"), "NOSUCH"}, 1, "", "There is no function for NOSUCH\n"},
      {{"eval", Fixture("CLUB.DBF"), "CLUBPTS + CLUB"}, 1, "",
       "The two sides of an operation do not match\n"},
      {{"eval", Fixture("CLUB.DBF"), "1", "9"}, 1, "",
       "Record number 9 is not in table " + Fixture("CLUB.DBF") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[2]);
    TRun r = RunTool(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  TRun usage = RunTool({"eval", Fixture("CLUB.DBF")});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
