// SHOPPER DOLLARS on a real database and real CLUB.DBF / TRACKLOG.DBF files: club rules and
// bonuses, refunds, deposits written to the track log with both of its indexes, syntax errors.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <thread>

#include "dbf/DbfTable.h"

#include "shopper/ShopperFixture.h"

using namespace tallimo::test;
using Lines = std::vector<std::string>;

namespace {

class Dollars : public ShopperDb {
 protected:
  void SetUp() override {
    ShopperDb::SetUp();
    Clubs({{"  Gold ", "Gold card", "10", "100", "5.00"},
           {"THIRDS", "", "3", "100", "5.00"},
           {"NOPTS", "", "0", "100", "5.00"}});
  }
  void Account(const std::string& number, const std::string& club, const std::string& avail,
               const std::string& total) {
    Sql({"INSERT INTO TRACKER (ACCOUNTNUM, CLUB, DOLLAVAIL, TTL_PU_AMT, LST_PU_AMT, LST_PU_DTE) "
         "VALUES ('" + number + "', " + club + ", " + avail + ", " + total + ", 1, '2020-01-01')"});
  }
  static std::string TodayText() {
    const auto t = tallimo::shopper::Today();
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04d", t.day, t.month, t.year);
    return buf;
  }
};

TEST_F(Dollars, SalesEarnPointsAndBonusesByTheClubRules) {
  struct Case {
    const char* account;
    const char* club;  // SQL literal
    const char* avail;
    const char* total;
    const char* request;  // after "SHOPPER|DOLLARS|<account>|"
    bool bonus;
    const char* availAfter;
    const char* totalAfter;
  } cases[] = {
      {"G1", "'GOLD'", "20", "95", "120|2|118", true, "23", "7"},       // 95 + 12 = 107: one reward
      {"G2", "'gold '", "20", "95", "2500|2|2498", true, "33", "45"},   // 345: three rewards, one line
      {"G3", "'GOLD'", "20", "0", "50|0|50", false, "20", "5"},         // fs 0 is a sale
      {"T1", "'THIRDS'", "0", "0", "7|0|7", false, "0", "2.3333"},      // 7 / 3 to four decimals
      {"X1", "'NOSUCH'", "20", "95", "120|2|118", false, "18", "0"},    // a club CLUB.DBF lacks
      {"X2", "'NOPTS'", "20", "95", "120|2|118", false, "18", "0"},     // a club without points
      {"X3", "NULL", "20", "95", "120|2|118", false, "18", "0"},        // no club at all
      {"N1", "'GOLD'", "NULL", "NULL", "1000|2|998", true, "3", "0"},   // NULLs read as 0
  };
  for (const auto& c : cases) {
    Account(c.account, c.club, c.avail, c.total);
    Lines want = {std::string("SHOPPER|DOLLARS|") + c.account};
    if (c.bonus) want.push_back("BONUS|TRUE");
    want.push_back("STAT|OK");
    EXPECT_EQ(Run({std::string("SHOPPER|DOLLARS|") + c.account + "|" + c.request}), want) << c.account;
    EXPECT_EQ(Column(c.account, "DOLLAVAIL"), c.availAfter) << c.account;
    EXPECT_EQ(Column(c.account, "TTL_PU_AMT"), c.totalAfter) << c.account;
    EXPECT_EQ(Column(c.account, "LST_PU_DTE"), TodayText()) << c.account;
  }
  EXPECT_EQ(Column("G1", "LST_PU_AMT"), "118");
}

TEST_F(Dollars, RefundsAndDepositsOnlyGrowTheBalance) {
  Account("R1", "'GOLD'", "10", "95");
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|R1|120|-5|40"}), (Lines{"SHOPPER|DOLLARS|R1", "STAT|OK"}));
  EXPECT_EQ(Column("R1", "DOLLAVAIL"), "15");
  EXPECT_EQ(Column("R1", "TTL_PU_AMT"), "95");
  EXPECT_EQ(Column("R1", "LST_PU_AMT"), "1");
  EXPECT_EQ(Column("R1", "LST_PU_DTE"), "01/01/2020");

  Account("D0", "'GOLD'", "10", "95");
  Account("E0", "'GOLD'", "NULL", "0");
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D0|0|-25|0|d1"}), (Lines{"SHOPPER|DOLLARS|D0", "STAT|OK"}));
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|E0|0|-0.125|0"}), (Lines{"SHOPPER|DOLLARS|E0", "STAT|OK"}));
  EXPECT_EQ(Column("D0", "DOLLAVAIL"), "35");
  EXPECT_EQ(Column("D0", "TTL_PU_AMT"), "95");
  EXPECT_EQ(Column("D0", "LST_PU_AMT"), "1");
  EXPECT_EQ(Column("D0", "LST_PU_DTE"), "01/01/2020");
  EXPECT_EQ(Column("E0", "DOLLAVAIL"), "0.125");  // an empty balance counts as 0

  // The deposit rows, found through each index; the refund wrote none.
  tallimo::dbf::TDbfDataSet log;
  log.SetDatabaseName(data_);
  log.SetTableName("TRACKLOG.DBF");
  log.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
  log.Open();
  EXPECT_EQ(log.RecordCount(), 9u);  // the seven demo lines and two deposits
  log.SetIndexName("TRACKLOG");
  ASSERT_TRUE(log.Find("D0", true, false));
  const uint32_t recno = log.RecNo();
  EXPECT_EQ(log.FieldText("PRODCODE"), "DEPOSIT");
  EXPECT_EQ(log.FieldText("GROUP"), "99");
  EXPECT_EQ(log.FieldText("SALEDATE"), TodayText());
  EXPECT_EQ(log.FieldText("DESCRIPTIO"), "Recvd - Balance $35.00");
  EXPECT_EQ(log.FieldText("DOCKET"), "D1");
  EXPECT_EQ(log.FieldText("AMOUNT"), "-25.00");
  EXPECT_EQ(log.FieldText("QTY"), "1");
  log.SetIndexName("TRAKHIST");
  const auto t = tallimo::shopper::Today();
  char dtos[9];
  std::snprintf(dtos, sizeof dtos, "%04d%02d%02d", t.year, t.month, t.day);
  ASSERT_TRUE(log.Find(std::string("D0") + std::string(14, ' ') + dtos, true, false));
  EXPECT_EQ(log.RecNo(), recno);
  ASSERT_TRUE(log.Find("E0", false, true));
  EXPECT_EQ(log.FieldText("DESCRIPTIO"), "Recvd - Balance $0.13");
  EXPECT_EQ(log.FieldText("DOCKET"), "");
  EXPECT_FALSE(log.Find("R1", false, false));
}

TEST_F(Dollars, SyntaxAndConversionErrorsTouchNothing) {
  Account("G1", "'GOLD'", "20", "95");
  struct Case {
    const char* request;
    const char* reply;
  } cases[] = {
      {"SHOPPER|DOLLARS|G1|120|2", "STAT|TSDM.SHOPPER_Dollars - Syntax Error - No Shopper ID or Dollar Amount"},
      {"SHOPPER|DOLLARS|G1|120|2|118|D1|X", "STAT|TSDM.SHOPPER_Dollars - Syntax Error - Excess parameters"},
      {"SHOPPER|DOLLARS|G1|abc|2|118", "STAT|TSDM.SHOPPER_Dollars - 'ABC' is not a valid floating point value"},
      {"SHOPPER|DOLLARS|G1|120||118", "STAT|TSDM.SHOPPER_Dollars - '' is not a valid floating point value"},
      {"SHOPPER|DOLLARS|G1|120|2|1e3", "STAT|TSDM.SHOPPER_Dollars - '1E3' is not a valid floating point value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Run({c.request}), Lines{c.reply}) << c.request;
  EXPECT_EQ(Column("G1", "DOLLAVAIL"), "20");
  EXPECT_EQ(Column("G1", "TTL_PU_AMT"), "95");
  // An account that is not there is no error, and nothing changes.
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|ZZ|120|2|118"}), (Lines{"SHOPPER|DOLLARS|ZZ", "STAT|OK"}));
}

TEST_F(Dollars, AMissingClubTableIsReportedAfterTheFirstLine) {
  Account("G1", "'GOLD'", "20", "95");
  std::remove((data_ + "CLUB.DBF").c_str());
  const Lines r = Run({"SHOPPER|DOLLARS|G1|120|2|118"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "SHOPPER|DOLLARS|G1");
  EXPECT_EQ(r[1].rfind("STAT|TSDM.SHOPPER_Dollars - Cannot find file ", 0), 0u) << r[1];
  EXPECT_EQ(Column("G1", "DOLLAVAIL"), "20");
}

// The rules of a sale are those CLUB.DBF holds when it is made, also when the rules of an
// earlier sale were kept: a club rewritten in place by another program, the table replaced, a
// club added.
TEST_F(Dollars, ASaleTakesTheClubRulesAsTheyAreNowAlsoWhenRulesWereKept) {
  struct TChange {
    const char* name;
    const char* club;  // of the account
    std::function<void()> change;
    const char* availAfter;  // from 20, a sale of 120|2|118 on a total of 95
  } changes[] = {
      {"a club rewritten in place",
       "'GOLD'",
       [&] {
         tallimo::dbf::TDbfOpenOptions shared;
         shared.lockProtocol = tallimo::dbf::TLockProtocol::ClipLock;
         tallimo::dbf::TDbfTable t;
         t.Open(data_ + "CLUB.DBF", shared);
         ASSERT_TRUE(t.LockRecord(1));
         t.Read(1);
         ASSERT_TRUE(t.PutNumber(5, 7.0));  // CLUBDOLL 5.00 -> 7.00, the same length
         t.Write(1);
         t.UnlockRecord();
       },
       "25"},  // 20 - 2 + 7
      {"the table replaced",
       "'GOLD'",
       [&] { Clubs({{"GOLD", "", "10", "100", "9.00"}}); },
       "27"},  // 20 - 2 + 9
      {"a club added",
       "'LATE'",
       [&] {
         Clubs({{"GOLD", "", "10", "100", "5.00"}, {"LATE", "", "10", "100", "4.00"}});
       },
       "22"},  // 20 - 2 + 4; before the change LATE earns nothing
  };
  int n = 0;
  for (const TChange& c : changes) {
    SCOPED_TRACE(c.name);
    // The files must have settled for the rules to be kept at all.
    std::this_thread::sleep_for(std::chrono::milliseconds(tallimo::shopper::kClubSettleMs + 200));
    const std::string before = "K" + std::to_string(++n), after = "K" + std::to_string(++n);
    Account(before, c.club, "20", "95");
    Account(after, c.club, "20", "95");
    EXPECT_EQ(Run({"SHOPPER|DOLLARS|" + before + "|120|2|118"}).back(), "STAT|OK");
    ASSERT_EQ(sdm_->KeptClubRules().Size(), 1u) << "the rules were not kept: nothing is tried";
    c.change();
    EXPECT_EQ(Run({"SHOPPER|DOLLARS|" + after + "|120|2|118"}).back(), "STAT|OK");
    EXPECT_EQ(Column(after, "DOLLAVAIL"), c.availAfter);
  }
}

}  // namespace
