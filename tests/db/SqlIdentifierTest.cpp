// The one check and quoting of names that go into statement text.
#include <gtest/gtest.h>

#include <string>

#include "db/SqlIdentifier.h"

using namespace tallimo::db;

namespace {

TEST(SqlIdentifierTest, PlainTableNames) {
  // Trailing underscores, and digits and $ after the first letter, are accepted.
  for (const char* ok : {"TRACKER", "PLU__", "STOCK_", "A1$"}) EXPECT_TRUE(IsPlainIdentifier(ok)) << ok;
  const std::string tooLong(64, 'A');
  // Rejected: empty, a leading underscore or digit, spaces, quotes, punctuation, a non-ASCII byte
  // and a 64-character name.
  for (const std::string& bad : {std::string(), std::string("TRACKER;"), std::string("TRACKER T"),
                                 std::string("\"TRACKER\""), std::string("TRACKER--"), std::string("_X"),
                                 std::string("1ABC"), std::string("TRACKER,TRACKLOG"),
                                 std::string("(SELECT"), std::string("T\xE9"), tooLong})
    EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
}

TEST(SqlIdentifierTest, QuotingDoublesInnerQuotes) {
  EXPECT_EQ(QuoteIdentifier("TRACKER"), "\"TRACKER\"");
  // Each inner double quote is doubled inside the wrapping quotes, so A"B becomes "A""B".
  EXPECT_EQ(QuoteIdentifier("A\"B"), "\"A\"\"B\"");
  EXPECT_EQ(QuoteIdentifier("\""), "\"\"\"\"");
}

}  // namespace
