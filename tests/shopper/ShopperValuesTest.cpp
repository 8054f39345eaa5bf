// Values the shopper commands store, for every statement that takes a parameter, over columns of
// every number kind (INTEGER, SMALLINT, NUMERIC, DOUBLE), dates and timestamps, empty values and
// values at the limits of a column; points rounded as a sum; and one text giving one date or
// number through a DBF field, CTOD(), {…} literals, DBF APPEND and SHOPPER APPEND.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "dbf/DbfDataSet.h"
#include "dbf/Env.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpMemorySource.h"
#include "shopper/ShopperFixture.h"

using namespace tallimo;
using namespace tallimo::test;
using Lines = std::vector<std::string>;

namespace {

// The shopper commands are run against TRACKER after its columns are retyped. SetUp adds three
// clubs whose point rates give exact worked sums: GOLD earns a point per $10, EIGHT a point per $8
// and THIRDS a point per $3, and each pays $5 for 100 points.
class ShopperValues : public ShopperDb {
 protected:
  void SetUp() override {
    ShopperDb::SetUp();
    // The values follow the CLUB|CLUBDESC|CLUBPTS|CLUBREWRD|CLUBDOLL order of the club table. For
    // example, a $7 sale under THIRDS earns 7 / 3 = 2.3333 points, and $0.01 under EIGHT earns
    // 0.00125.
    Clubs({{"GOLD", "", "10", "100", "5.00"}, {"EIGHT", "", "8", "100", "5.00"}, {"THIRDS", "", "3", "100", "5.00"}});
  }
  // TRACKER emptied, `column` made again with the SQL type `type` (at the end of the row).
  void Retype(const std::string& column, const std::string& type) {
    // The rows are deleted first so that each case's INSERT of A1 meets no earlier A1 row. The
    // dropped column comes back as the last column of the row, empty of any old values.
    Sql({"DELETE FROM TRACKER", "ALTER TABLE TRACKER DROP " + column, "ALTER TABLE TRACKER ADD " + column + " " + type});
  }

  // One statement against one column type: the row that A1 starts from, the request, the reply
  // expected and the value the column holds afterwards.
  struct StatementCase {
    const char* column;  // retyped before the case
    const char* type;
    const char* columns;  // the account A1's row: its columns after ACCOUNTNUM, and their values
    const char* values;
    Lines request;
    Lines reply;         // its last line, when it is an error line, is the start of the line
    const char* after;   // `column` of A1 afterwards
  };
  // Every case retypes its column, which also empties TRACKER, so no case sees another's rows or
  // values. The whole reply is compared line by line before the column is read back through
  // Column.
  void RunCases(const std::vector<StatementCase>& cases) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.type) + " " + c.request[0];
      Retype(c.column, c.type);
      Sql({std::string("INSERT INTO TRACKER (ACCOUNTNUM, ") + c.columns + ") VALUES ('A1', " + c.values + ")"});
      const Lines reply = Run(c.request);
      ASSERT_EQ(reply.size(), c.reply.size()) << what << ": " << (reply.empty() ? "" : reply.back());
      for (size_t i = 0; i < reply.size(); ++i) {
        // Only an error line in the last place is matched by its start, so the database's message
        // may carry more text after the expected part. Every other line, the OK line included,
        // must match exactly.
        const bool prefix = i + 1 == reply.size() && c.reply[i].rfind("STAT|TSDM.", 0) == 0;
        if (prefix)
          EXPECT_EQ(reply[i].rfind(c.reply[i], 0), 0u) << what << ": " << reply[i];
        else
          EXPECT_EQ(reply[i], c.reply[i]) << what;
      }
      EXPECT_EQ(Column("A1", c.column), c.after) << what;
    }
  }
  // Gives today in the dd/mm/yyyy form that Column lists dates in, so that expected values can be
  // written as text.
  static std::string Today() {
    const auto t = shopper::Today();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.day, t.month, t.year);
    return buf;
  }
  // The current century, used for two-digit years: in 2026 this is 2000, so "1/2/20" is expected
  // as 01/02/2020 and "31/12/75" as 31/12/2075.
  static int Century() { return dbf::CurrentEnv().LocalTime().year / 100 * 100; }
};

