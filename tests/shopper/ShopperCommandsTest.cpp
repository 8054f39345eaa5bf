// The SHOPPER dispatcher and the commands on the account table TRACKER: READ, READEX, SUMMARY,
// SEQ, OFFER, APPEND and EDIT_NUMBER, on a real embedded Firebird database.
#include <gtest/gtest.h>

#include "shopper/ShopperFixture.h"

using namespace tallimo::test;
using Lines = std::vector<std::string>;

namespace {

using ShopperCommands = ShopperDb;

// The header line READ and READEX send before the rows: one entry per TRACKER column, in the order
// the row values follow.
const char* const kTrackerDescriptor =
    "ACCOUNTNUM;C;17;0|TITLE;C;11;0|FIRSTNAME;C;31;0|SURNAME;C;36;0|ADDRESS1;C;41;0|"
    "SUBURB;C;31;0|POSTCODE;C;5;0|PHONE;C;21;0|EMAIL;C;61;0|JOINDATE;D;4;0|DOLLAVAIL;N;34;3|"
    "CLUB;C;11;0|TTL_PU_AMT;N;34;3|LST_PU_DTE;D;4;0|LST_PU_AMT;N;34;3|LST_PU_NUM;N;4;0|"
    "OFFRITEM;N;4;0";

// The word after SHOPPER is matched without regard to case but is not trimmed, so " SUMMARY" is
// unknown. A missing word is reported as incomplete, while an empty word is unknown with empty
// quotes. EDIT is accepted with no reply and no change, as the SURNAME check below confirms.
TEST_F(ShopperCommands, DispatcherAnswersEveryWord) {
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, SURNAME) VALUES ('A1', 'Q')"});
  struct Case {
    Lines request, reply;
  } cases[] = {
      {{"SHOPPER"}, {"STAT|Incomplete command after : SHOPPER"}},
      {{"SHOPPER|"}, {"STAT|Unknown Command - \"\""}},
      {{"SHOPPER| SUMMARY"}, {"STAT|Unknown Command - \" SUMMARY\""}},
      {{"SHOPPER|NOPE|A1"}, {"STAT|Unknown Command - \"NOPE\""}},
      {{"shopper|summary"}, {"SHOPPER|SUMMARY", "DATA", "A1|Q", "|DATA", "STAT|OK"}},
      {{"SHOPPER|EDIT|A1|SURNAME=Z"}, {}},  // accepted, nothing changes, no reply
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.request), c.reply) << c.request[0];
  EXPECT_EQ(Column("A1", "SURNAME"), "Q");
  const Lines help = Run({"SHOPPER|HELP"});
  ASSERT_GT(help.size(), 10u);
  EXPECT_EQ(help.back(), "STAT|OK");
}

// Each row has the 17 TRACKER fields. NULL numbers print as 0, NULL text as empty, and dates as
// day/month/year: A1 shows 29/02/2024, 12.5 and LST_PU_NUM 7. The FILTER name is matched without
// regard to case, and a blank filter selects every row. The filter accepts double-quoted strings
// and $ for "is contained in": 'ui' $ SURNAME matches Quinn.
TEST_F(ShopperCommands, ReadListsTheRowsTheFilterSelects) {
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, SURNAME, JOINDATE, DOLLAVAIL, LST_PU_NUM) "
       "VALUES ('A1', 'Quinn', '2024-02-29', 12.5, 7)",
       "INSERT INTO TRACKER (ACCOUNTNUM, SURNAME) VALUES ('B2', 'O''Hara')"});
  const std::string a1 = "A1|||Quinn||||||29/02/2024|12.5||0||0|7|0";
  const std::string b2 = "B2|||O'Hara|||||||0||0||0|0|0";
  struct Case {
    Lines request, rows;
  } cases[] = {
      {{"SHOPPER|READ"}, {a1, b2}},
      {{"SHOPPER|READ", "FILTER=   "}, {a1, b2}},
      {{"SHOPPER|READ", "filter=SURNAME = 'Quinn'"}, {a1}},
      {{"SHOPPER|READ", "FILTER=ACCOUNTNUM = \"B2\" OR ('ui' $ SURNAME)"}, {a1, b2}},
      {{"SHOPPER|READ", "FILTER=DOLLAVAIL > 100"}, {}},
  };
  for (const auto& c : cases) {
    Lines want = {"SHOPPER|READ", "DATA", kTrackerDescriptor};
    want.insert(want.end(), c.rows.begin(), c.rows.end());
    want.insert(want.end(), {"|DATA", "STAT|OK"});
    Lines got = Run(c.request);
    // Only the rows between the three header lines and the two closing lines are sorted. The size
    // check keeps the iterator arithmetic within a short error reply.
    if (got.size() >= 5) std::sort(got.begin() + 3, got.end() - 2);  // rows in the database's order
    EXPECT_EQ(got, want) << c.request.back();
  }
}

