// DBF READ through the dispatcher on a real embedded database.
#include <gtest/gtest.h>

#include "dbf/Env.h"
#include "net/Critical.h"
#include "support/DbFixture.h"

using namespace tallimo::net;

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

// Each test starts from a fresh embedded database holding TRACKER (four rows that between them put
// NULL in each of SURNAME, DOLLAVAIL and LST_PU_DTE), SECRETS (a table no filter may reach) and
// EMPTYT (no rows).
class DbfRead : public EmbeddedDb {
 protected:
  void SetUp() override {
    EmbeddedDb::SetUp();
    Sql({"CREATE TABLE TRACKER (ACCOUNTNUM VARCHAR(16), SURNAME VARCHAR(35), DOLLAVAIL NUMERIC(15,4), "
         "LST_PU_DTE DATE)",
         "CREATE TABLE SECRETS (PASSWD VARCHAR(20))", "INSERT INTO SECRETS VALUES ('hunter2')",
         "CREATE TABLE EMPTYT (A INTEGER)",
         "INSERT INTO TRACKER VALUES ('100', 'Smith', 12.5, '2026-11-30')",
         "INSERT INTO TRACKER VALUES ('101', 'Goldsmith', 0, NULL)",
         "INSERT INTO TRACKER VALUES ('102', 'Jones', NULL, '2026-01-02')",
         "INSERT INTO TRACKER VALUES ('103', NULL, 1, NULL)"});
  }
  // Turns "|" into the "\xA6" separator on every line, sends the frame through the dispatcher and
  // checks after each request, refused ones too, that no table lock is still held.
  std::vector<std::string> Read(const std::vector<std::string>& lines) {
    std::vector<std::string> in;
    for (const auto& l : lines) in.push_back(Bar(l));
    auto out = Request(*dm_, in);
    EXPECT_TRUE(TableLocks.Held().empty()) << "the table lock is released";
    return out;
  }
  // Returns "" for an empty reply, so a prefix check on it fails instead of reading past the end.
  static std::string Last(const std::vector<std::string>& r) { return r.empty() ? "" : r.back(); }
};

// The column description line as the reply gives it; its widths are not the SQL ones (VARCHAR(16)
// is listed as 17, NUMERIC(15,4) as 34;3).
const std::string kDesc = "ACCOUNTNUM;C;17;0|SURNAME;C;36;0|DOLLAVAIL;N;34;3|LST_PU_DTE;D;4;0";

// Command and option words may be lower case and the echo comes back upper case; fields are listed
// in table order, not request order, and RECNO=1 adds a RECNO;N;8;0 column. "$" is a contains
// test: Smith and Goldsmith match, Jones and the NULL surname do not, so there are 2 rows plus 5
// framing lines.
TEST_F(DbfRead, ListsTheTableWithFilterFieldsAndRecno) {
  auto r = Read({"dbf|read|tracker", "FILTER=(\"SMITH\"$UPPER(SURNAME))", "fields=SURNAME|ACCOUNTNUM",
                 "RECNO=1"});
  ASSERT_EQ(r.size(), 7u);
  EXPECT_EQ(r[0], Bar("DBF|READ|TRACKER"));
  EXPECT_EQ(r[1], "DATA");
  EXPECT_EQ(r[2], Bar("ACCOUNTNUM;C;17;0|SURNAME;C;36;0|RECNO;N;8;0"));
  EXPECT_EQ(r[3], Bar("100|Smith|1"));
  EXPECT_EQ(r[4], Bar("101|Goldsmith|2"));
  EXPECT_EQ(r[5], Bar("|DATA"));
  EXPECT_EQ(r[6].rfind(Bar("STAT|OK|"), 0), 0u) << r[6];
}

// RECNO=Y adds no column: the rows keep four fields. NULL becomes an empty field, 12.5 keeps no
// trailing zeros, and dates come back day first.
TEST_F(DbfRead, AllRowsAllFieldsAndRecnoOnlyForExactlyOne) {
  auto r = Read({"DBF|READ|TRACKER", "RECNO=Y"});
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[2], Bar(kDesc));
  EXPECT_EQ(r[3], Bar("100|Smith|12.5|30/11/2026"));
  EXPECT_EQ(r[5], Bar("102|Jones||02/01/2026"));
  EXPECT_EQ(r[6], Bar("103||1|"));
}

// Three rows come back (5 framing lines + 3), the third being 102; the row with a NULL surname is
// not among them.
TEST_F(DbfRead, BlankNeedleMatchesEveryNonNullValue) {
  auto r = Read({"DBF|READ|TRACKER", "FILTER=( 'X'$SURNAME)", "FIELDS=ACCOUNTNUM"});
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(r[5], "102");
}

