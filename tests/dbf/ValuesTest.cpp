// The engine's one set of value rules: the same date and number texts give the same value through
// a table field, CTOD(), {…} literals, VAL() and index search keys; two-digit years in the current
// century of the local clock; numbers that are not finite; the local clock that tests set.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpMemorySource.h"
#include "dbf/Values.h"
#include "support/TempDir.h"

namespace tallimo::dbf {
namespace {

// A table with one field of each value type, in a temporary folder.
class Values : public ::testing::Test {
 protected:
  void SetUp() override {
    TDbfBuilder b(dir_.File("V.DBF"));
    b.AddField({"D", 'D', 8, 0});
    b.AddField({"N", 'N', 12, 2});
    b.AddField({"L", 'L', 1, 0});
    b.Create();
    table_.Open(dir_.File("V.DBF"));
    table_.Blank();
  }

  // The date a DBF field stores for the text (kNoDate for none), or -1 when it refuses it.
  TJulianDay FieldDate(const std::string& text) {
    try {
      table_.PutString(1, text);
    } catch (const EDbfError&) {
      return -1;
    }
    return table_.GetDate(1);
  }
  // The value of an expression over a record holding nothing (CTOD, literals, VAL).
  static TExpValue Eval(const std::string& text) {
    TExpMemorySource src("T");
    src.AddField("X", 'C', 1);
    src.AppendBlank();
    TExpHandler h;
    h.Compile(text, &src);
    return h.Evaluate();
  }
  static double Day(const TExpValue& v) { return IsEmptyDate(v.number) ? 0 : v.number; }

