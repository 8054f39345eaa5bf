// The Windows-1252 table and the UTF-8 form of the program's text.
#include <gtest/gtest.h>

#include <string>

#include "core/Windows1252.h"

using namespace tallimo::core;

namespace {

// Bytes that Windows-1252 leaves undefined map to the C1 control of the same value, so every byte
// still round-trips; U+0080 itself has no byte and gives -1.
TEST(Windows1252Test, EveryByteHasOneUnicodeValueAndBack) {
  for (int b = 0; b < 256; ++b) {
    const char32_t u = Cp1252ToUnicode(static_cast<unsigned char>(b));
    EXPECT_EQ(UnicodeToCp1252(u), b) << b;
  }
  EXPECT_EQ(Cp1252ToUnicode(0x80), U'\u20AC');  // euro sign
  EXPECT_EQ(Cp1252ToUnicode(0x9F), U'\u0178');
  EXPECT_EQ(Cp1252ToUnicode(0x81), U'\u0081') << "undefined: the C1 control of the same value";
  EXPECT_EQ(UnicodeToCp1252(U'\u4E2D'), -1);
  EXPECT_EQ(UnicodeToCp1252(U'\u0080'), -1) << "0x80 is the euro sign, not U+0080";
}

TEST(Windows1252Test, AnsiToUtf8) {
  // Each byte becomes its code point in UTF-8: two bytes from A0, three for the euro sign; a NUL
  // byte is kept.
  EXPECT_EQ(AnsiToUtf8("A\xA6" "B"), "A\xC2\xA6" "B");
  EXPECT_EQ(AnsiToUtf8("\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(AnsiToUtf8("\xE9"), "\xC3\xA9");
  EXPECT_EQ(AnsiToUtf8(std::string("\0", 1)), std::string("\0", 1));
}

}  // namespace