// The same non-ASCII bytes go into three columns of different character sets through bound
// parameters and must come back unchanged in each.
TEST_F(DbfRead, TextBytesReadBackExactInEveryCharacterSet) {
  Sql({"CREATE TABLE CS (W VARCHAR(10) CHARACTER SET WIN1252, U VARCHAR(10) CHARACTER SET UTF8, "
       "N VARCHAR(10) CHARACTER SET NONE)"});
  const std::string v = "Ren\xE9\xA6\x80";
  dm_->ZConnection.ExecuteDirect("INSERT INTO CS VALUES (?, ?, ?)", {v, v, v});
  auto r = Read({"DBF|READ|CS", "FILTER=W = 'Ren\xE9\xA6\x80' AND U LIKE '%\xE9%'"});
  ASSERT_EQ(r.size(), 6u) << r.back();
  EXPECT_EQ(r[3], v + "\xA6" + v + "\xA6" + v);
}

// An empty table still gives the echo, DATA, the description, "|DATA" and STAT.
TEST_F(DbfRead, EmptyTable) {
  auto r = Read({"DBF|READ|EMPTYT"});
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[2], "A;N;4;0");
  EXPECT_EQ(r[3], Bar("|DATA"));
}

// A malformed command line gets a single STAT line and no echo.
TEST_F(DbfRead, CommandLineErrors) {
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"DBF", "STAT|Incomplete command after : DBF"},
      {"DBF|FROB|X", "STAT|Unknown Command - \"FROB\""},
      {"DBF|READ", "STAT|TDM.DBF_Read - Syntax Error: DBF|READ"},
      {"DBF|READ|TRACKER|X", "STAT|TDM.DBF_Read - Syntax Error: DBF|READ|TRACKER|X"},
  };
  for (const auto& c : cases) {
    auto r = Read({c.line});
    ASSERT_EQ(r.size(), 1u) << c.line;
    EXPECT_EQ(r[0], Bar(c.reply));
  }
}

// Every refused name or filter gets exactly one line, starting "STAT|TDM.DBF_Read - ". A filter is
// refused for any of: a second statement, a comment, a subquery, another table's column, no column
// at all, an unparenthesised "$", ".AND.", "==" or an unclosed quote.
TEST_F(DbfRead, HostileTableNamesAndFiltersAreRefusedWithNothingRun) {
  const char* tables[] = {"TRACKER;DELETE FROM TRACKER", "TRACKER T", "\"TRACKER\"", "RDB$RELATIONS",
                          "NOSUCHTABLE", "TRACKER--", "(SELECT * FROM SECRETS)", "TRACKER,SECRETS"};
  for (const char* t : tables) {
    auto r = Read({std::string("DBF|READ|") + t});
    ASSERT_EQ(r.size(), 1u) << t;
    EXPECT_EQ(r[0].rfind(Bar("STAT|TDM.DBF_Read - "), 0), 0u) << r[0];
  }
  const char* filters[] = {
      "SURNAME = 'x'; DELETE FROM TRACKER",
      "SURNAME = 'x' OR 1=1 --",
      "SURNAME = 'x' /* */",
      "ACCOUNTNUM IN (SELECT PASSWD FROM SECRETS)",
      "1=1 UNION SELECT PASSWD, PASSWD, 1, NULL FROM SECRETS",
      "PASSWD = 'hunter2'",
      "SECRETS.PASSWD = 'x'",
      "UPPER('a') = 'A'",
      "'SMITH'$SURNAME",
      "SURNAME = 'Smith' .AND. ACCOUNTNUM = '100'",
      "SURNAME == 'Smith'",
      "SURNAME = 'unclosed",
      "EXISTS(SELECT 1 FROM SECRETS)",
  };
  for (const char* f : filters) {
    auto r = Read({"DBF|READ|TRACKER", std::string("FILTER=") + f});
    ASSERT_EQ(r.size(), 1u) << f;
    EXPECT_EQ(r[0].rfind(Bar("STAT|TDM.DBF_Read - "), 0), 0u) << r[0];
  }
  // Four rows still present shows that no refused request ran a DELETE.
  auto left = dm_->OpenQuery("SELECT COUNT(*) FROM TRACKER");
  EXPECT_EQ(left->Fields(0).AsInteger(), 4);
}

TEST_F(DbfRead, OverlongConditionChainsAreRefusedBeforeTheDatabase) {
  // The database engine recurses over an OR chain: tens of thousands of terms overflow its stack
  // and end the whole server, so such filters never reach it.
  auto chain = [](const std::string& term, int n) {
    // n copies of term joined by " OR ": n = 50 gives 49 ORs.
    std::string out = term;
    for (int i = 1; i < n; ++i) out += " OR " + term;
    return out;
  };
  // 50 terms are still accepted and give the one matching row, 100.
  auto r = Read({"DBF|READ|TRACKER", "FILTER=" + chain("SURNAME = 'Smith'", 50), "FIELDS=ACCOUNTNUM"});
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[3], "100");
  // 30000 terms are refused, both with "=" terms and with "$" terms.
  for (const std::string& f : {chain("SURNAME = 'Smith'", 30000), chain("('a'$SURNAME)", 30000)}) {
    r = Read({"DBF|READ|TRACKER", "FILTER=" + f});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].rfind(Bar("STAT|TDM.DBF_Read - Filter refused: too many conditions"), 0), 0u) << r[0];
  }
}