// Error lines are matched by their start, so only this part of the database's overflow message has
// to agree.
const char* const kOverflow = "arithmetic exception, numeric overflow";

// The ratio is cut to four decimals before it multiplies the count, so 0.333333 becomes 0.3333 and
// 9 × 0.3333 = 2.9997. An INTEGER column stores this as 3, while NUMERIC and DOUBLE keep 2.9997. A
// NULL count stays NULL, and an overflow, such as 20000 × 2 in a SMALLINT, leaves the old value in
// place.
TEST_F(ShopperValues, OfferTakesTheRatioAndTheCountAsTheyAre) {
  const std::string offer = "STAT|TSDM.SHOPPER_Offer - ";
  RunCases({
      // The ratio to four decimals multiplies the stored count; the product is rounded once,
      // when the column stores it.
      {"OFFRITEM", "INTEGER", "OFFRITEM", "2", {"SHOPPER|OFFER|ADJUST|1.5"}, {"STAT|OK"}, "3"},
      {"OFFRITEM", "SMALLINT", "OFFRITEM", "2", {"SHOPPER|OFFER|ADJUST|1.5"}, {"STAT|OK"}, "3"},
      {"OFFRITEM", "NUMERIC(15,4)", "OFFRITEM", "2", {"SHOPPER|OFFER|ADJUST|1.5"}, {"STAT|OK"}, "3"},
      {"OFFRITEM", "DOUBLE PRECISION", "OFFRITEM", "2", {"SHOPPER|OFFER|ADJUST|1.5"}, {"STAT|OK"}, "3"},
      {"OFFRITEM", "INTEGER", "OFFRITEM", "9", {"SHOPPER|OFFER|ADJUST|0.333333"}, {"STAT|OK"}, "3"},
      {"OFFRITEM", "NUMERIC(15,4)", "OFFRITEM", "9", {"SHOPPER|OFFER|ADJUST|0.333333"}, {"STAT|OK"}, "2.9997"},
      {"OFFRITEM", "DOUBLE PRECISION", "OFFRITEM", "9", {"SHOPPER|OFFER|ADJUST|0.333333"}, {"STAT|OK"}, "2.9997"},
      {"OFFRITEM", "INTEGER", "OFFRITEM", "3", {"SHOPPER|OFFER|ADJUST|2.5"}, {"STAT|OK"}, "8"},
      {"OFFRITEM", "INTEGER", "OFFRITEM", "3", {"SHOPPER|OFFER|ADJUST|0.00005"}, {"STAT|OK"}, "0"},
      {"OFFRITEM", "NUMERIC(15,4)", "OFFRITEM", "NULL", {"SHOPPER|OFFER|ADJUST|2"}, {"STAT|OK"}, ""},
      // A whole count against each kind of column.
      {"OFFRITEM", "NUMERIC(15,4)", "OFFRITEM", "1.5", {"SHOPPER|OFFER|SINGLE|A1|3"}, {"STAT|OK"}, "4.5"},
      {"OFFRITEM", "DOUBLE PRECISION", "OFFRITEM", "1.5", {"SHOPPER|OFFER|SINGLE|A1|-3"}, {"STAT|OK"}, "-1.5"},
      {"OFFRITEM", "SMALLINT", "OFFRITEM", "NULL", {"SHOPPER|OFFER|SINGLE|A1|3"}, {"STAT|OK"}, "3"},
      // At the limits of the column: refused, nothing changes.
      {"OFFRITEM", "SMALLINT", "OFFRITEM", "32767", {"SHOPPER|OFFER|SINGLE|A1|1"}, {offer + kOverflow}, "32767"},
      {"OFFRITEM", "SMALLINT", "OFFRITEM", "20000", {"SHOPPER|OFFER|ADJUST|2"}, {offer + kOverflow}, "20000"},
      {"OFFRITEM", "INTEGER", "OFFRITEM", "2147483647", {"SHOPPER|OFFER|SINGLE|A1|1"}, {offer + kOverflow},
       "2147483647"},
      {"OFFRITEM", "NUMERIC(9,2)", "OFFRITEM", "21474836.47", {"SHOPPER|OFFER|ADJUST|1.0001"},
       {offer + kOverflow}, "21474836.47"},
      {"OFFRITEM", "INTEGER", "OFFRITEM", "2", {"SHOPPER|OFFER|ADJUST|1e999"},
       {offer + "'1E999' is not a valid floating point value"}, "2"},
  });
}