// Each filter here tries to run a second statement, comment out the rest, read another table, name
// a column TRACKER lacks, or close the parenthesis around the filter. Each one must give a single
// Read error line and leave the row in place.
TEST_F(ShopperCommands, ReadFilterCanOnlyRestrictTracker) {
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM) VALUES ('A1')"});
  for (const char* filter :
       {"1=1; DELETE FROM TRACKER", "ACCOUNTNUM = 'A1' OR 1=1 --", "ACCOUNTNUM IN (SELECT CUSTOMER FROM POSHEAD)",
        "STORE_ID = '01'", "ACCOUNTNUM = 'A1') UNION SELECT * FROM TRACKER WHERE (1=1"}) {
    const Lines r = Run({"SHOPPER|READ", std::string("FILTER=") + filter});
    ASSERT_EQ(r.size(), 1u) << filter;
    EXPECT_EQ(r[0].rfind("STAT|TSDM.SHOPPER_Read - ", 0), 0u) << r[0];
  }
  EXPECT_EQ(Column("A1", "ACCOUNTNUM"), "A1");
}

// READEX uppercases and trims the account code, and echoes it in a DETAIL line. A missing code
// reports NOT FOUND with nothing after the colon.
TEST_F(ShopperCommands, ReadExListsTheFirstRowOfTheAccount) {
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, SURNAME) VALUES ('AB12', 'Quinn')"});
  EXPECT_EQ(Run({"SHOPPER|READEX|x1"}), Lines{"STAT|TSDM.SHOPPER_ReadEx - NOT FOUND Shopper:X1"});
  EXPECT_EQ(Run({"shopper|readex| ab12 "}),
            (Lines{"SHOPPER|DETAIL|AB12", "DATA", kTrackerDescriptor, "AB12|||Quinn|||||||0||0||0|0|0",
                   "|DATA", "STAT|OK"}));
  EXPECT_EQ(Run({"SHOPPER|READEX"}), Lines{"STAT|TSDM.SHOPPER_ReadEx - NOT FOUND Shopper:"});
}

// The display name is each non-empty trimmed title and first name followed by a space, then the
// trimmed surname. So ' 1 ' with Dr, '' and Q gives "1|Dr Q", and a blank surname after Dr leaves
// "Dr ". All NULLs give an empty name, and the account code is trimmed.
TEST_F(ShopperCommands, SummaryBuildsDisplayNames) {
  EXPECT_EQ(Run({"SHOPPER|SUMMARY"}), (Lines{"SHOPPER|SUMMARY", "DATA", "|DATA", "STAT|OK"}));
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME) VALUES (' 1 ', 'Dr', '', 'Q')",
       "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME) VALUES ('2', NULL, ' J ', 'Q')",
       "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME) VALUES ('3', 'Dr', NULL, '  ')",
       "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME) VALUES ('4', NULL, NULL, NULL)",
       "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME) VALUES ('5', 'Ms', 'Ren\xE9\x65', 'Ng')"});
  Lines got = Run({"SHOPPER|SUMMARY"});
  ASSERT_EQ(got.size(), 9u);
  // SUMMARY rows come in the database's order, so only the five rows between the two header lines
  // and the two closing lines are sorted.
  std::sort(got.begin() + 2, got.end() - 2);
  EXPECT_EQ(got, (Lines{"SHOPPER|SUMMARY", "DATA", "1|Dr Q", "2|J Q", "3|Dr ", "4|",
                        "5|Ms Ren\xE9\x65 Ng", "|DATA", "STAT|OK"}));
}

