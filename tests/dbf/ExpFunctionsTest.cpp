// The built-in functions: one table of cases per function — normal values, boundaries, an argument
// of the wrong kind and a missing argument — evaluated against the small TEST record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/ExpFixture.h"
#include "dbf/ExpFunctions.h"
#include "dbf/ExpHandler.h"
#include "dbf/Values.h"

namespace dbf = tallimo::dbf;
using dbf::TExpKind;
using namespace tallimo::test;  // the expression fixture and its case table

namespace {

// Argument errors name the position and the function, and a missing argument gets the same message
// as one of the wrong kind. MOD truncates both arguments first: MOD(7.9,3.2) is MOD(7,3) = 1, and
// MOD(1,0.5) fails because 0.5 becomes 0; the result's sign follows the first argument. INT drops
// the fraction toward zero, ROUND takes halves away from zero and counts negative places left of
// the point, and a text place count acts as 0.
TEST(ExprFunctions, Numeric) {
  // FV sums payments growing at the rate: FV(100,0.1,2) = 110 + 100 = 210; paid at the start
  // (fifth argument 1) it is 121 + 110 = 231; a fourth argument of 1000 adds 1000 * 1.21 = 1210,
  // giving 1420. PV discounts instead: 121/1.1 + 121/1.21 = 110 + 100 = 210. At rate 0 both are
  // payment times periods.
  RunCases({
      {"ABS(-3.5)", N, "3.5"},
      {"ABS(0)", N, "0"},
      {"ABS('x')", kErr, "Number needed for Argument 1 of ABS"},
      {"ABS()", kErr, "Number needed for Argument 1 of ABS"},
      {"ACOS(1)", N, "0"},
      {"ACOS(-1) = PI", B, "T"},
      {"ACOS(1.5)", kErr, "Argument for ACOS must be -1 to +1"},
      {"ASIN(0)", N, "0"},
      {"ASIN(-2)", kErr, "Argument for ASIN must be -1 to +1"},
      {"ATAN(0)", N, "0"},
      {"ATN2(1,1) = PI/4", B, "T"},
      {"ATN2(1,-1) = 3*PI/4", B, "T"},
      {"ATN2(1)", kErr, "Number needed for Argument 2 of ATN2"},
      {"CEILING(1.2)", N, "2"},
      {"CEILING(-1.2)", N, "-1"},
      {"CEILING(2)", N, "2"},
      {"FLOOR(-1.2)", N, "-2"},
      {"FLOOR('1')", kErr, "Number needed for Argument 1 of FLOOR"},
      {"COS(0)", N, "1"},
      {"SIN(0)", N, "0"},
      {"TAN(0)", N, "0"},
      {"DTOR(180) = PI", B, "T"},
      {"RTOD(PI)", N, "180"},
      {"INT(-3.7)", N, "-3"},
      {"INT(3.7)", N, "3"},
      {"LOG(1)", N, "0"},
      {"LOG(0)", kErr, "Argument for LOG must be > 0"},
      {"LOG(-1)", kErr, "Argument for LOG must be > 0"},
      {"LOG10(1000)", N, "3"},
      {"LOG10(0)", kErr, "Argument for LOG10 must be > 0"},
      {"MOD(7,3)", N, "1"},
      {"MOD(-7,3)", N, "-1"},
      {"MOD(7.9,3.2)", N, "1"},
      {"MOD(1,0)", kErr, "Argument for MOD must be <> 0"},
      {"MOD(1,0.5)", kErr, "Argument for MOD must be <> 0"},
      {"MOD(7)", kErr, "Number needed for Argument 2 of MOD"},
      {"PI()", N, "3.141592653589793"},
      {"PI", N, "3.141592653589793"},
      {"ROUND(2.675,2)", N, "2.68"},
      {"ROUND(-2.5)", N, "-3"},
      {"ROUND(2.5,0)", N, "3"},
      {"ROUND(1234.5,-2)", N, "1200"},
      {"ROUND(1.26,'x')", N, "1"},
      {"ROUND(1.25,1)", N, "1.3"},
      {"ROUND('x')", kErr, "Number needed for Argument 1 of Round"},
      {"FV(100,0,10)", N, "1000"},
      {"ROUND(FV(100,0.1,2),6)", N, "210"},
      {"ROUND(FV(100,0.1,2,0,1),6)", N, "231"},
      {"ROUND(FV(100,0.1,2,1000),6)", N, "1420"},
      {"FV(1,1,1,0,2)", kErr, "Argument for FV PaymentTime must be 0 or 1"},
      {"FV(1,1)", kErr, "Number needed for Argument 3 of FV"},
      {"PV(100,0,10)", N, "1000"},
      {"ROUND(PV(121,0.1,2),6)", N, "210"},
      {"PV(1,1,1,0,-1)", kErr, "Argument for PV PaymentTime must be 0 or 1"},
  });
}

// AT gives a 1-based position, with a third argument of 2 finding the second occurrence, and 0 for
// no match or an empty search text. UPPER, LOWER, PROPER and ATC change only ASCII letters, so OEM
// letters of either case never match each other. SOUNDEX keeps the first byte as it is and pads
// with zeros to four characters; empty text gives 0000. VAL of text that is not a number is 0.
TEST(ExprFunctions, TextSearchAndCase) {
  // STRTRAN's fourth argument is the first occurrence to replace and the fifth how many: in
  // aXbXcX, start 2 replaces the second and third X, start 1 with count 1 only the first. Without
  // a replacement the matches are removed, and an empty search text changes nothing.
  RunCases({
      {"ALLTRIM('  ab  ')", T, "ab"},
      {"ALLTRIM(CHR(9)+'x'+CHR(10))", T, "x"},
      {"ALLTRIM(1)", kErr, "Text needed for Argument 1 of ALLTRIM"},
      {"ALLTRIM()", kErr, "Text needed for Argument 1 of ALLTRIM"},
      {"LTRIM('  a ')", T, "a "},
      {"TRIM(NAME)", T, "Smith"},
      {"RTRIM('a  ')", T, "a"},
      {"TRIM(SALEDATE)", kErr, "Text needed for Argument 1 of TRIM"},
      {"ASC('A')", N, "65"},
      {"ASC('')", N, "0"},
      {"ASC(CHR(200))", N, "200"},
      {"ASC(1)", kErr, "Text needed for Argument 1 of ASC"},
      {"AT('b','abcb')", N, "2"},
      {"AT('b','abcb',2)", N, "4"},
      {"AT('b','abcb',5)", N, "4"},
      {"AT('z','abc')", N, "0"},
      {"AT('','abc')", N, "0"},
      {"AT(1,'a')", kErr, "Text needed for Argument 1 of AT"},
      {"AT('a')", kErr, "Text needed for Argument 2 of AT"},
      {"ATC('B','abcb',2)", N, "4"},
      {"ATC('x','abc')", N, "0"},
      {"CHR(65)", T, "A"},
      {"CHR(0) = CHR(0)", B, "T"},
      {"CHR(300)", kErr, "A Byte value is required but invalid"},
      {"CHR(-1)", kErr, "A Byte value is required but invalid"},
      {"CHR('a')", kErr, "Number needed for Argument 1 of CHR"},
      {"LEN(NAME)", N, "10"},
      {"LEN('')", N, "0"},
      {"LEN(1)", kErr, "Text needed for Argument 1 of LEN"},
      {"UPPER(ACCOUNTNUM)", T, "AB12      "},
      // Only a-z / A-Z change: the bytes of a record's code page stay as they are (OEM 437 here:
      // 0x81 u-umlaut, 0x9A U-umlaut, 0xE1 sharp s, 0x9C pound, 0x8A e-grave).
      {"UPPER('m'+CHR(129)+'ller') = 'M'+CHR(129)+'LLER'", B, "T"},
      {"UPPER('M'+CHR(154)+'LLER') = 'M'+CHR(154)+'LLER'", B, "T"},
      {"UPPER('stra'+CHR(225)+'e') = 'STRA'+CHR(225)+'E'", B, "T"},
      {"UPPER(CHR(156)+'10') = CHR(156)+'10'", B, "T"},
      {"UPPER('ab'+CHR(233)) = 'AB'+CHR(233)", B, "T"},
      {"LOWER('CR'+CHR(138)+'ME') = 'cr'+CHR(138)+'me'", B, "T"},
      {"LOWER('AB'+CHR(201)+CHR(154)) = 'ab'+CHR(201)+CHR(154)", B, "T"},
      {"ATC(CHR(138), 'x'+CHR(154))", N, "0"},
      {"PROPER(CHR(154)+'NAL '+CHR(129)+'ber')", T, "\x9A" "nal \x81" "ber"},
      {"SOUNDEX(CHR(129)+'bel')", T, "\x81" "140"},
      {"UPPER(1)", kErr, "Text needed for Argument 1 of UPPER"},
      {"PROPER(\"hello WORLD-wide o'neil\")", T, "Hello World-Wide O'neil"},
      {"PROPER('')", T, ""},
      {"SOUNDEX('PFISTER')", T, "P123"},
      {"SOUNDEX('Robert')", T, "R163"},
      {"SOUNDEX('')", T, "0000"},
      {"SOUNDEX('a')", T, "A000"},
      {"SOUNDEX(1)", kErr, "Text needed for Argument 1 of SOUNDEX"},
      {"VAL('12.5')", N, "12.5"},
      {"VAL(' -3 ')", N, "-3"},
      {"VAL('abc')", N, "0"},
      {"VAL('')", N, "0"},
      {"VAL(3)", kErr, "Text needed for Argument 1 of VAL"},
      {"STRTRAN('aXbXc','X','-')", T, "a-b-c"},
      {"STRTRAN('aXbXc','X')", T, "abc"},
      {"STRTRAN('aXbXcX','X','-',2)", T, "aXb-c-"},
      {"STRTRAN('aXbXcX','X','-',1,1)", T, "a-bXcX"},
      {"STRTRAN('','X','-')", T, ""},
      {"STRTRAN('abc','','-')", T, "abc"},
      {"STRTRAN('abc')", kErr, "Text needed for Argument 2 of STRTRAN"},
  });
}

// LEFT pads with spaces up to the count and truncates a fractional count, so 0.01 gives nothing;
// counts above 65535 are refused. RIGHT with 0 or a count past the length returns the whole text.
// SUBSTR counts from 1, and a start of 0 or past the end gives empty text. PADC puts the odd space
// on the right, PADR never shortens, the fill must be one character, and numbers and logicals are
// padded as their text.
TEST(ExprFunctions, TextCutAndPad) {
  // STR defaults to width 10 and rounds to its decimals; when the number or its decimals do not
  // fit the width it returns that many asterisks, as STR(1,3,5) does. STRZERO is STR with leading
  // zeros.
  RunCases({
      {"LEFT('AB',4)", T, "AB  "},
      {"LEFT('ABC',2)", T, "AB"},
      {"LEFT('ABC',0.01)", T, ""},
      {"LEFT('ABC',-3)", T, ""},
      {"LEFT('ABC')", kErr, "Number needed for Argument 2 of LEFT"},
      {"LEFT(1,1)", kErr, "Text needed for Argument 1 of LEFT"},
      {"LEFT('a',70000)", kErr, "Argument for LEFT must be 0 to 65535"},
      {"RIGHT('ABC',2)", T, "BC"},
      {"RIGHT('ABC',0)", T, "ABC"},
      {"RIGHT('ABC',5)", T, "ABC"},
      {"RIGHT('ABC')", kErr, "Number needed for Argument 2 of RIGHT"},
      {"SUBSTR('ABC',2)", T, "BC"},
      {"SUBSTR('ABC',2,1)", T, "B"},
      {"SUBSTR('ABC',2,10)", T, "BC"},
      {"SUBSTR('ABC',4)", T, ""},
      {"SUBSTR('ABC',0)", T, ""},
      {"SUBSTR('ABC')", kErr, "Number needed for Argument 2 of SUBSTR"},
      {"SUBSTR('ABC',1,'x')", kErr, "Number needed for Argument 3 of SUBSTR"},
      {"SPACE(3)", T, "   "},
      {"SPACE(0)", T, ""},
      {"SPACE(70000)", kErr, "Argument for SPACE must be 0 to 65535"},
      {"SPACE('3')", kErr, "Number needed for Argument 1 of SPACE"},
      {"PADC('ab',6)", T, "  ab  "},
      {"PADC('ab',5)", T, " ab  "},
      {"PADL('ab',4,'*')", T, "**ab"},
      {"PADR('ab',4)", T, "ab  "},
      {"PADR('abcdef',4)", T, "abcdef"},
      {"PADL(42,5)", T, "   42"},
      {"PADR(.T.,3,'.')", T, "T.."},
      {"PADL('a',3,'xy')", kErr, "A Char value is required but invalid"},
      {"PADL()", kErr, "Value needed for Argument 1 of Pad"},
      {"PADL('a')", kErr, "Number needed for Argument 2 of PADL"},
      {"STR(3.14159,6,2)", T, "  3.14"},
      {"STR(123456,3)", T, "***"},
      {"STR(42)", T, "        42"},
      {"STR(-1.5,6,1)", T, "  -1.5"},
      {"STR(2.5,3)", T, "  3"},
      {"STR(1,3,5)", T, "***"},
      {"STR('x')", kErr, "Number needed for Argument 1 of STR"},
      {"STR()", kErr, "Number needed for Argument 1 of STR"},
      {"STRZERO(42,5)", T, "00042"},
      {"STRZERO(3.5,6,2)", T, "003.50"},
      {"STRZERO('x')", kErr, "Number needed for Argument 1 of STRZERO"},
  });
}

// CTOD reads DD/MM/YYYY with one- or two-digit day and month, or YYYYMMDD; an impossible date
// gives a blank date, shown as empty text. DOW counts Sunday as 1, so 15/06/2014, a Sunday, is 1
// and 21/06/2014 is 7; a blank date gives 0. A blank date prints as 10 spaces from DTOC and 8 from
// DTOS, and a second DTOC argument of 1 gives YYYYMMDD.
TEST(ExprFunctions, Dates) {
  RunCases({
      {"CTOD('15/06/2014')", D, "15/06/2014"},
      {"CTOD('20140615')", D, "15/06/2014"},
      {"CTOD('1/2/2014')", D, "01/02/2014"},
      {"CTOD('')", D, ""},
      {"CTOD('31/02/2014')", D, ""},
      {"CTOD(1)", kErr, "Text needed for Argument 1 of CTOD"},
      {"EMPTY(DATE())", B, "F"},
      {"DATE() > CTOD('01/01/2020')", B, "T"},
      {"DOW(SALEDATE)", N, "1"},
      {"DOW(CTOD('21/06/2014'))", N, "7"},
      {"DOW(CTOD(''))", N, "0"},
      {"DOW('x')", kErr, "Date needed for Argument 1 of DOW"},
      {"DTOC(SALEDATE)", T, "15/06/2014"},
      {"DTOC(SALEDATE,1)", T, "20140615"},
      {"DTOC(NODATE)", T, "          "},
      {"DTOC()", kErr, "Date needed for Argument 1 of DTOC"},
      {"DTOS(SALEDATE)", T, "20140615"},
      {"DTOS(CTOD(''))", T, "        "},
      {"DTOS(NODATE)", T, "        "},
      {"DTOS({29/02/2000})", T, "20000229"},
      {"DTOS('x')", kErr, "Date needed for Argument 1 of DTOS"},
      {"DTOS()", kErr, "Date needed for Argument 1 of DTOS"},
  });
}

// BETWEEN includes both ends and needs bounds of the first argument's kind. DESCEND negates
// numbers and inverts logicals; with no argument it, like EMPTY and INLIST, yields F. IIF's result
// takes the kind of the branch chosen, and the other branch, even 1+'x', raises no error. MAX and
// MIN need at least one argument, all of one kind.
TEST(ExprFunctions, AnyKind) {
  RunCases({
      {"BETWEEN(5,1,10)", B, "T"},
      {"BETWEEN(10,1,10)", B, "T"},
      {"BETWEEN(11,1,10)", B, "F"},
      {"BETWEEN('b','a','c')", B, "T"},
      {"BETWEEN(SALEDATE,CTOD('01/01/2014'),CTOD('31/12/2014'))", B, "T"},
      {"BETWEEN(5,'a',10)", kErr, "Number needed for Argument 2 of BETWEEN"},
      {"BETWEEN('a','a')", kErr, "Text needed for Argument 3 of BETWEEN"},
      {"DESCEND(5)", N, "-5"},
      {"DESCEND(0)", N, "0"},
      {"DESCEND(.T.)", B, "F"},
      {"DESCEND(DESCEND(SALEDATE)) = SALEDATE", B, "T"},
      {"DESCEND(NODATE)", D, ""},
      {"DESCEND()", B, "F"},
      {"EMPTY('   ')", B, "T"},
      {"EMPTY('')", B, "T"},
      {"EMPTY(NAME)", B, "F"},
      {"EMPTY(0)", B, "T"},
      {"EMPTY(QTY)", B, "F"},
      {"EMPTY(NODATE)", B, "T"},
      {"EMPTY(SALEDATE)", B, "F"},
      {"EMPTY(.F.)", B, "T"},
      {"EMPTY(PAID)", B, "F"},
      {"EMPTY()", B, "F"},
      {"IIF(.T.,'a',1)", T, "a"},
      {"IIF(.F.,'a',1)", N, "1"},
      {"IIF(.T.,'a',1+'x')", T, "a"},
      {"IIF(1,2,3)", kErr, "Boolean needed for Argument 1 of IIF"},
      {"IIF()", kErr, "Boolean needed for Argument 1 of IIF"},
      {"INLIST(NAME,'Jones','Smith')", B, "T"},
      {"INLIST(3,1,2)", B, "F"},
      {"INLIST(2,1,2)", B, "T"},
      {"INLIST(2,1,,2)", B, "F"},
      {"INLIST()", B, "F"},
      {"MAX(1,5,3)", N, "5"},
      {"MAX('a','c','b')", T, "c"},
      {"MAX(SALEDATE,CTOD('01/01/2000'))", D, "15/06/2014"},
      {"MAX()", kErr, "A value is required for Max()"},
      {"MAX(1,'a')", kErr, "All arguments for Max() must be of the same type"},
      {"MIN(3,1,2)", N, "1"},
      {"MIN(7)", N, "7"},
      {"MIN()", kErr, "A value is required for Min()"},
      {"MIN('a',.T.)", kErr, "All arguments for Min() must be of the same type"},
  });
}

// TYPE answers with the field's type letter, or U for no such field. FIELDNO counts from 1
// regardless of case, AMOUNT being the third field. A memo field evaluates to its text, so
// LEN(NOTES) is 9, the length of memo text, not of the 10-byte pointer.
TEST(ExprFunctions, TableFunctions) {
  RunCases({
      {"RECNO()", N, "1"},
      {"DELETED()", B, "F"},
      {"BOF()", B, "F"},
      {"EOF()", B, "F"},
      {"TYPE('name')", T, "C"},
      {"TYPE('SALEDATE')", T, "D"},
      {"TYPE('nope')", T, "U"},
      {"TYPE(1)", kErr, "Text needed for Argument 1 of TYPE"},
      {"FIELDNO('amount')", N, "3"},
      {"FIELDNO('x')", N, "0"},
      {"FIELDNO()", kErr, "Text needed for Argument 1 of FIELDNO"},
      {"LEN(NOTES)", N, "9"},
      {"NOTES", T, "memo text"},
  });
}

// Record 1 is marked deleted and a blank record 2 is added. The expression is compiled once and
// reads RECNO, DELETED and EOF at each Evaluate; going to 3, one past the last record, gives EOF
// true with RECNO 3.
TEST(ExprFunctions, TableFunctionsFollowTheRecord) {
  TExprFixture fx;
  fx.Source().SetDeleted(true);
  fx.Source().AppendBlank();
  dbf::TExpHandler& h = fx.Handler();
  h.Compile("STR(RECNO(),3)+IIF(DELETED(),'*',' ')+IIF(EOF(),'E','-')", &fx.Source());
  fx.Source().Go(1);
  EXPECT_EQ(h.Evaluate().text, "  1*-");
  fx.Source().Go(2);
  EXPECT_EQ(h.Evaluate().text, "  2 -");
  fx.Source().Go(3);
  EXPECT_EQ(h.Evaluate().text, "  3 E");
}

// Without a table the table functions are not known at all, so the error is the missing-function
// one; functions that need no table still compile and run.
TEST(ExprFunctions, TableFunctionsNeedATable) {
  dbf::TExpHandler h;
  try {
    h.Compile("RECNO()", nullptr);
    FAIL() << "compiled without a table";
  } catch (const dbf::EDbfExpression& e) {
    EXPECT_STREQ(e.what(), "There is no function for RECNO");
  }
  h.Compile("UPPER('a')", nullptr);
  EXPECT_EQ(h.Evaluate().text, "A");
}

// Each byte b becomes (256 - b) mod 256: A, 65, gives 191 = 0xBF, B gives 0xBE, 0 stays 0, 1 gives
// 0xFF and 255 gives 0x01.
TEST(ExprFunctions, DescendOfTextComplementsEveryByte) {
  TExprFixture fx;
  tallimo::test::TResult r = fx.Run("DESCEND('AB')");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.text, std::string("\xBF\xBE"));
  r = fx.Run("DESCEND(CHR(0)+CHR(1)+CHR(255))");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.text, std::string("\x00\xFF\x01", 3));
}

// The result stays a Date and equals 5231808 minus the Julian day of the date, so later dates give
// smaller values.
TEST(ExprFunctions, DescendOfDateCountsBackFromTheFixedDay) {
  TExprFixture fx;
  tallimo::test::TResult r = fx.Run("DESCEND(SALEDATE)");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.kind, TExpKind::Date);
  EXPECT_EQ(r.value.number, 5231808.0 - dbf::JulianFromYmd(2014, 6, 15));
}

}  // namespace