// The counter is read, then one is added and the new number is written back in every number type.
// At the SMALLINT and INTEGER maxima the database refuses the write. At the BIGINT maximum the
// refusal carries a different message, and in each refusal the row keeps its old number.
TEST_F(ShopperValues, SeqCountsInAnyNumberColumnUpToItsLimit) {
  const std::string seq = "STAT|TSDM.SHOPPER_Seq - ";
  RunCases({
      {"LST_PU_NUM", "INTEGER", "LST_PU_NUM", "41", {"SHOPPER|SEQ|A1"}, {"SHOPPER|SEQ|A1", "SEQ|42", "STAT|OK"}, "42"},
      {"LST_PU_NUM", "SMALLINT", "LST_PU_NUM", "41", {"SHOPPER|SEQ|A1"}, {"SHOPPER|SEQ|A1", "SEQ|42", "STAT|OK"}, "42"},
      {"LST_PU_NUM", "NUMERIC(15,4)", "LST_PU_NUM", "41", {"SHOPPER|SEQ|A1"},
       {"SHOPPER|SEQ|A1", "SEQ|42", "STAT|OK"}, "42"},
      {"LST_PU_NUM", "DOUBLE PRECISION", "LST_PU_NUM", "41", {"SHOPPER|SEQ|A1"},
       {"SHOPPER|SEQ|A1", "SEQ|42", "STAT|OK"}, "42"},
      {"LST_PU_NUM", "SMALLINT", "LST_PU_NUM", "32767", {"SHOPPER|SEQ|A1"}, {"SHOPPER|SEQ|A1", seq + kOverflow},
       "32767"},
      {"LST_PU_NUM", "INTEGER", "LST_PU_NUM", "2147483647", {"SHOPPER|SEQ|A1"},
       {"SHOPPER|SEQ|A1", seq + kOverflow}, "2147483647"},
      {"LST_PU_NUM", "BIGINT", "LST_PU_NUM", "9223372036854775807", {"SHOPPER|SEQ|A1"},
       {"SHOPPER|SEQ|A1", seq + "Sequence number out of range"}, "9223372036854775807"},
  });
}

