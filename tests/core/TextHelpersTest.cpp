// The text helpers of the command handlers.
#include <gtest/gtest.h>

#include <string>

#include "core/TextHelpers.h"

using namespace tallimo::core;

namespace {

// S is the separator that CutWord and NextWord split on.
const std::string S = "\xA6";

TEST(TextHelpersTest, BeforeAfterBlank) {
  EXPECT_EQ(TextBefore("KEY=VALUE", "="), "KEY");
  EXPECT_EQ(TextAfter("KEY=VALUE=2", "="), "VALUE=2");
  // Without the separator, both sides come back empty.
  EXPECT_EQ(TextBefore("NOSEP", "="), "");
  EXPECT_EQ(TextAfter("NOSEP", "="), "");
  EXPECT_TRUE(IsBlank(" \t\r\n"));
  EXPECT_TRUE(IsBlank(""));
  EXPECT_FALSE(IsBlank(" x "));
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
  // Bytes above 0x7F such as E9 are left as they are.
  EXPECT_EQ(UpperCase("abc\xE9z"), "ABC\xE9Z");  // only a..z change
}

TEST(TextHelpersTest, CutWordAndNextWord) {
  std::string text = "GET" + S + "FILE.TXT";
  // CutWord returns the text before the first S and removes it and that S; without S it takes the
  // whole text.
  EXPECT_EQ(CutWord(text), "GET");
  EXPECT_EQ(text, "FILE.TXT");
  text = "GET";
  EXPECT_EQ(CutWord(text), "GET");
  EXPECT_EQ(text, "");
  text = " get " + S + S + "x";
  // NextWord trims and upper-cases its word, and removes only one S per call, so a second S gives
  // an empty word and leaves "x".
  EXPECT_EQ(NextWord(text), "GET");
  EXPECT_EQ(NextWord(text), "");
  EXPECT_EQ(text, "x");
}

TEST(TextHelpersTest, TrimsAndCaselessNames) {
  // Control bytes such as \x01 are trimmed as well as white space.
  EXPECT_EQ(Trim(" \t\r\nA B\x01 "), "A B");
  EXPECT_EQ(TrimLeftBlank("  A "), "A ");
  EXPECT_EQ(TrimRightBlank("  A \r\n"), "  A");
  EXPECT_EQ(TrimRightSpaces("A\t  "), "A\t");
  EXPECT_EQ(TrimBlank("\x01\x20"), "");
  EXPECT_TRUE(SameText("DbfAlias.cfg", "DBFALIAS.CFG"));
  EXPECT_TRUE(SameText("", ""));
  EXPECT_FALSE(SameText("ALIAS", "ALIASES"));
  EXPECT_FALSE(SameText("\xE9", "\xC9")) << "only a..z fold";
  EXPECT_FALSE(SameText("[", "{")) << "no folding outside the letters";
}

}  // namespace