// SEQ adds one to LST_PU_NUM and answers the new value: 41 becomes 42, then 43. The code is
// uppercased but not trimmed. For the NULL row, the first call answers 0 and the second 1. An
// empty or unknown code gets the echo and OK with no SEQ line. A missing or extra field is a
// syntax error.
TEST_F(ShopperCommands, SeqHandsOutTheNextNumber) {
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, LST_PU_NUM) VALUES ('AB12', 41)",
       "INSERT INTO TRACKER (ACCOUNTNUM, LST_PU_NUM) VALUES ('N', NULL)"});
  struct Case {
    Lines request, reply;
  } cases[] = {
      {{"SHOPPER|SEQ|AB12"}, {"SHOPPER|SEQ|AB12", "SEQ|42", "STAT|OK"}},
      {{"shopper|seq|ab12"}, {"SHOPPER|SEQ|AB12", "SEQ|43", "STAT|OK"}},
      {{"SHOPPER|SEQ|N"}, {"SHOPPER|SEQ|N", "SEQ|0", "STAT|OK"}},  // NULL + 1 reads as 0
      {{"SHOPPER|SEQ|N"}, {"SHOPPER|SEQ|N", "SEQ|1", "STAT|OK"}},
      {{"SHOPPER|SEQ|"}, {"SHOPPER|SEQ|", "STAT|OK"}},
      {{"SHOPPER|SEQ| AB12"}, {"SHOPPER|SEQ| AB12", "STAT|OK"}},  // untrimmed: no such account
      {{"SHOPPER|SEQ"}, {"STAT|TSDM.SHOPPER_Seq - Syntax Error - No Shopper ID"}},
      {{"SHOPPER|SEQ|1|2"}, {"STAT|TSDM.SHOPPER_Seq - Syntax Error - Excess parameters"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.request), c.reply) << c.request[0];
  EXPECT_EQ(Column("AB12", "LST_PU_NUM"), "43");
  EXPECT_EQ(Column("N", "LST_PU_NUM"), "1");
}