// The discount field is taken from the balance, so 20 - 2.5 = 17.5. A deposit of -7 on a NULL
// balance gives 7. Crossing a column's limit by one unit, as in 32767 + 1, is refused and the
// column is unchanged.
TEST_F(ShopperValues, DollarsStoresMoneyAndDatesInEveryKindOfColumn) {
  const std::string dollars = "STAT|TSDM.SHOPPER_Dollars - ";
  const Lines ok = {"SHOPPER|DOLLARS|A1", "STAT|OK"};
  const std::string today = Today();
  RunCases({
      // The balance: money against each number column.
      {"DOLLAVAIL", "NUMERIC(15,4)", "CLUB, DOLLAVAIL", "'GOLD', 20", {"SHOPPER|DOLLARS|A1|10|2.5|7.5"}, ok, "17.5"},
      {"DOLLAVAIL", "DOUBLE PRECISION", "CLUB, DOLLAVAIL", "'GOLD', 20", {"SHOPPER|DOLLARS|A1|10|2.5|7.5"}, ok, "17.5"},
      {"DOLLAVAIL", "INTEGER", "CLUB, DOLLAVAIL", "'GOLD', 20", {"SHOPPER|DOLLARS|A1|10|2|8"}, ok, "18"},
      {"DOLLAVAIL", "SMALLINT", "CLUB, DOLLAVAIL", "'GOLD', NULL", {"SHOPPER|DOLLARS|A1|0|-7|0"},
       {"SHOPPER|DOLLARS|A1", "STAT|OK"}, "7"},
      {"DOLLAVAIL", "SMALLINT", "CLUB, DOLLAVAIL", "'GOLD', 32767", {"SHOPPER|DOLLARS|A1|0|-1|5"},
       {"SHOPPER|DOLLARS|A1", dollars + kOverflow}, "32767"},
      {"DOLLAVAIL", "NUMERIC(9,2)", "CLUB, DOLLAVAIL", "'GOLD', 21474836.47", {"SHOPPER|DOLLARS|A1|0|-0.01|5"},
       {"SHOPPER|DOLLARS|A1", dollars + kOverflow}, "21474836.47"},
      // The points total.
      {"TTL_PU_AMT", "NUMERIC(15,4)", "CLUB, TTL_PU_AMT", "'THIRDS', 0", {"SHOPPER|DOLLARS|A1|7|0|7"}, ok, "2.3333"},
      {"TTL_PU_AMT", "DOUBLE PRECISION", "CLUB, TTL_PU_AMT", "'THIRDS', 0", {"SHOPPER|DOLLARS|A1|7|0|7"}, ok, "2.3333"},
      {"TTL_PU_AMT", "INTEGER", "CLUB, TTL_PU_AMT", "'GOLD', 95", {"SHOPPER|DOLLARS|A1|120|2|118"},
       {"SHOPPER|DOLLARS|A1", "BONUS|TRUE", "STAT|OK"}, "7"},
      // The net value of the sale.
      {"LST_PU_AMT", "NUMERIC(9,2)", "CLUB", "'GOLD'", {"SHOPPER|DOLLARS|A1|0|0|21474836.47"}, ok, "21474836.47"},
      {"LST_PU_AMT", "NUMERIC(9,2)", "CLUB", "'GOLD'", {"SHOPPER|DOLLARS|A1|0|0|21474836.48"},
       {"SHOPPER|DOLLARS|A1", dollars + kOverflow}, ""},
      {"LST_PU_AMT", "DOUBLE PRECISION", "CLUB", "'GOLD'", {"SHOPPER|DOLLARS|A1|0|0|0.1"}, ok, "0.1"},
      // Today into a date or a timestamp.
      {"LST_PU_DTE", "DATE", "CLUB", "'GOLD'", {"SHOPPER|DOLLARS|A1|1|0|1"}, ok, today.c_str()},
      {"LST_PU_DTE", "TIMESTAMP", "CLUB", "'GOLD'", {"SHOPPER|DOLLARS|A1|1|0|1"}, ok, today.c_str()},
  });
}

// The new points are the old total plus amount / CLUBPTS, rounded once to four decimals with ties
// going to the even digit. For example, 0.0124 + 0.01 / 8 = 0.01365, which is stored as 0.0136.
TEST_F(ShopperValues, PointsAreTheSumRoundedToTenThousandthsTiesToEven) {
  struct Case {
    const char* total0;
    const char* amt;
    const char* club;
    const char* after;
  } cases[] = {
      {"0.0125", "0.01", "EIGHT", "0.0138"},   // 0.01375: up to the even digit
      {"0.0124", "0.01", "EIGHT", "0.0136"},   // 0.01365: down to the even digit
      {"0.0135", "0.01", "EIGHT", "0.0148"},   // 0.01475
      {"0.0125", "-0.01", "EIGHT", "0.0112"},  // 0.01125
      {"0", "0.0001", "EIGHT", "0"},           // 0.0000125
      {"0", "0.0004", "EIGHT", "0"},           // 0.00005: a tie, 0 is even
      {"0", "0.0012", "EIGHT", "0.0002"},      // 0.00015: a tie, up to 2
      {"95", "7", "THIRDS", "97.3333"},
      {"95", "8", "THIRDS", "97.6667"},
  };
  for (const auto& c : cases) {
    // Each case starts from a single A1 row that has only a club and a points total, so no earlier
    // sum carries over.
    Sql({"DELETE FROM TRACKER",
         std::string("INSERT INTO TRACKER (ACCOUNTNUM, CLUB, TTL_PU_AMT) VALUES ('A1', '") + c.club + "', " +
             c.total0 + ")"});
    // The discount and net fields are zero, so only the first field feeds the points.
    EXPECT_EQ(Run({std::string("SHOPPER|DOLLARS|A1|") + c.amt + "|0|0"}), (Lines{"SHOPPER|DOLLARS|A1", "STAT|OK"}))
        << c.total0 << " + " << c.amt;
    EXPECT_EQ(Column("A1", "TTL_PU_AMT"), c.after) << c.total0 << " + " << c.amt;
  }
}

