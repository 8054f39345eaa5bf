// A data folder the server may only read: every command that only reads its tables answers as it
// does on a writable folder (SHOPPER HISTORY through TRACKLOG's index, CLUB SUMMARY, the club rules
// a sale reads from CLUB.DBF). The folder is made read-only for the table engine by its system
// seam (a read-only file system: every open for writing fails with EROFS), which works the same
// whoever runs the tests.
#include <gtest/gtest.h>

#include "dbf/FaultEnv.h"
#include "shopper/ShopperFixture.h"

using namespace tallimo::test;
using Lines = std::vector<std::string>;

namespace {

class ReadOnlyFolder : public ShopperDb {
 protected:
  void SetUp() override {
    ShopperDb::SetUp();
    Clubs({{"SILVER", "Silver card", "20", "100", "5"}, {"GOLD", "Gold card", "10", "100", "5.00"}});
    TrackLog({{"AB1", "TEA100", "1", "01/01/2025", "Tea", "15", "5.95", "1"},
              {"ZZ", "P", "1", "01/01/2020", "", "1", "1.00", "1"},
              {"AB1", "P", "1", "03/01/2025", "", "17", "1.00", "1"}});
  }
  void Account(const std::string& number) {
    Sql({"INSERT INTO TRACKER (ACCOUNTNUM, CLUB, DOLLAVAIL, TTL_PU_AMT, LST_PU_AMT, LST_PU_DTE) "
         "VALUES ('" + number + "', 'GOLD', 20, 95, 1, '2020-01-01')"});
  }
};

TEST_F(ReadOnlyFolder, CommandsThatOnlyReadAnswerAsOnAWritableFolder) {
  Account("G1");
  Account("G2");
  const Lines history = Run({"SHOPPER|HISTORY|AB1|2"});
  const Lines clubs = Run({"CLUB|SUMMARY"});
  const Lines sale = Run({"SHOPPER|DOLLARS|G1|120|2|118"});
  ASSERT_EQ(history.back(), "STAT|OK");
  ASSERT_EQ(history.size(), 7u);  // echo, DATA, descriptor, two rows, |DATA, status
  ASSERT_EQ(clubs.back(), "STAT|OK");
  ASSERT_EQ(sale, (Lines{"SHOPPER|DOLLARS|G1", "BONUS|TRUE", "STAT|OK"}));

  tallimo::dbf::TFaultEnv readOnly;
  readOnly.ReadOnlyDisk(true);
  tallimo::dbf::TScopedEnv use(readOnly);
  EXPECT_EQ(Run({"SHOPPER|HISTORY|AB1|2"}), history);
  EXPECT_EQ(Run({"CLUB|SUMMARY"}), clubs);
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|G2|120|2|118"}), (Lines{"SHOPPER|DOLLARS|G2", "BONUS|TRUE", "STAT|OK"}));
  EXPECT_EQ(Column("G2", "DOLLAVAIL"), Column("G1", "DOLLAVAIL")) << "the club's rules were applied";
}

}  // namespace
