// SHOPPER HISTORY on a real TRACKLOG.DBF with its TRAKHIST index: the last docket groups of an
// account, at both ends of the table and beside account numbers that begin the same way.
#include <gtest/gtest.h>

#include "shopper/ShopperFixture.h"

using namespace tallimo::test;
using Lines = std::vector<std::string>;

namespace {

const char* const kDescriptor =
    "ACCOUNTNUM;C;17;0|PRODCODE;C;17;0|GROUP;N;2;0|SALEDATE;D;4;0|DESCRIPTIO;C;31;0|"
    "DOCKET;C;11;0|AMOUNT;N;8;3|QTY;N;4;0";

class History : public ShopperDb {
 protected:
  void SetUp() override {
    ShopperDb::SetUp();
    // Record order differs from index order on purpose.
    TrackLog({{"AB12", "P", "1", "05/01/2025", "", "90", "1.00", "1"},
              {"AB1", "TEA100", "1", "01/01/2025", "Tea", "15", "5.95", "1"},
              {"ZZ", "P", "1", "01/01/2020", "", "1", "1.00", "1"},
              {"AB1", "P", "1", "03/01/2025", "", "17", "1.00", "1"},
              {"AB", "P", "1", "01/01/2024", "", "5", "1.00", "1"},
              {"AB1", "P", "1", "02/01/2025", "", "16", "1.00", "1"},
              {"AB1", "P", "1", "03/01/2025", "", "17", "2.00", "2"},
              {"AB12", "P", "1", "06/01/2025", "", "91", "1.00", "1"},
              {"ab", "P", "1", "02/01/2024", "", "6", "1.00", "1"},
              {"ABCDEFGHIJKLMNOP", "P", "1", "01/02/2025", "", "70", "1.00", "1"},
              {"ZZ", "P", "1", "02/01/2020", "", "2", "1.00", "1"}});
  }
  // The DOCKET of each listed record, after checking the frame of the listing.
  std::string Dockets(const std::string& account, const std::string& count,
                      const std::string& echo = "") {
    const Lines r = Run({"SHOPPER|HISTORY|" + account + "|" + count});
    if (r.size() < 5 || r[0] != "SHOPPER|HISTORY|" + (echo.empty() ? account : echo) || r[1] != "DATA" ||
        r[2] != kDescriptor || r[r.size() - 2] != "|DATA" || r.back() != "STAT|OK") {
      std::string all;
      for (const auto& l : r) all += l + "\n";
      return "bad reply:\n" + all;
    }
    std::string out;
    for (size_t i = 3; i + 2 < r.size(); ++i) {
      tallimo::net::TAwkParser p('|', r[i]);
      out += (out.empty() ? "" : " ") + p.Field(6);
    }
    return out;
  }
};

TEST_F(History, ListsTheLastDocketGroups) {
  struct Case {
    const char* account;
    const char* count;
    const char* dockets;
  } cases[] = {
      {"AB1", "1", "17 17"},        {"AB1", "2", "16 17 17"},   {"AB1", "3", "15 16 17 17"},
      {"AB1", "0", "15 16 17 17"},  {"AB1", "5", "15 16 17 17"}, {"AB1", "-1", "15 16 17 17"},
      {"AB", "1", "6"},             {"AB", "5", "5 6"},          // the first records of the table
      {"ZZ", "1", "2"},             {"ZZ", "0", "1 2"},          // the last records
      {"AB12", "1", "91"},          {"AB12", "2", "90 91"},      // a longer number, same start
      {"AB0", "0", ""},             {"NONE", "1", ""},           {"A", "0", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Dockets(c.account, c.count), c.dockets) << c.account << " " << c.count;
  EXPECT_EQ(Dockets("ab1", "1", "AB1"), "17 17");
  // Twenty characters: the first sixteen are looked up and echoed.
  EXPECT_EQ(Dockets("ABCDEFGHIJKLMNOPQRST", "0", "ABCDEFGHIJKLMNOP"), "70");
}

TEST_F(History, RecordLinesCarryEveryField) {
  const Lines r = Run({"SHOPPER|HISTORY|AB1|3"});
  ASSERT_EQ(r.size(), 9u);
  EXPECT_EQ(r[3], "AB1|TEA100|1|01/01/2025|Tea|15|5.95|1");
  EXPECT_EQ(r[6], "AB1|P|1|03/01/2025||17|2|2");
}

TEST_F(History, EmptyTableAndErrors) {
  TrackLog({});
  EXPECT_EQ(Run({"SHOPPER|HISTORY|AB1|1"}),
            (Lines{"SHOPPER|HISTORY|AB1", "DATA", kDescriptor, "|DATA", "STAT|OK"}));
  EXPECT_EQ(Run({"shopper|history|5"}), Lines{"STAT|TSDM.SHOPPER_Seq - Syntax Error - SHOPPER|HISTORY|5"});
  EXPECT_EQ(Run({"SHOPPER|HISTORY|A|1|2"}),
            Lines{"STAT|TSDM.SHOPPER_Seq - Syntax Error - SHOPPER|HISTORY|A|1|2"});
  EXPECT_EQ(Run({"SHOPPER|HISTORY|AB1|x"}),
            (Lines{"|DATA", "STAT|TSDM.SHOPPER_Seq - 'X' is not a valid integer value"}));
  std::remove((data_ + "TRAKHIST.NTX").c_str());
  const Lines r = Run({"SHOPPER|HISTORY|AB1|1"});
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], "|DATA");
  EXPECT_EQ(r[1].rfind("STAT|TSDM.SHOPPER_Seq - Cannot find file ", 0), 0u) << r[1];
}

}  // namespace