// Each line is converted once, to the column's type. A line that will not convert refuses the
// whole row, and nothing is written.
TEST_F(ShopperValues, AppendConvertsEachValueOnceOrRefusesTheRow) {
  const std::string c20 = std::to_string(Century() + 20);
  const std::string append = "STAT|TSDM.SHOPPER_Append - ";
  struct Case {
    const char* type;  // of the column named in the line, retyped first (nullptr: as made)
    const char* line;
    std::string stored;  // the column afterwards, or the error line's message
    bool refused;
  } cases[] = {
      {nullptr, "JOINDATE=1/2/20", "01/02/" + c20, false},
      {nullptr, "JOINDATE=31/12/75", "31/12/" + std::to_string(Century() + 75), false},
      {nullptr, "JOINDATE=20260203", "03/02/2026", false},
      {nullptr, "JOINDATE=", "", false},
      {nullptr, "JOINDATE=2026-02-03", "'2026-02-03' is not a valid date", true},
      {nullptr, "JOINDATE=31/02/2026", "'31/02/2026' is not a valid date", true},
      {"TIMESTAMP", "JOINDATE=1/2/20 10:30", "01/02/" + c20 + " 10:30:00", false},
      {nullptr, "DOLLAVAIL=", "", false},  // NULL, not the column's default 0
      {nullptr, "DOLLAVAIL=12.5", "12.5", false},
      {nullptr, "DOLLAVAIL=-0.0001", "-0.0001", false},
      {nullptr, "DOLLAVAIL=12.34567", "'12.34567' has more decimals than column DOLLAVAIL keeps (4)", true},
      {nullptr, "DOLLAVAIL=abc", "'abc' is not a valid floating point value", true},
      {"DOUBLE PRECISION", "DOLLAVAIL=2.5", "2.5", false},
      {"DOUBLE PRECISION", "DOLLAVAIL=1e999", "'1e999' is not a valid floating point value", true},
      {"INTEGER", "DOLLAVAIL=12", "12", false},
      {"INTEGER", "DOLLAVAIL=1.5", "'1.5' is not a valid integer value", true},
      {nullptr, "LST_PU_NUM=1e3", "1000", false},
      {nullptr, "LST_PU_NUM=2147483648", "'2147483648' is out of range for column LST_PU_NUM", true},
      {"SMALLINT", "OFFRITEM=32767", "32767", false},
      {"SMALLINT", "OFFRITEM=40000", "'40000' is out of range for column OFFRITEM", true},
      {nullptr, "SURNAME=", "", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The column is the text before '=' in the line, for example DOLLAVAIL in "DOLLAVAIL=12.5".
    const std::string column = std::string(c.line).substr(0, std::string(c.line).find('='));
    if (c.type) Retype(column, c.type);
    // The account numbers N1, N2 and so on are new for each case, so no append meets an account
    // that already exists.
    const std::string account = "N" + std::to_string(++n);
    const Lines reply = Run({"SHOPPER|APPEND|1|2|3", "ACCOUNTNUM=" + account, c.line});
    if (c.refused) {
      EXPECT_EQ(reply, (Lines{"SHOPPER|APPEND|" + account, append + c.stored})) << c.line;
      EXPECT_EQ(Column(account, "ACCOUNTNUM"), "<no row>") << c.line;
    } else {
      EXPECT_EQ(reply, (Lines{"SHOPPER|APPEND|" + account, "STAT|OK"})) << c.line;
      EXPECT_EQ(Column(account, column), c.stored) << c.line;
    }
    // The column is put back to its demo type so the cases after this one see TRACKER as the demo
    // makes it. Retype empties the table again when it does so.
    if (c.type) {  // the column as the demo makes it again
      // Only JOINDATE, DOLLAVAIL and OFFRITEM are ever retyped, so these three types cover every
      // case.
      const char* demo = column == "JOINDATE" ? "DATE" : column == "OFFRITEM" ? "INTEGER" : "NUMERIC(15,4)";
      Retype(column, demo);
    }
  }
  // A number too long for ACCOUNTNUM is refused by the database: no row.
  const Lines longer = Run({"SHOPPER|APPEND|1|2|3", "ACCOUNTNUM=12345678901234567"});
  ASSERT_EQ(longer.size(), 2u);
  EXPECT_EQ(longer[1].rfind(append + kOverflow, 0), 0u) << longer[1];
  EXPECT_EQ(Column("12345678901234567", "ACCOUNTNUM"), "<no row>");
}

TEST_F(ShopperValues, EditNumberLogsTodayAndRefusesANumberTooLong) {
  // LOG_DATE is made a TIMESTAMP so the test checks that the date of the edit is stored through a
  // column that also has a time.
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM) VALUES ('100')", "ALTER TABLE TRACKERCHANGELOG DROP LOG_DATE",
       "ALTER TABLE TRACKERCHANGELOG ADD LOG_DATE TIMESTAMP"});
  EXPECT_EQ(Run({"SHOPPER|EDIT_NUMBER|100|200|KIM"}), Lines{"STAT|OK"});
  auto log = dm_->OpenQuery("SELECT LOG_DATE FROM TRACKERCHANGELOG WHERE NEW_NUMBER = ?", {std::string("200")});
  ASSERT_FALSE(log->Eof());
  // The timestamp is listed in the same dd/mm/yyyy form that Today gives.
  EXPECT_EQ(log->Fields(0).AsString(), Today());
  const Lines r = Run({"SHOPPER|EDIT_NUMBER|200|12345678901234567|KIM"});
  ASSERT_EQ(r.size(), 1u);
  // The refused edit leaves the account under its old number, 200.
  EXPECT_EQ(r[0].rfind(std::string("STAT|TSDM.SHOPPER_EditNumber - ") + kOverflow, 0), 0u) << r[0];
  EXPECT_EQ(Column("200", "ACCOUNTNUM"), "200");
}