  test::TTempDir dir_;
  TDbfTable table_;
};

TEST_F(Values, OneDateTextIsOneDateEverywhere) {
  const TScopedLocalTime clock({2031, 5, 6, 12, 0, 0, 0});
  struct Case {
    const char* text;
    int y, m, d;  // 0: no date
  } cases[] = {
      {"31/12/75", 2075, 12, 31},  // a two-digit year lies in the current century
      {"1/2/20", 2020, 2, 1},
      {"01/02/1920", 1920, 2, 1},
      {"15/06/2014", 2014, 6, 15},
      {"20140615", 2014, 6, 15},
      {" 5/6/7 ", 2007, 6, 5},
      {"29/02/2000", 2000, 2, 29},
      {"29/02/2100", 0, 0, 0},  // no 29 February in 2100
      {"31/02/2014", 0, 0, 0},
      {"20140231", 0, 0, 0},
      {"1/13/2014", 0, 0, 0},
      {"2014-06-15", 0, 0, 0},
      {"15.06.2014", 0, 0, 0},
      {"1/2/", 0, 0, 0},
      {"abc", 0, 0, 0},
  };
  for (const auto& c : cases) {
    const TJulianDay want = c.y ? JulianFromYmd(c.y, c.m, c.d) : kNoDate;
    TJulianDay parsed = kNoDate;
    EXPECT_EQ(ParseDateText(c.text, parsed), want != kNoDate) << c.text;
    EXPECT_EQ(parsed, want) << c.text;
    EXPECT_EQ(Day(Eval(std::string("CTOD('") + c.text + "')")), want) << c.text;
    EXPECT_EQ(Day(Eval(std::string("{") + c.text + "}")), want) << c.text;
    TExpKeyInfo dateKey{'D', 8, 0};
    EXPECT_EQ(SearchKey(dateKey, c.text), JulianToDtos(want)) << c.text;
    // The field stores the date, refuses a text that is none (eight digits that are no date
    // store no date, as "00000000" does).
    const bool eightDigits = std::string(c.text).find_first_not_of("0123456789") == std::string::npos;
    EXPECT_EQ(FieldDate(c.text), want != kNoDate || eightDigits ? want : -1) << c.text;
  }
  // The century follows the clock.
  const TScopedLocalTime later({2105, 1, 1, 0, 0, 0, 0});
  TJulianDay jd = kNoDate;
  ASSERT_TRUE(ParseDateText("31/12/75", jd));
  EXPECT_EQ(jd, JulianFromYmd(2175, 12, 31));
  EXPECT_EQ(FieldDate("31/12/75"), JulianFromYmd(2175, 12, 31));
  // An empty text is no date for the field, CTOD and a literal alike.
  EXPECT_FALSE(ParseDateText("  ", jd));
  EXPECT_EQ(FieldDate(""), kNoDate);
  EXPECT_EQ(Day(Eval("CTOD('')")), 0);
  EXPECT_EQ(Day(Eval("{}")), 0);
}

TEST_F(Values, OneNumberTextIsOneNumberEverywhere) {
  struct Case {
    const char* text;
    bool number;
    double value;
  } cases[] = {
      {"12.5", true, 12.5},   {" -3 ", true, -3},     {"+.5", true, 0.5},      {"5.", true, 5},
      {"1e3", true, 1000},    {"2.5E-1", true, 0.25}, {"1e-999", true, 0},     {"1e999", false, 0},
      {"inf", false, 0},      {"nan", false, 0},      {"0x10", false, 0},      {"1,5", false, 0},
      {"1.2.3", false, 0},    {"--1", false, 0},      {"e5", false, 0},        {"1e", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    double v = -1;
    EXPECT_EQ(ParseNumber(c.text, v), c.number) << c.text;
    if (c.number) {
      EXPECT_EQ(v, c.value) << c.text;
    }
    // VAL() reads the same value (0 for what is no number).
    EXPECT_EQ(Eval(std::string("VAL('") + c.text + "')").number, c.number ? c.value : 0) << c.text;
    // A field stores it or refuses it (an empty text stores 0).
    const bool stored = std::string(c.text).empty() || c.number;
    bool refused = false;
    try {
      table_.PutString(2, c.text);
    } catch (const EDbfError& e) {
      refused = true;
      EXPECT_STREQ(e.what(), "Invalid Number value for field N") << c.text;
    }
    EXPECT_EQ(refused, !stored) << c.text;
    if (stored) {
      EXPECT_EQ(table_.GetNumber(2), c.number ? c.value : 0) << c.text;
    }
    // Its bytes read back as the same number through the field and through an expression.
    TExpMemorySource src("T");
    src.AddField("N", 'N', 12, 2);
    src.AppendBlank();
    src.Set("N", c.text);
    TExpHandler h;
    h.Compile("N", &src);
    EXPECT_EQ(h.Evaluate().number, NumberOfFieldBytes(c.text)) << c.text;
  }
}

TEST_F(Values, DecimalsAreReadExactly) {
  struct Case {
    const char* text;
    TDecimalRead read;
    int64_t digits;
    int scale;
  } cases[] = {
      {"12.50", TDecimalRead::kOk, 125, 1},
      {"-0.0001", TDecimalRead::kOk, -1, 4},
      {"2e3", TDecimalRead::kOk, 2000, 0},
      {"1.5e-2", TDecimalRead::kOk, 15, 3},
      {"-0", TDecimalRead::kOk, 0, 0},
      {"999999999999999999", TDecimalRead::kOk, 999999999999999999, 0},
      {"-9223372036854775807", TDecimalRead::kOk, -9223372036854775807, 0},
      {"922337203685477.5807", TDecimalRead::kOk, 9223372036854775807, 4},
      {"0.000000000000000001", TDecimalRead::kOk, 1, 18},
      {"9223372036854775808", TDecimalRead::kOutOfRange, 0, 0},
      {"1e19", TDecimalRead::kOutOfRange, 0, 0},
      {"0.0000000000000000001", TDecimalRead::kOutOfRange, 0, 0},
      {"1e999", TDecimalRead::kOutOfRange, 0, 0},
      {"abc", TDecimalRead::kNotANumber, 0, 0},
      {"", TDecimalRead::kNotANumber, 0, 0},
  };
  for (const auto& c : cases) {
    TDecimal d{7, 7};
    EXPECT_EQ(ParseDecimal(c.text, d), c.read) << c.text;
    if (c.read == TDecimalRead::kOk) {
      EXPECT_EQ(d, (TDecimal{c.digits, c.scale})) << c.text;
    }
  }
}

TEST_F(Values, NumbersThatAreNotFiniteHaveNoText) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double v : {inf, -inf, nan}) {
    EXPECT_EQ(FormatNumber(v, 2), "");
    EXPECT_EQ(FormatNumberShortest(v), "");
  }
  // A field keeps what it held; STR shows asterisks; the text of the value is empty; a key is
  // the largest of its sign.
  table_.PutNumber(2, 1.5);
  table_.PutNumber(2, inf);
  EXPECT_EQ(table_.GetString(2), "1.50");
  table_.PutNumber(2, nan);
  EXPECT_EQ(table_.GetString(2), "1.50");
  EXPECT_EQ(Eval("STR(1/0, 5)").text, "*****");
  EXPECT_EQ(Eval("STR(-1/0, 5, 1)").text, "*****");
  EXPECT_EQ(Eval("PADL(1/0, 3)").text, "   ");
  EXPECT_EQ(ExpValueText(Eval("0/0")), "");
  EXPECT_EQ(NumberKey(inf, 4, 0), "9999");
  // Finite values: rounded half away from zero as written.
  EXPECT_EQ(FormatNumber(2.675, 2), "2.68");
  EXPECT_EQ(FormatNumber(-0.004, 2), "0.00");
  EXPECT_EQ(FormatNumber(1e20, 0), "100000000000000000000");
  EXPECT_EQ(Eval("STR(2.675, 6, 2)").text, "  2.68");
}

TEST_F(Values, LogicalsAndCase) {
  struct Case {
    const char* text;
    bool ok;
    bool value;
  } cases[] = {{"", true, false}, {"T", true, true}, {"yes", true, true}, {"j", true, true},
               {"F", true, false}, {"no", true, false}, {"2", true, true}, {"0", true, false},
               {"X", false, false}};
  for (const auto& c : cases) {
    bool v = !c.value;
    EXPECT_EQ(ParseLogicalText(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
      table_.PutString(3, c.text);
      EXPECT_EQ(table_.GetLogical(3), c.value) << c.text;
      EXPECT_EQ(LogicalOfFieldBytes(table_.GetRaw(3)), c.value) << c.text;
    }
  }
  EXPECT_EQ(AsciiUpper("straße é mix"), "STRAßE é MIX");
  EXPECT_TRUE(AsciiSameText("Field", "fIELD"));
  EXPECT_FALSE(AsciiSameText("\xE9", "\xC9"));
}

TEST_F(Values, TheLocalClockDatesHeadersAndDate) {
  const TScopedLocalTime clock({2024, 2, 29, 13, 14, 15, 16});
  EXPECT_EQ(JulianToday(), JulianFromYmd(2024, 2, 29));
  EXPECT_EQ(Eval("DATE()").number, JulianFromYmd(2024, 2, 29));
  table_.PutString(1, "01/01/2001");
  table_.Append();
  table_.Close();
  std::string header(32, '\0');
  FILE* f = std::fopen(dir_.File("V.DBF").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(header.data(), 1, header.size(), f), header.size());
  std::fclose(f);
  EXPECT_EQ(header[1], 24);
  EXPECT_EQ(header[2], 2);
  EXPECT_EQ(header[3], 29);
  const uint32_t stamp = static_cast<uint8_t>(header[16]) | static_cast<uint8_t>(header[17]) << 8 |
                         static_cast<uint8_t>(header[18]) << 16 |
                         static_cast<uint32_t>(static_cast<uint8_t>(header[19])) << 24;
  EXPECT_EQ(stamp, ((13u * 64 + 14) * 64 + 15) * 1024 + 16);
}

TEST_F(Values, JulianDaysAndTheirTexts) {
  EXPECT_EQ(JulianFromYmd(1980, 1, 1), 2444240);
  EXPECT_EQ(JulianFromYmd(1899, 12, 30), kJulianOfDaySerialZero);
  EXPECT_EQ(JulianToText(JulianFromYmd(9999, 12, 31)), "31/12/9999");
  EXPECT_EQ(JulianToText(JulianFromYmd(9999, 12, 31) + 1), "");  // beyond the calendar
  EXPECT_EQ(JulianToDtos(JulianFromYmd(1, 1, 1)), "00010101");
  EXPECT_EQ(JulianToDtos(kExpEmptyDate), "        ");
  EXPECT_EQ(JulianFromDtos("20000229"), JulianFromYmd(2000, 2, 29));
  EXPECT_EQ(JulianFromDtos("00000000"), kNoDate);
  EXPECT_EQ(JulianFromDtos("2000022 "), kNoDate);
  for (TJulianDay jd = JulianFromYmd(1899, 1, 1); jd < JulianFromYmd(2101, 1, 1); jd += 13) {
    int y, m, d;
    ASSERT_TRUE(YmdFromJulian(jd, y, m, d));
    EXPECT_EQ(JulianFromYmd(y, m, d), jd);
    TJulianDay back = kNoDate;
    EXPECT_TRUE(ParseDateText(JulianToText(jd), back));
    EXPECT_EQ(back, jd);
  }
}

}  // namespace
}  // namespace tallimo::dbf