TEST_F(DbfRead, LiteralsAreBoundNotSpliced) {
  // Doubled quotes stand for one quote inside the literal, so the surname compared is the whole
  // text x' OR '1'='1 and no row matches.
  auto r = Read({"DBF|READ|TRACKER", "FILTER=SURNAME = 'x'' OR ''1''=''1'", "FIELDS=ACCOUNTNUM"});
  ASSERT_EQ(r.size(), 5u);  // no row has that surname
  // Only 103 has DOLLAVAIL >= 1 and a NULL date; 100 has a date and 101 has 0.
  r = Read({"DBF|READ|TRACKER", "FILTER=DOLLAVAIL >= 1 AND LST_PU_DTE IS NULL", "FIELDS=ACCOUNTNUM"});
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[3], "103");
}

TEST_F(DbfRead, UnsupportedColumnAndDatabaseErrors) {
  Sql({"CREATE TABLE WITHTIME (ID INTEGER, T TIME)", "INSERT INTO WITHTIME VALUES (1, '10:00')"});
  // A TIME column stops the reply after the echo and DATA with a STAT error, with no "|DATA";
  // asking only for ID avoids it.
  auto r = Read({"DBF|READ|WITHTIME"});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], Bar("DBF|READ|WITHTIME"));
  EXPECT_EQ(r[1], "DATA");
  EXPECT_EQ(r[2], Bar("STAT|TDM.DBF_Read - Unsupported data type in TDM.FieldsOf"));
  r = Read({"DBF|READ|WITHTIME", "FIELDS=ID"});
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[3], "1");
  // A text that is no date, compared with a date column: refused before the query runs.
  r = Read({"DBF|READ|TRACKER", "FILTER=LST_PU_DTE = 'not a date'"});
  // "LST_PU_DTE = " is 13 characters, so the refused literal starts at position 14.
  EXPECT_EQ(r, std::vector<std::string>{Bar("STAT|TDM.DBF_Read - Filter refused: text 'not a date' is not a date at position 14")});
  // A value the database cannot convert on some row: the database's message.
  r = Read({"DBF|READ|TRACKER", "FILTER=ABS(SURNAME) = 1"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_NE(r[0].find("conversion"), std::string::npos) << r[0];
}

// A literal is compared at its own precision: an integer 2 is not > 2.5, and "= 2.5" matches
// nothing. Quoted numbers count as numbers and dates are day first, so '2/1/1920' is 2 January
// 1920, before B's 1 February.
TEST_F(DbfRead, FiltersCompareWithTheLiteralsAsWritten) {
  Sql({"CREATE TABLE PLU__ (STOKCODE VARCHAR(16), QTYPERSALE INTEGER, SMALLQ SMALLINT, EXACTQ NUMERIC(15,4), "
       "REALQ DOUBLE PRECISION, ADDED DATE, STAMPED TIMESTAMP)",
       "INSERT INTO PLU__ VALUES ('A', 2, 2, 2, 2, '2020-02-01', '2020-02-01 10:00:00')",
       "INSERT INTO PLU__ VALUES ('B', 3, 3, 3, 3, '1920-02-01', '1920-02-01 00:00:00')"});
  // 2026 / 100 * 100 = 2000; a two-digit year such as '1/2/20' matches A only while this is 2000.
  const int century = tallimo::dbf::CurrentEnv().LocalTime().year / 100 * 100;
  struct Case {
    std::string filter;
    std::string codes;  // STOKCODE of the rows listed
  } cases[] = {
      {"QTYPERSALE > 2.5", "B"},     {"SMALLQ > 2.5", "B"},        {"EXACTQ > 2.5", "B"},
      {"REALQ > 2.5", "B"},          {"QTYPERSALE > 1.5", "AB"},   {"QTYPERSALE < 2.0001", "A"},
      {"QTYPERSALE = 2.5", ""},      {"QTYPERSALE > '2.5'", "B"},  {"EXACTQ = '3.0000'", "B"},
      {"ABS(QTYPERSALE) <= 2.4", "A"},
      {"ADDED = '1/2/20'", century == 2000 ? "A" : ""},
      {"ADDED < '01/01/2000'", "B"}, {"ADDED = '20200201'", "A"},  {"STAMPED < '2/1/1920'", ""},
      {"STAMPED >= '01/02/2020'", "A"},
  };
  for (const auto& c : cases) {
    const auto r = Read({"DBF|READ|PLU__", "FILTER=" + c.filter, "FIELDS=STOKCODE"});
    std::string codes;
    // Rows start at index 3; the last two lines are "|DATA" and STAT, hence i + 2 < size.
    for (size_t i = 3; i + 2 < r.size(); ++i) codes += r[i];
    ASSERT_EQ(Last(r).rfind(Bar("STAT|OK|"), 0), 0u) << c.filter << ": " << Last(r);
    EXPECT_EQ(codes, c.codes) << c.filter;
  }
}

}  // namespace