// The filter's text is compared with each column after being read as that column's type. So '1.5'
// compares as a number with OFFRITEM, '12.50' equals 12.5, and '1/2/20' is a date in the current
// century. The NULLs of account 3 match no comparison.
TEST_F(ShopperValues, ReadFiltersCompareWithTheValuesAsWritten) {
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, OFFRITEM, DOLLAVAIL, JOINDATE) VALUES ('1', 1, 12.5, '2020-02-01')",
       "INSERT INTO TRACKER (ACCOUNTNUM, OFFRITEM, DOLLAVAIL, JOINDATE) VALUES ('2', 2, 2.25, '1920-02-01')",
       "INSERT INTO TRACKER (ACCOUNTNUM, OFFRITEM, DOLLAVAIL, JOINDATE) VALUES ('3', 3, NULL, NULL)"});
  auto accounts = [&](const std::string& filter) {
    const Lines r = Run({"SHOPPER|READ", "FILTER=" + filter});
    // SHOPPER READ lists rows in the database's order, which no statement fixes: compare sorted.
    std::vector<std::string> found;
    // The reply begins with three lines and ends with "|DATA" and "STAT|OK". The rows lie between
    // them, and each row's account number is the text before its first "|".
    for (size_t i = 3; i + 2 < r.size(); ++i) found.push_back(r[i].substr(0, r[i].find('|')));
    std::sort(found.begin(), found.end());
    std::string out;
    for (const std::string& a : found) out += a + " ";
    return r.empty() ? std::string("<none>") : r.back() == "STAT|OK" ? out : r.back();
  };
  EXPECT_EQ(accounts("OFFRITEM > 1.5"), "2 3 ");
  EXPECT_EQ(accounts("OFFRITEM >= 2.5"), "3 ");
  EXPECT_EQ(accounts("OFFRITEM > '1.5'"), "2 3 ");
  EXPECT_EQ(accounts("DOLLAVAIL = '12.50'"), "1 ");
  EXPECT_EQ(accounts("DOLLAVAIL < 2.26"), "2 ");
  EXPECT_EQ(accounts("JOINDATE = '1/2/20'"), Century() == 2000 ? "1 " : "");
  EXPECT_EQ(accounts("JOINDATE < '01/01/2000'"), "2 ");
  EXPECT_EQ(accounts("JOINDATE = '2020-02-01'"),
            "STAT|TSDM.SHOPPER_Read - Filter refused: text '2020-02-01' is not a date at position 12");
}

