// The field splitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/AwkParser.h"

using namespace tallimo::net;

namespace {

// Holds a line and the fields it must split into, numbered from 1.
struct SplitCase {
  const char* line;
  std::vector<std::string> fields;
};

// A line with N separators has N+1 fields, so an empty line has one empty field, adjacent
// separators give an empty field between them, and spaces around a separator stay in the fields.
TEST(AwkParserTest, SplitsAtEverySeparator) {
  const SplitCase cases[] = {
      {"", {""}},
      {"\xA6" "ABC", {"", "ABC"}},
      {"ABC\xA6", {"ABC", ""}},
      {"A\xA6\xA6" "B", {"A", "", "B"}},
      {"A \xA6 B", {"A ", " B"}},
      {"\xA6", {"", ""}},
      {"SHOPPER\xA6READ", {"SHOPPER", "READ"}},
  };
  for (const SplitCase& c : cases) {
    TAwkParser p('\xA6', c.line);
    ASSERT_EQ(p.FieldCount(), static_cast<int>(c.fields.size())) << c.line;
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(p.Field(static_cast<int>(i) + 1), c.fields[i]) << c.line << " field " << i + 1;
    }
  }
}

// Field 0 is the whole line, and any number below 0 or above the count gives an empty string.
TEST(AwkParserTest, FieldsOutsideTheLineAreEmpty) {
  TAwkParser p('\xA6', "SHOPPER\xA6READ");
  EXPECT_EQ(p.Field(0), "SHOPPER\xA6READ");
  EXPECT_EQ(p.Field(3), "");
  EXPECT_EQ(p.Field(-1), "");
  TAwkParser empty('\xA6', "");
  EXPECT_EQ(empty.Field(0), "");
}

// The separator set once is kept across parses, while each Parse drops every field of the line
// before.
TEST(AwkParserTest, ReparseReplacesEverything) {
  TAwkParser p;
  p.SetSeparator('\xA6');
  p.Parse("A\xA6" "B\xA6" "C");
  p.Parse("X");
  EXPECT_EQ(p.FieldCount(), 1);
  EXPECT_EQ(p.Field(1), "X");
  EXPECT_EQ(p.Field(2), "");
}

TEST(AwkParserTest, ManyFieldsAreFoundAndCostLittle) {
  std::string line;
  for (int i = 1; i <= 1000; ++i) line += (i > 1 ? "\xA6" : "") + std::to_string(i);
  TAwkParser p('\xA6', line);
  ASSERT_EQ(p.FieldCount(), 1000);
  for (int i = 1; i <= 1000; ++i) ASSERT_EQ(p.Field(i), std::to_string(i));
  EXPECT_EQ(p.Field(1001), "");

  // Nothing but separators: the line itself, and a quarter of a byte per separator beyond it.
  const std::string bomb(1 << 20, '\xA6');
  // Splitting 2^20 separators gives 2^20+1 empty fields, and the memory bound adds 4096 bytes of
  // slack to the line and the per-separator share.
  p.Parse(bomb);
  EXPECT_EQ(p.FieldCount(), (1 << 20) + 1);
  EXPECT_EQ(p.Field(1 << 19), "");
  EXPECT_LE(p.MemoryHeld(), bomb.size() + bomb.size() / 4 + 4096);
  // Release gives the storage back and leaves the parser holding a single field, as if an empty
  // line were parsed.
  p.Release();
  EXPECT_LE(p.MemoryHeld(), 64u);
  EXPECT_EQ(p.FieldCount(), 1);
}

}  // namespace
