// Money values: exact reading from text, rounding to four decimals, formatting and arithmetic.
#include <gtest/gtest.h>

#include <limits>

#include "shopper/Money.h"

using tallimo::shopper::EConvertError;
using tallimo::shopper::ParseInteger;
using tallimo::shopper::TMoney;

namespace {

// Units are ten-thousandths held in an int64. Parse reads the digits exactly and rounds anything
// past the fourth decimal half to even: 0.33335 is 3333.5 units and becomes 3334, and 0.33345 is
// 3334.5 and also becomes 3334. 0.333451 is above the half and gives 3335. -0.00015 is -1.5 units
// and gives -2.
TEST(Money, ParsesDecimalTextExactly) {
  struct Case {
    const char* text;
    std::int64_t units;
  } cases[] = {
      {"0", 0},           {"12.5", 125000},      {" -25 ", -250000},  {"+3.", 30000},
      {".5", 5000},       {"0.1", 1000},         {"2.33333", 23333},  {"0.33335", 3334},  // tie: even
      {"0.33345", 3334},  {"0.333451", 3335},    {"-0.00005", 0},     {"-0.00015", -2},
      {"922337203685477.5807", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(TMoney::Parse(c.text).Units(), c.units) << c.text;
}

// Thousands commas, exponents, hex, inner spaces, a lone sign or point, and one unit past the
// int64 maximum are all refused with EConvertError.
TEST(Money, RefusesWhatIsNotANumber) {
  for (const char* bad : {"", " ", "abc", "1,5", "1.2.3", "1e3", "-", ".", "12a", "0x10", "1 2",
                          "922337203685477.5808"}) {
    EXPECT_THROW(TMoney::Parse(bad), EConvertError) << bad;
  }
  try {
    TMoney::Parse("ABC");
    FAIL();
  } catch (const EConvertError& e) {
    // The message quotes the text exactly as it was passed to Parse.
    EXPECT_STREQ(e.what(), "'ABC' is not a valid floating point value");
  }
}

// Format rounds half away from zero, unlike Parse: 0.125 gives 0.13 and -0.125 gives -0.13. A
// result that rounds to zero, such as -0.001, prints without a sign. Text always prints four
// decimals.
TEST(Money, FormatsWithRoundingHalfAwayFromZero) {
  EXPECT_EQ(TMoney::Parse("35").Format(2), "35.00");
  EXPECT_EQ(TMoney::Parse("3.3333").Format(2), "3.33");
  EXPECT_EQ(TMoney::Parse("0.125").Format(2), "0.13");
  EXPECT_EQ(TMoney::Parse("-0.125").Format(2), "-0.13");
  EXPECT_EQ(TMoney::Parse("-0.001").Format(2), "0.00");
  EXPECT_EQ(TMoney::Parse("-25").Text(), "-25.0000");
  EXPECT_EQ(TMoney::FromUnits(std::numeric_limits<std::int64_t>::min() + 1).Text(), "-922337203685477.5807");
}

TEST(Money, ArithmeticIsExactAndOverflowIsAnError) {
  EXPECT_EQ((TMoney::Parse("0.1") + TMoney::Parse("0.2")).Units(), 3000);
  EXPECT_EQ((TMoney::Parse("2") - TMoney::Parse("5") * 3).Text(), "-13.0000");
  EXPECT_EQ(TMoney::Parse("107.9").Whole(), 107);
  EXPECT_EQ(TMoney::Parse("-1.5").Whole(), -1);
  EXPECT_EQ(TMoney::Parse("10").DividedBy(TMoney::Parse("3")).Units(), 33333);
  EXPECT_EQ(TMoney::Parse("0.0001").DividedBy(TMoney::Parse("2")).Units(), 0);   // tie: even
  EXPECT_EQ(TMoney::Parse("0.0003").DividedBy(TMoney::Parse("2")).Units(), 2);   // tie: even
  EXPECT_EQ(TMoney::Parse("-10").DividedBy(TMoney::Parse("4")).Text(), "-2.5000");
  EXPECT_THROW(TMoney::Parse("1").DividedBy(TMoney()), EConvertError);
  const TMoney big = TMoney::FromUnits(std::numeric_limits<std::int64_t>::max());
  EXPECT_THROW(big + TMoney::FromUnits(1), EConvertError);
  EXPECT_THROW(big * 2, EConvertError);
  // 2^62 whole units times 10000 does not fit in an int64, so the conversion throws.
  EXPECT_THROW(TMoney::FromWhole(std::int64_t{1} << 62), EConvertError);
  EXPECT_EQ(TMoney::FromDouble(-2.25).Units(), -22500);
  EXPECT_THROW(TMoney::FromDouble(1e300), EConvertError);
}

// ParseInteger accepts the signed 32-bit range with an optional sign and surrounding spaces.
// 2147483648 is one past the maximum and is refused.
TEST(Money, IntegersAsTheTillsSendThem) {
  EXPECT_EQ(ParseInteger("3"), 3);
  EXPECT_EQ(ParseInteger(" -1 "), -1);
  EXPECT_EQ(ParseInteger("+0"), 0);
  EXPECT_EQ(ParseInteger("2147483647"), 2147483647);
  EXPECT_EQ(ParseInteger("-2147483648"), -2147483648LL);
  for (const char* bad : {"", "X", "1.5", "2147483648", "99999999999999999999", "--1", "1 1"})
    EXPECT_THROW(ParseInteger(bad), EConvertError) << bad;
  try {
    ParseInteger("X");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'X' is not a valid integer value");
  }
}

}  // namespace