TEST_F(ShopperValues, OneTextIsOneValueThroughTablesExpressionsAndBothAppends) {
  // VALS holds a date D and a number N of width 16 with four decimals, so one text can be tried in
  // a DBF field and in a TRACKER column.
  db::WriteDbfTable(data_, {"VALS.DBF", {{"D", 'D', 8, 0}, {"N", 'N', 16, 4}}, {}, {}});
  dm_->SetDataPath();
  const char* const texts[][2] = {
      {"31/12/75", "12.5"}, {"1/2/20", "-0.25"}, {"15/06/2014", "1e3"},  {"20140615", ".5"},
      {" 5/6/7 ", "3."},    {"29/02/2000", "0"}, {"31/02/2014", "abc"}, {"2014-06-15", "1e999"},
  };
  int n = 0;
  for (const auto& t : texts) {
    const std::string date = t[0], number = t[1];
    ++n;
    // The engine's reading, and the field's.
    dbf::TJulianDay jd = dbf::kNoDate;
    const bool isDate = dbf::ParseDateText(date, jd);
    double v = 0;
    const bool isNumber = dbf::ParseNumber(number, v);
    // CTOD(), a {…} literal and VAL().
    dbf::TExpMemorySource src("T");
    // The source has a single blank record so that the expressions have a row to be evaluated on.
    src.AddField("X", 'C', 1);
    src.AppendBlank();
    dbf::TExpHandler h;
    h.Compile("CTOD('" + date + "')", &src);
    // The expression's empty date is mapped to kNoDate, so CTOD of a bad text agrees with the
    // failed parse.
    EXPECT_EQ(dbf::IsEmptyDate(h.Evaluate().number) ? dbf::kNoDate : h.Result().number, jd) << date;
    h.Compile("{" + date + "}", &src);
    EXPECT_EQ(dbf::IsEmptyDate(h.Evaluate().number) ? dbf::kNoDate : h.Result().number, jd) << date;
    h.Compile("VAL('" + number + "')", &src);
    // VAL of a text that does not parse is expected to give 0.
    EXPECT_EQ(h.Evaluate().number, isNumber ? v : 0) << number;
    // DBF APPEND: the row is appended when both convert, else refused with the field's message.
    const Lines dbfReply = Run({"DBF|APPEND|VALS", "DATA", "D|N", date + "|" + number, "|DATA"});
    // The DBF append must succeed exactly when both texts parse, and must be refused when either
    // one fails.
    EXPECT_EQ(dbfReply.back() == "STAT|OK", isDate && isNumber) << date << " " << number << ": " << dbfReply.back();
    // SHOPPER APPEND.
    const std::string account = "V" + std::to_string(n);
    const Lines shopperReply =
        Run({"SHOPPER|APPEND|1|2|3", "ACCOUNTNUM=" + account, "JOINDATE=" + date, "DOLLAVAIL=" + number});
    EXPECT_EQ(shopperReply.back() == "STAT|OK", isDate && isNumber) << date << " " << number;
    if (!isDate || !isNumber) continue;
    dbf::TDbfDataSet vals;
    vals.SetDatabaseName(data_);
    vals.SetTableName("VALS.DBF");
    vals.Open();
    // Only accepted pairs add rows to VALS, so the last row is the one just appended.
    vals.Last();
    EXPECT_EQ(vals.FieldValue("D"), dbf::TDbfValue(dbf::TDbfDate{jd})) << date;
    // N is expected as the engine's four-decimal text of the parsed number, for example the form
    // FormatNumber gives for 12.5 at four decimals.
    EXPECT_EQ(vals.FieldText("N"), dbf::FormatNumber(v, 4)) << number;
    vals.Close();
    EXPECT_EQ(Column(account, "JOINDATE"), dbf::JulianToText(jd)) << date;
    db::TSqlQuery q(&dm_->ZConnection);
    q.SetSQL("SELECT DOLLAVAIL FROM TRACKER WHERE ACCOUNTNUM = ?");
    q.Params = {account};
    q.Open();
    EXPECT_EQ(q.Fields(0).AsFloat(), v) << number;
  }
}

}  // namespace