// The column is widened to four decimals so ADJUST can keep fractions. SINGLE adds a signed
// integer to one shopper, with the code trimmed and uppercased; an unknown code still answers OK.
// ADJUST reads its factor as Money, so 0.333333 becomes 0.3333: 4 gives 1.3332 and 3 gives 0.9999.
// Bad values are quoted uppercased in the error. RESET sets every row to 0.
TEST_F(ShopperCommands, OfferCountsForOneShopperAndScalesAll) {
  Sql({"ALTER TABLE TRACKER ALTER OFFRITEM TYPE NUMERIC(15,4)",
       "INSERT INTO TRACKER (ACCOUNTNUM, OFFRITEM) VALUES ('AB12', 2)",
       "INSERT INTO TRACKER (ACCOUNTNUM, OFFRITEM) VALUES ('C3', 3)",
       "INSERT INTO TRACKER (ACCOUNTNUM, OFFRITEM) VALUES ('N', NULL)"});
  struct Case {
    const char* request;
    Lines reply;
    const char* ab12;  // OFFRITEM afterwards
    const char* c3;
  } cases[] = {
      {"SHOPPER|OFFER|SINGLE|AB12|3", {"STAT|OK"}, "5", "3"},
      {"SHOPPER|OFFER|single| ab12 |-1", {"STAT|OK"}, "4", "3"},
      {"SHOPPER|OFFER|SINGLE|ZZ|1", {"STAT|OK"}, "4", "3"},
      {"SHOPPER|OFFER|SINGLE|AB12|x",
       {"STAT|TSDM.SHOPPER_Offer - 'X' is not a valid integer value"}, "4", "3"},
      {"SHOPPER|OFFER|SINGLE|AB12|1.5",
       {"STAT|TSDM.SHOPPER_Offer - '1.5' is not a valid integer value"}, "4", "3"},
      {"SHOPPER|OFFER|DOUBLE|AB12|1", {"STAT|Unknown Command - \"DOUBLE\""}, "4", "3"},
      {"SHOPPER|OFFER", {"STAT|Unknown Command - \"\""}, "4", "3"},
      {"SHOPPER|OFFER|ADJUST|0.333333", {"STAT|OK"}, "1.3332", "0.9999"},
      {"SHOPPER|OFFER|ADJUST|abc",
       {"STAT|TSDM.SHOPPER_Offer - 'ABC' is not a valid floating point value"}, "1.3332", "0.9999"},
      {"SHOPPER|OFFER|RESET", {"STAT|OK"}, "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run({c.request}), c.reply) << c.request;
    EXPECT_EQ(Column("AB12", "OFFRITEM"), c.ab12) << c.request;
    EXPECT_EQ(Column("C3", "OFFRITEM"), c.c3) << c.request;
  }
  EXPECT_EQ(Column("N", "OFFRITEM"), "0");  // RESET reaches every shopper
}

// A NULL count is taken as zero, so adding 3 stores 3.
TEST_F(ShopperCommands, OfferSingleOnAnEmptyCountStartsFromZero) {
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, OFFRITEM) VALUES ('N', NULL)"});
  EXPECT_EQ(Run({"SHOPPER|OFFER|SINGLE|N|3"}), Lines{"STAT|OK"});
  EXPECT_EQ(Column("N", "OFFRITEM"), "3");
}

// Parameter names are matched without regard to case, unknown names are ignored, and a repeated
// name keeps its later value. The date and amount are stored as given. A second APPEND with the
// same number is refused. A first line with only two values after APPEND is a syntax error.
TEST_F(ShopperCommands, AppendCreatesTheAccountOnce) {
  const Lines request = {"SHOPPER|APPEND|1|2|3", "accountnum=A7", "SURNAME=Q", "NOSUCH=1",
                         "JOINDATE=03/02/2026", "DOLLAVAIL=12.3456", "surname=Quinn"};
  EXPECT_EQ(Run(request), (Lines{"SHOPPER|APPEND|A7", "STAT|OK"}));
  EXPECT_EQ(Column("A7", "SURNAME"), "Quinn");  // the later line wins
  EXPECT_EQ(Column("A7", "JOINDATE"), "03/02/2026");
  EXPECT_EQ(Column("A7", "DOLLAVAIL"), "12.3456");
  EXPECT_EQ(Column("A7", "LST_PU_NUM"), "0");  // the database's default
  EXPECT_EQ(Run(request),
            (Lines{"SHOPPER|APPEND|A7", "STAT|TSDM.SHOPPER_Append - This F/S number is already used"}));
  EXPECT_EQ(Run({"SHOPPER|APPEND|1|2", "accountnum=A8"}),
            Lines{"STAT|TSDM.SHOPPER_Append - Syntax Error - No Shopper ID or name"});
  // A value the column cannot take: an error line, and no row.
  const Lines bad = Run({"SHOPPER|APPEND|1|2|3", "ACCOUNTNUM=a9", "DOLLAVAIL=abc"});
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[0], "SHOPPER|APPEND|a9");
  EXPECT_EQ(bad[1].rfind("STAT|TSDM.SHOPPER_Append - ", 0), 0u) << bad[1];
  EXPECT_EQ(Column("a9", "ACCOUNTNUM"), "<no row>");
}

