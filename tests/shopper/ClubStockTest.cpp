// The CLUB family on a real CLUB.DBF and the STOCK family on the store tables of a real database.
#include <gtest/gtest.h>

#include <cstdio>

#include "shopper/ShopperFixture.h"

using namespace tallimo::test;
using Lines = std::vector<std::string>;

namespace {

using Club = ShopperDb;

TEST_F(Club, SummaryListsTheClubsInRecordOrder) {
  Clubs({{"SILVER", "Silver card", "20", "100", "5"}, {"  Gold ", "Gold card ", "10", "100", "5"}});
  const Lines list = {"CLUB|SUMMARY", "DATA", "SILVER|Silver card", "Gold|Gold card", "|DATA", "STAT|OK"};
  struct Case {
    Lines request, reply;
  } cases[] = {
      {{"CLUB|SUMMARY"}, list},
      {{"CLUB", "summary"}, list},
      {{"CLUB", "  ", "SUMMARY|X"}, list},
      {{"CLUB"}, {"STAT|Incomplete command after : CLUB"}},
      {{"CLUB", "  "}, {"STAT|Incomplete command after : CLUB"}},
      {{"CLUB|DETAIL|READ|X"}, {"STAT|Unknown Command - \"DETAIL\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.request), c.reply) << c.request[0];
  const Lines help = Run({"club|help"});
  ASSERT_GT(help.size(), 5u);
  EXPECT_EQ(help.back(), "STAT|OK");
}

TEST_F(Club, EmptyAndMissingTables) {
  Clubs({});
  EXPECT_EQ(Run({"CLUB|SUMMARY"}), (Lines{"CLUB|SUMMARY", "DATA", "|DATA", "STAT|OK"}));
  std::remove((data_ + "CLUB.NTX").c_str());
  const Lines r = Run({"CLUB|SUMMARY"});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].rfind("STAT|TSDM.CLUB_Summary - Cannot find file ", 0), 0u) << r[0];
}

class Stock : public ShopperDb {
 protected:
  void SetUp() override {
    ShopperDb::SetUp();
    // The stores are listed in the table's own order: a new table keeps the order of the inserts
    // below, where rows put in after a DELETE may take the freed places in any order.
    Sql({"DROP TABLE STORLIST",
         "CREATE TABLE STORLIST (STORENUM VARCHAR(6) NOT NULL, STORE_ID VARCHAR(20), STORENAME VARCHAR(40))",
         "DELETE FROM STOCK_", "DELETE FROM PLU__",
         "INSERT INTO STORLIST VALUES ('0312', 'MAIN', 'Main store')",
         "INSERT INTO STORLIST VALUES ('0400', 'WEST', 'West store')",
         "INSERT INTO STORLIST VALUES ('', NULL, 'Not a store')",
         "INSERT INTO STOCK_ VALUES ('03', 'S1', 48, '')", "INSERT INTO PLU__ VALUES ('0312', 'S1', 12, 1)",
         "INSERT INTO STOCK_ VALUES ('04', 'S1', 7, '')", "INSERT INTO PLU__ VALUES ('0400', 'S1', 1, 1)",
         "INSERT INTO STOCK_ VALUES ('03', 'S2', 48, '')", "INSERT INTO PLU__ VALUES ('0312', 'S2', 0, 1)",
         "INSERT INTO STOCK_ VALUES ('03', 'S3', 10, '')", "INSERT INTO PLU__ VALUES ('0312', 'S3', 3, 1)",
         "INSERT INTO STOCK_ VALUES ('03', 'S4', NULL, '')", "INSERT INTO PLU__ VALUES ('0312', 'S4', NULL, 1)",
         // WEST has the item in its stock table but no price look-up: not listed.
         "INSERT INTO STOCK_ VALUES ('04', 'S3', 5, '')"});
  }
};

TEST_F(Stock, LookListsEveryStoreThatCarriesTheItem) {
  struct Case {
    Lines request, reply;
  } cases[] = {
      {{"STOCK|LOOK|S1"}, {"DATA", "0312|MAIN|4.00", "0400|WEST|7.00", "|DATA", "STAT|OK"}},
      {{"STOCK|LOOK|S2"}, {"DATA", "0312|MAIN|48.00", "|DATA", "STAT|OK"}},
      {{"stock|look|s3"}, {"DATA", "0312|MAIN|3.33", "|DATA", "STAT|OK"}},
      {{"STOCK|LOOK|S4"}, {"DATA", "0312|MAIN|0.00", "|DATA", "STAT|OK"}},
      {{"STOCK|LOOK|NONE"}, {"DATA", "|DATA", "STAT|OK"}},
      {{"STOCK", "LOOK|S1"}, {"DATA", "|DATA", "STAT|OK"}},  // the code is field 3 of the first line
      {{"STOCK"}, {"STAT|Incomplete command after : STOCK"}},
      {{"STOCK|HELP"}, {"STAT|Unknown Command - \"HELP\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(Run(c.request), c.reply) << c.request[0];
}

TEST_F(Stock, AFailureStillAnswersTheTill) {
  Sql({"ALTER TABLE STOCK_ ALTER TOTALSTOCK TYPE VARCHAR(24)",
       "UPDATE STOCK_ SET TOTALSTOCK = 'lots' WHERE STORE = '04' AND STOKCODE = 'S1'"});
  EXPECT_EQ(Run({"STOCK|LOOK|S1"}), (Lines{"DATA", "0312|MAIN|4.00", "|DATA",
                                           "STAT|TSDM.STOCK_Look - 'lots' is not a valid floating point value"}));
  Sql({"DROP TABLE PLU__"});
  const Lines r = Run({"STOCK|LOOK|S1"});
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[1], "|DATA");
  EXPECT_EQ(r[2].rfind("STAT|TSDM.STOCK_Look - ", 0), 0u) << r[2];
}

}  // namespace