class EditNumber : public ShopperDb {
 protected:
  // Account 100 is referenced from POSHEAD, LAYBYHED and TRACKLOG, and 300 exists so that a rename
  // onto it collides.
  void SetUp() override {
    ShopperDb::SetUp();
    Sql({"INSERT INTO TRACKER (ACCOUNTNUM, SURNAME) VALUES ('100', 'Q')",
         "INSERT INTO TRACKER (ACCOUNTNUM, SURNAME) VALUES ('300', 'R')",
         "INSERT INTO POSHEAD (DOCKET, CUSTOMER) VALUES ('D9', '100')",
         "INSERT INTO LAYBYHED (LAYBYNUM, CUSTOMER) VALUES ('L9', '100')",
         "INSERT INTO TRACKLOG (ACCOUNTNUM, DOCKET) VALUES ('100', 'D9')"});
  }
  // Where the number 100 and the number 200 are now, and the change-log rows.
  std::string State() {
    auto count = [&](const std::string& sql) {
      return std::to_string(dm_->OpenQuery(sql)->Fields(0).AsInteger());
    };
    // "1111/1" means TRACKER and all three referencing tables now use 200, with one change-log
    // row. "0000/0" means nothing moved.
    return count("SELECT COUNT(*) FROM TRACKER WHERE ACCOUNTNUM = '200'") +
           count("SELECT COUNT(*) FROM POSHEAD WHERE CUSTOMER = '200'") +
           count("SELECT COUNT(*) FROM LAYBYHED WHERE CUSTOMER = '200'") +
           count("SELECT COUNT(*) FROM TRACKLOG WHERE ACCOUNTNUM = '200'") + "/" +
           count("SELECT COUNT(*) FROM TRACKERCHANGELOG");
  }
};

// The arguments are old number, new number and clerk. The clerk is stored uppercased and the log
// date is today. No transaction is left open afterward.
TEST_F(EditNumber, RenumbersEverywhereInOneTransaction) {
  EXPECT_EQ(Run({"SHOPPER|EDIT_NUMBER|100|200|kim"}), Lines{"STAT|OK"});
  EXPECT_EQ(State(), "1111/1");
  auto log = dm_->OpenQuery("SELECT * FROM TRACKERCHANGELOG");
  EXPECT_EQ(log->FieldByName("OLD_NUMBER").AsString(), "100");
  EXPECT_EQ(log->FieldByName("NEW_NUMBER").AsString(), "200");
  EXPECT_EQ(log->FieldByName("CLERK").AsString(), "KIM");
  int y, m, d, hh, nn, ss;
  ASSERT_TRUE(log->FieldByName("LOG_DATE").AsDateTime(&y, &m, &d, &hh, &nn, &ss));
  const auto today = tallimo::shopper::Today();
  EXPECT_EQ(std::vector<int>({y, m, d}), std::vector<int>({today.year, today.month, today.day}));
  EXPECT_FALSE(dm_->ZConnection.InTransaction());
}

// A target already in use, an unknown source and a missing source are each refused with no change
// and no open transaction.
TEST_F(EditNumber, RefusalsAndFailuresChangeNothing) {
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"SHOPPER|EDIT_NUMBER|100|300|KIM", "STAT|TSDM.SHOPPER_EditNumber - This new F/S number is already used"},
      {"SHOPPER|EDIT_NUMBER|999|200|KIM", "STAT|TSDM.SHOPPER_EditNumber - This F/S number is not found"},
      {"SHOPPER|EDIT_NUMBER", "STAT|TSDM.SHOPPER_EditNumber - This F/S number is not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run({c.request}), Lines{c.reply}) << c.request;
    EXPECT_EQ(State(), "0000/0") << c.request;
    EXPECT_FALSE(dm_->ZConnection.InTransaction());
  }
  // The change log refuses a clerk longer than its column: every renumbering is undone.
  const Lines r = Run({"SHOPPER|EDIT_NUMBER|100|200|A CLERK NAME OF MORE THAN TWENTY"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("STAT|TSDM.SHOPPER_EditNumber - ", 0), 0u) << r[0];
  // The failure reason must follow the prefix, not be empty.
  EXPECT_NE(r[0], "STAT|TSDM.SHOPPER_EditNumber - ");
  EXPECT_EQ(State(), "0000/0");
  EXPECT_EQ(Column("100", "SURNAME"), "Q");
  EXPECT_FALSE(dm_->ZConnection.InTransaction());
}

}  // namespace
