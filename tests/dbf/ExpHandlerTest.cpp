// The expression language: literals, names, operators with their precedence and binding, the NOT
// grouping rule, the text written back, every compile and evaluation message, hostile text, filter
// settings (case, partial compare, wildcards) and index keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/ExpFixture.h"
#include "dbf/ExpFunctions.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpMemorySource.h"
#include "dbf/Values.h"

namespace dbf = tallimo::dbf;
using dbf::TExpKind;
using namespace tallimo::test;  // the expression fixture and its case table

namespace {

// ExpKindName turns kind numbers 0 through 10 into these names, in this order. A number just past
// either end, 11 or -1, gives "Invalid Value" instead of failing.
TEST(ExprCompiler, KindNames) {
  const char* names[] = {"Unknown", "Empty", "Any", "Text", "Number", "Integer",
                         "Date", "DateTime", "Boolean", "Memo", "Pointer"};
  for (int k = 0; k <= 10; ++k) EXPECT_STREQ(dbf::ExpKindName(k), names[k]);
  EXPECT_STREQ(dbf::ExpKindName(11), "Invalid Value");
  EXPECT_STREQ(dbf::ExpKindName(-1), "Invalid Value");
}

// Each RunCases row holds the text, the expected kind (kErr for a failure) and the value as text
// or the error message. The three quote styles let a literal hold the other two. "{}" is an empty
// date shown as "". "1.2.3" reads as 0 instead of failing, and surrounding blanks are ignored.
TEST(ExprCompiler, Literals) {
  RunCases({
      {"'abc'", T, "abc"},
      {"\"a'b\"", T, "a'b"},
      {"[a\"b']", T, "a\"b'"},
      {"''", T, ""},
      {"{20140615}", D, "15/06/2014"},
      {"{15/06/2014}", D, "15/06/2014"},
      {"{}", D, ""},
      {".t.", B, "T"},
      {".F.", B, "F"},
      {"-5", N, "-5"},
      {"+5", N, "5"},
      {"1.25", N, "1.25"},
      {"1.2.3", N, "0"},
      {"TRUE", B, "T"},
      {"false", B, "F"},
      {"  42  ", N, "42"},
  });
}

// Names match in any case, with or without the table name before "." or "->". A field name counts
// only its first 10 characters, so ACCOUNTNUMBER finds ACCOUNTNUM. Text fields keep their padding.
// An unknown name, or a qualifier naming another table, gives the "no function" message.
TEST(ExprCompiler, FieldsAndNames) {
  RunCases({
      {"NAME", T, "Smith     "},
      {"name", T, "Smith     "},
      {"TEST.NAME", T, "Smith     "},
      {"TEST->NAME", T, "Smith     "},
      {"test->accountnum", T, "ab12      "},
      {"ACCOUNTNUMBER", T, "ab12      "},  // only the first 10 characters count
      {"OTHER->NAME", kErr, "There is no function for OTHER->NAME"},
      {"AMOUNT", N, "-12.5"},
      {"QTY", N, "7"},
      {"SALEDATE", D, "15/06/2014"},
      {"NODATE", D, ""},
      {"PAID", B, "T"},
      {"NOSUCH", kErr, "There is no function for NOSUCH"},
      {"NOSUCH(1)", kErr, "There is no function for NOSUCH"},
  });
}

// The 10-character cut applies to the field part only: the whole qualified text is longer and
// still resolves, in both spellings. The field is 4 wide, so "x1" reads back padded.
TEST(ExprCompiler, QualifiedNameLongerThanTenCharactersIsFound) {
  dbf::TExpMemorySource src("TRACKLOG");
  src.AddField("ACCOUNTNUM", 'C', 4);
  src.AppendBlank();
  src.Set("ACCOUNTNUM", "x1");
  dbf::TExpHandler h;
  h.Compile("TRACKLOG->ACCOUNTNUM", &src);
  EXPECT_EQ(h.Evaluate().text, "x1  ");
  h.Compile("tracklog.accountnum", &src);
  EXPECT_EQ(h.Evaluate().text, "x1  ");
}

// Worked order: "2 + 3 * 4 ^ 2" is 2 + 3 * 16 = 50. Operators of one level bind left to right, the
// power too, so "2 ^ 3 ^ 2" is (2^3)^2 = 64. NOT binds looser than "=". A NOT at the start takes
// only its operand, so "!.T. .OR. .T." is F OR T = T.
TEST(ExprCompiler, PrecedenceAndLeftToRight) {
  RunCases({
      {"2 + 3 * 4 ^ 2", N, "50"},
      {"10 - 4 - 3", N, "3"},
      {"2 ^ 3 ^ 2", N, "64"},
      {"2 ** 3", N, "8"},
      {"24 / 4 / 2", N, "3"},
      {"(2 + 3) * 4", N, "20"},
      {"2^0.5 > 1.414 .AND. 2^0.5 < 1.415", B, "T"},
      {"2^-1", N, "0.5"},
      {"2^0", N, "1"},
      {"1 / 4", N, "0.25"},
      {"1 + 2 = 3", B, "T"},
      {"1 < 2 .AND. 3 > 2 .OR. .F.", B, "T"},
      {"NOT 1 = 2", B, "T"},
      {"!.T. .OR. .T.", B, "T"},
  });
}

// The NOT rule: a NOT after other tokens takes the rest of the expression as one group.
TEST(ExprCompiler, NotGroupsTheRestOfTheExpression) {
  dbf::TExpMemorySource src("T");
  src.AddField("A", 'L', 1);
  src.AddField("B", 'L', 1);
  src.AddField("C", 'L', 1);
  src.AppendBlank();
  dbf::TExpHandler plain, grouped, naive, lower, explicitGroups;
  // "plain" must match "grouped", because the NOT after .AND. takes ".NOT. B .OR. C" as one group.
  // "naive" ignores that rule. "lower" against "explicitGroups" shows that without NOT, .AND. and
  // .OR. go left to right, in lower case too.
  plain.Compile("A .AND. .NOT. B .OR. C", &src);
  grouped.Compile("A .AND. ((.NOT. B) .OR. C)", &src);
  naive.Compile("(A .AND. .NOT. B) .OR. C", &src);
  lower.Compile("a .and. b .or. c", &src);
  explicitGroups.Compile("(A .AND. B) .OR. C", &src);
  bool differs = false;
  // Bit 0 sets A, bit 1 sets B and bit 2 sets C, so all eight combinations are tried.
  for (int bits = 0; bits < 8; ++bits) {
    src.Set("A", bits & 1 ? "T" : "F");
    src.Set("B", bits & 2 ? "T" : "F");
    src.Set("C", bits & 4 ? "T" : "F");
    SCOPED_TRACE(bits);
    EXPECT_EQ(plain.Evaluate().boolean, grouped.Evaluate().boolean);
    EXPECT_EQ(lower.Evaluate().boolean, explicitGroups.Evaluate().boolean);
    // The rule must change some result. At bits 4 (A false, C true), plain gives F .AND. (...) =
    // F, while naive gives (...) .OR. T = T.
    differs |= plain.Evaluate().boolean != naive.Evaluate().boolean;
  }
  EXPECT_TRUE(differs);
  // The written text shows the hidden group, so it reads the same without the rule.
  EXPECT_EQ(plain.Text(), "A .AND. ((.NOT.B) .OR. C)");
}

// The fixture record has NAME "Smith" padded to 10, QTY 7, SALEDATE 15/06/2014 and PAID true. Text
// order is not byte order: 'a' sorts below both 'B' and 'A'. Trailing blanks do not count, and the
// empty text sorts below a blank and is in nothing. "-" joins texts and moves the left side's
// trailing blanks to the end. Date plus number gives a Number day count, number plus date gives a
// Date, and a date minus itself is the empty date.
TEST(ExprCompiler, Operators) {
  RunCases({
      {"NAME = 'Smith'", B, "T"},
      {"NAME == 'Smith'", B, "T"},
      {"NAME <> 'Smith'", B, "F"},
      {"NAME != 'x'", B, "T"},
      {"NAME # 'x'", B, "T"},
      {"'a' < 'b'", B, "T"},
      {"'a' < 'B'", B, "T"},
      {"'B' < 'a'", B, "F"},
      {"'a' < 'A'", B, "T"},
      {"'abc' >= 'abc  '", B, "T"},
      {"'' < ' '", B, "T"},
      {"'' = ''", B, "T"},
      {"'ab' $ 'xaby'", B, "T"},
      {"'ba' $ 'xaby'", B, "F"},
      {"'' $ 'x'", B, "F"},
      {"'a' + 'b'", T, "ab"},
      {"'a  ' - 'b'", T, "ab  "},
      {"QTY > 5", B, "T"},
      {"QTY => 7 .and. QTY =< 7", B, "T"},
      {"QTY EQ 7", B, "T"},
      {"QTY .GE. 7", B, "T"},
      {"qty le 6", B, "F"},
      {"qty gt 1 and qty lt 10", B, "T"},
      {"QTY ne 7 .or. QTY .NE. 7", B, "F"},
      {"SALEDATE > CTOD('01/01/2014')", B, "T"},
      {"SALEDATE + 1", N, "2456825"},
      {"1 + SALEDATE", D, "16/06/2014"},
      {"SALEDATE - SALEDATE", D, ""},
      {"PAID = .T.", B, "T"},
      {"PAID # .T.", B, "F"},
      {".T. .AND. .F.", B, "F"},
      {".T. .OR. .F.", B, "T"},
  });
}

// Unclosed groups and literals name the missing closer. A stray character, an unknown operator or
// word, or two values side by side, quotes the whole text as a syntax error. An operator without a
// right operand, or an empty "()", is a missing target. Sides of different kinds give the mismatch
// message; sides of one kind that the operator refuses give a "required" message.
TEST(ExprCompiler, Errors) {
  RunCases({
      {"(1+2", kErr, "Missing closing parentheses"},
      {"UPPER(NAME", kErr, "Missing closing parentheses"},
      {".T", kErr, "Missing closing period"},
      {".X.", kErr, "Expecting \".T.\" or \".F.\""},
      {"'abc", kErr, "Missing closing \"'\" on literal"},
      {"\"abc", kErr, "Missing closing \"\"\" on literal"},
      {"[abc", kErr, "Missing closing \"[\" on literal"},
      {"{2014", kErr, "Missing closing \"{\" on literal"},
      {"1 + @", kErr, "Syntax Error in expression \"1 + @\""},
      {"1 >=< 2", kErr, "Syntax Error in expression \"1 >=< 2\""},
      {"1 2", kErr, "Syntax Error in expression \"1 2\""},
      {"1 XOR 2", kErr, "Syntax Error in expression \"1 XOR 2\""},
      {"(1 + (2 @ 3))", kErr, "Syntax Error in expression \"(1 + (2 @ 3))\""},
      {"1 +", kErr, "Target value missing for + operation"},
      {"() = 1", kErr, "Target value missing for = operation"},
      {"'a' $", kErr, "Target value missing for in string operation"},
      {".NOT.", kErr, "Target value missing for .NOT. operation"},
      {".T. .AND.", kErr, "Target value missing for .AND. operation"},
      {"1 + 'a'", kErr, "The two sides of an operation do not match"},
      {"SALEDATE = 'x'", kErr, "The two sides of an operation do not match"},
      {".T. + .F.", kErr, "A number value is required but invalid"},
      {".T. > .F.", kErr, "A assigned value is required but invalid"},
      {"'a' * 'b'", kErr, "A assigned value is required but invalid"},
      {"1 $ 2", kErr, "A assigned value is required but invalid"},
      {"!1", kErr, "A boolean value is required but invalid"},
      {"'a' .AND. 'b'", kErr, "A assigned value is required but invalid"},
  });
}

// Blank text is not an error. Nothing is compiled, Evaluate returns an Unknown value, EvaluateTrue
// is false and the text is empty.
TEST(ExprCompiler, EmptyTextCompilesToNoExpression) {
  dbf::TExpHandler h;
  TExprFixture fx;
  h.Compile("   ", &fx.Source());
  EXPECT_FALSE(h.Compiled());
  EXPECT_EQ(h.Evaluate().kind, TExpKind::Unknown);
  EXPECT_FALSE(h.EvaluateTrue());
  EXPECT_EQ(h.Text(), "");
}

// A failed compile throws EDbfExpression and also drops the expression compiled before it.
TEST(ExprCompiler, FailedCompileLeavesTheHandlerEmpty) {
  TExprFixture fx;
  dbf::TExpHandler& h = fx.Handler();
  h.Compile("QTY", &fx.Source());
  EXPECT_THROW(h.Compile("QTY +* 1", &fx.Source()), dbf::EDbfExpression);
  EXPECT_FALSE(h.Compiled());
}

// The tree is written back with names upper-cased and functions spelled as their table has them.
// The qualifier is dropped, "<>" becomes "#" and "==" becomes "=". Blanks appear only around .AND.
// and .OR. Only the parentheses the order needs are kept, the NOT groups become explicit, and an
// empty argument is written as nothing.
TEST(ExprCompiler, TextIsWrittenBackFromTheTree) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"upper(accountnum)+dtos(saledate)", "UPPER(ACCOUNTNUM)+DTOS(SALEDATE)"},
      {"(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))", "UPPER(ACCOUNTNUM)+DTOS(SALEDATE)"},
      {"a->qty <> 1 and name == 'x'", "QTY#1 .AND. NAME='x'"},
      {"(1 + 2) * 3", "(1+2)*3"},
      {"10 - (4 - 3)", "10-(4-3)"},
      {"10 - 4 - 3", "10-4-3"},
      {"'a' $ NAME", "'a'$NAME"},
      {"round(qty, 1)", "Round(QTY,1)"},
      {"{20140615} < SALEDATE", "{20140615}<SALEDATE"},
      {"(PAID .AND. .NOT. PAID) .OR. PAID", "PAID .AND. (.NOT.PAID) .OR. PAID"},
      {".NOT. PAID .AND. PAID", "(.NOT.PAID) .AND. PAID"},
      {"IIF(.T., 1, ())", "IIF(.T.,1,)"},
      {"3 - -5 * +2", "3--5*+2"},
  };
  TExprFixture fx;
  fx.Source();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh source named "A" for each case lets the "a->" qualifier resolve.
    dbf::TExpMemorySource src("A");
    tallimo::test::FillRecord(src);
    dbf::TExpHandler h;
    h.Compile(c.in, &src);
    EXPECT_EQ(h.Text(), c.out);
    dbf::TExpHandler again;  // the written text compiles to the same value
    again.Compile(h.Text(), &src);
    EXPECT_EQ(dbf::ExpValueText(again.Evaluate()), dbf::ExpValueText(h.Evaluate()));
  }
}

// Operators without an operand are written back with an empty group "()"; at the nesting limit
// that text must still compile, to an expression that fails the same way.
TEST(ExprCompiler, TextWrittenBackAtTheNestingLimitCompilesAgain) {
  // The cases are 201 bare NOTs, 200 NOTs over an empty group, and the same depth under "+" and
  // inside IIF. The "()" written for each missing operand must not push the recompiled text past
  // the limit.
  const std::string cases[] = {std::string(201, '!'), std::string(200, '!') + "()",
                               "1+" + std::string(200, '!'), "IIF(" + std::string(200, '!') + ",1,2)"};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 8) + "... (" + std::to_string(text.size()) + ")");
    dbf::TExpMemorySource src("A");
    tallimo::test::FillRecord(src);
    dbf::TExpHandler h;
    h.Compile(text, &src);
    dbf::TExpHandler again;
    ASSERT_NO_THROW(again.Compile(h.Text(), &src)) << h.Text().substr(0, 40);
    EXPECT_EQ(again.Text(), h.Text());
    std::string first, second;
    // Either Evaluate may throw. The two messages, or two empty strings when neither throws, must
    // agree.
    try {
      h.Evaluate();
    } catch (const dbf::EDbfError& e) {
      first = e.what();
    }
    try {
      again.Evaluate();
    } catch (const dbf::EDbfError& e) {
      second = e.what();
    }
    EXPECT_EQ(second, first);
  }
  TExprFixture fx;  // one level more is still refused
  // 202 NOTs before .T. go past the depth that the cases above reach, and are refused at compile.
  EXPECT_EQ(fx.Run(std::string(202, '!') + ".T.").error, "Expression is nested too deeply");
}

// Hostile text: an error message, never a crash, a hang or unbounded recursion.
TEST(ExprCompiler, HostileTextGivesAnError) {
  // Each input is about 100 KiB, built by repeating one piece. Flat text such as "1+1+..." or an
  // .AND. chain still builds a deep tree, so it hits the nesting limit as nested parentheses do. A
  // run of "(" or of calls never closed reports the missing ")" instead.
  const size_t k100 = 100 * 1024;
  std::string balanced = std::string(50000, '(') + "1" + std::string(50000, ')');
  std::string chain = "1";
  while (chain.size() < k100) chain += "+1";
  std::string calls;
  while (calls.size() < k100) calls += "UPPER(";
  std::string nots;
  while (nots.size() < k100) nots += ".NOT.";
  std::string notsAfter = ".T. .AND. ";
  while (notsAfter.size() < k100) notsAfter += "! ";
  std::string andChain = ".T.";
  while (andChain.size() < k100) andChain += " .AND. .T.";
  struct {
    std::string text;
    std::string message;
  } cases[] = {
      {std::string(k100, '('), "Missing closing parentheses"},
      {std::string(k100, ')'), "Syntax Error in expression \"" + std::string(k100, ')') + "\""},
      {balanced, "Expression is nested too deeply"},
      {chain, "Expression is nested too deeply"},
      {calls + "NAME" + std::string(calls.size() / 6, ')'), "Expression is nested too deeply"},
      {calls, "Missing closing parentheses"},
      {nots + ".T.", "Expression is nested too deeply"},
      {std::string(k100, '!') + ".T.", "Expression is nested too deeply"},
      {notsAfter + ".T.", "Expression is nested too deeply"},
      {andChain, "Expression is nested too deeply"},
      {std::string(k100, '-'), "Expression is nested too deeply"},  // "-" - "-" - ...
      {"'" + std::string(k100, 'a'), "Missing closing \"'\" on literal"},
      {std::string(k100, '['), "Missing closing \"[\" on literal"},
      {std::string(k100, '.'), "Expecting \".T.\" or \".F.\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    TExprFixture fx;
    tallimo::test::TResult r = fx.Run(c.text);
    EXPECT_FALSE(r.ok);
    // Messages that quote the text run to 100 KiB, so only their first 200 characters are
    // compared.
    EXPECT_EQ(r.error.substr(0, 200), c.message.substr(0, 200));
  }
}

// 150 nested groups, and a sum of 901 ones (1 plus 900 "+1"), stay within the limits.
TEST(ExprCompiler, NestingWithinTheLimitsWorks) {
  TExprFixture fx;
  std::string deep = std::string(150, '(') + "1" + std::string(150, ')');
  tallimo::test::TResult r = fx.Run(deep);
  ASSERT_TRUE(r.ok) << r.error;
  std::string chain = "1";
  for (int i = 0; i < 900; ++i) chain += "+1";
  r = fx.Run(chain);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dbf::ExpValueText(r.value), "901");
}

// 1 raised to 10^12 must give 1 at once. "1e3" is no literal. A value too wide for STR's 5 places
// fills the field with "*".
TEST(ExprCompiler, HugePowerDoesNotLoop) {
  TExprFixture fx;
  tallimo::test::TResult r = fx.Run("1 ^ 1000000000000");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dbf::ExpValueText(r.value), "1");
  r = fx.Run("2 ^ 1e3");
  EXPECT_FALSE(r.ok);  // "1e3" is not a number literal
  r = fx.Run("STR(2 ^ 100000, 5)");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value.text, "*****");
}

// Division by zero gives an infinite or undefined number; functions taking it stay well-defined.
TEST(ExprCompiler, NonFiniteNumbers) {
  // STR fills its width, 10 by default, with "*". A non-finite count gives RIGHT the whole text
  // but gives LEFT and SPACE a range error. SUBSTR gives "", DTOS gives blanks and DOW gives 0.
  // MOD treats the value as a zero divisor. Infinity still compares above 0, while 0/0 squared
  // does not equal 0.
  RunCases({
      {"STR(1/0)", T, "**********"},
      {"STR(0/0, 4)", T, "****"},
      {"RIGHT('ABC', 0/0)", T, "ABC"},
      {"LEFT('ABC', 1/0)", kErr, "Argument for LEFT must be 0 to 65535"},
      {"SPACE(0/0)", kErr, "Argument for SPACE must be 0 to 65535"},
      {"CHR(0/0)", kErr, "A Byte value is required but invalid"},
      {"SUBSTR('ABC', 0/0)", T, ""},
      {"DTOS(0/0)", T, "        "},
      {"DOW(1/0)", N, "0"},
      {"MOD(1, 0/0)", kErr, "Argument for MOD must be <> 0"},
      {"INT(1/0) > 0", B, "T"},
      {"(0/0) ^ 2 = 0", B, "F"},
  });
}

// ---- filter settings

struct TFilterCase {
  // The text compiled against the fixture record.
  const char* expr;
  // Passed to SetCaseInsensitive, SetPartialCompare and SetSqlWildcards, in that order, before
  // Compile.
  bool caseInsensitive;
  bool partial;
  bool sql;
  // What EvaluateTrue must return.
  bool expected;
};

// NAME holds "Smith" padded with blanks, yet "*th" matches, so the padding is not part of the
// match. "#" gives the opposite of the wildcard "=". With SQL wildcards, "%" and "_" take the
// place of "*" and "?", and "*" becomes a plain character.
TEST(ExprFilter, CaseAndWildcards) {
  const TFilterCase cases[] = {
      {"NAME = 'SMITH'", false, true, false, false},
      {"NAME = 'SMITH'", true, true, false, true},
      {"'smith' $ NAME", true, true, false, true},
      {"NAME = 'Sm*'", false, true, false, true},
      {"NAME = '*th'", false, true, false, true},
      {"NAME = 'S?ith*'", false, true, false, true},
      {"NAME = '*m?t*'", false, true, false, true},
      {"NAME = 'Sm?th'", false, true, false, false},  // no leading or trailing "*": plain compare
      {"NAME = 'Sm*'", false, false, false, false},  // partial compare off
      {"NAME # 'Sm*'", false, true, false, false},
      {"NAME = 'sm*'", false, true, false, false},
      {"NAME = 'sm*'", true, true, false, true},
      {"NAME = 'Sm%'", false, true, true, true},
      {"NAME = 'S_ith%'", false, true, true, true},
      {"NAME = 'Sm*'", false, true, true, false},
      // Case-insensitive means a-z / A-Z only: OEM 0x8A (e grave) is not 0x9A (U umlaut).
      {"CHR(138)+'X' $ 'a'+CHR(154)+'x'", true, true, false, false},
      {"'x'+CHR(154) = 'X'+CHR(138)", true, true, false, false},
      {"'m'+CHR(129)+'LLER' = 'M'+CHR(129)+'ller'", true, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.expr << " ci=" << c.caseInsensitive << " partial="
                                    << c.partial << " sql=" << c.sql);
    TExprFixture fx;
    dbf::TExpHandler& h = fx.Handler();
    h.SetCaseInsensitive(c.caseInsensitive);
    h.SetPartialCompare(c.partial);
    h.SetSqlWildcards(c.sql);
    h.Compile(c.expr, &fx.Source());
    EXPECT_EQ(h.EvaluateTrue(), c.expected);
    // Wildcard compares still give a Boolean result.
    EXPECT_EQ(h.ResultKind(), TExpKind::Boolean);
  }
}

// The match covers the whole text, so "b*" and "*b" fail on "abc". "?" takes exactly one
// character, "**" acts as one "*", and "*" matches empty text. The many-star case fails because
// the text has no "c".
TEST(ExprFilter, WildcardMatchIsAnchoredAtBothEnds) {
  struct {
    const char* text;
    const char* pattern;
    bool match;
  } cases[] = {
      {"abc", "abc", true},     {"abc", "a*", true},     {"abc", "*c", true},
      {"abc", "*b*", true},     {"abc", "*", true},      {"", "*", true},
      {"abc", "b*", false},     {"abc", "*b", false},    {"abc", "a?c", true},
      {"abc", "a?", false},     {"abc", "????", false},  {"aXbXc", "a*X*c", true},
      {"aaaaaaaaaaaaaaab", "*a*a*a*a*a*c", false},      {"ab", "a**b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " ~ " << c.pattern);
    EXPECT_EQ(dbf::WildcardMatch(c.text, c.pattern, '*', '?'), c.match);
  }
  // The last two arguments choose the wildcard characters, here the SQL ones.
  EXPECT_TRUE(dbf::WildcardMatch("abc", "a_c", '%', '_'));
  EXPECT_TRUE(dbf::WildcardMatch("abc", "%c", '%', '_'));
}

// ---- index keys

TEST(ExprKeys, KeyOfAccountAndEmptyDate) {
  // Compile's third argument, true, compiles for an index key. KeyInfo reports 'C' of size 18: the
  // 10-wide field plus DTOS's 8 characters. The key upper-cases the account, keeps its padding and
  // writes an empty date as 8 blanks.
  dbf::TExpMemorySource src("TRACKLOG");
  src.AddField("ACCOUNTNUM", 'C', 10);
  src.AddField("SALEDATE", 'D', 8);
  src.AppendBlank();
  src.Set("ACCOUNTNUM", "xa0010x5");
  dbf::TExpHandler h;
  h.Compile("(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))", &src, true);
  dbf::TExpKeyInfo info = h.KeyInfo();
  EXPECT_EQ(info.kind, 'C');
  EXPECT_EQ(info.size, 18);
  std::string key;
  // EvaluateKey rewrites the same string from the current record, so changing SALEDATE changes the
  // key.
  h.EvaluateKey(info, key);
  EXPECT_EQ(key, "XA0010X5  " + std::string(8, ' '));
  src.Set("SALEDATE", "20150102");
  h.EvaluateKey(info, key);
  EXPECT_EQ(key, "XA0010X5  20150102");
}

// Field keys take their kind, width and decimals from the field. A computed number is 18 wide with
// 4 decimals. A logical key is text of size 1. STR without a width takes the field's width, or the
// literal's digit count. Trailing blanks after the expression do not change the key.
TEST(ExprKeys, KindSizeAndDecimals) {
  struct {
    const char* expr;
    char kind;
    int size;
    int decimals;
    std::string key;
  } cases[] = {
      {"UPPER(NAME)", 'C', 10, 0, "SMITH     "},
      {"QTY", 'N', 4, 0, "0007"},
      {"AMOUNT", 'N', 8, 2, ",,,+*.',"},  // -12.50
      {"AMOUNT  ", 'N', 8, 2, ",,,+*.',"},
      {"QTY+1", 'N', 18, 4, "0000000000008.0000"},
      {"SALEDATE", 'D', 8, 0, "20140615"},
      {"NODATE", 'D', 8, 0, "        "},
      {"PAID", 'C', 1, 0, "T"},
      {"STR(QTY)", 'C', 4, 0, "   7"},
      {"STR(12)", 'C', 2, 0, "12"},
      {"STR(QTY,6,1)", 'C', 6, 0, "   7.0"},
      {"DTOS(SALEDATE)+LOWER(NAME)", 'C', 18, 0, "20140615smith     "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    TExprFixture fx;
    dbf::TExpHandler& h = fx.Handler();
    h.Compile(c.expr, &fx.Source(), true);
    dbf::TExpKeyInfo info = h.KeyInfo();
    EXPECT_EQ(info.kind, c.kind);
    EXPECT_EQ(info.size, c.size);
    EXPECT_EQ(info.decimals, c.decimals);
    std::string key;
    h.EvaluateKey(info, key);
    EXPECT_EQ(key, c.key);
  }
}

// Outside key compiles, STR pads to 10. With the key flag it uses QTY's field width of 4.
TEST(ExprKeys, StrWidthDefaultsToTenOutsideIndexes) {
  TExprFixture fx;
  tallimo::test::TResult r = fx.Run("STR(QTY)");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.text, "         7");
  r = fx.Run("STR(QTY)", true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.value.text, "   7");
}

TEST(ExprKeys, NumberKeys) {
  struct {
    double v;
    int size, decimals;
    const char* key;
  } cases[] = {
      {-5, 4, 0, ",,,'"},     {0, 4, 0, "0000"},        {-9, 4, 0, ",,,#"},
      {-999, 4, 0, ",###"},   {1234, 4, 0, "1234"},     {-12.34, 7, 2, ",,+*.)("},
      {-1.5, 7, 2, ",,,+.',"}, {-0.25, 7, 2, ",,,,.*'"}, {0.01, 7, 2, "0000.01"},
      {1234.5, 7, 2, "1234.50"}, {-0.001, 7, 2, "0000.00"}, {12345, 4, 0, "9999"},
      {-12345, 4, 0, "####"},   {123456, 7, 2, "9999.99"}, {-123456, 7, 2, "####.##"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(dbf::NumberKey(c.v, c.size, c.decimals), c.key);
  }
  // Keys of negative numbers sort below 0 and in value order, byte by byte.
  EXPECT_LT(dbf::NumberKey(-5, 4, 0), dbf::NumberKey(0, 4, 0));
  EXPECT_LT(dbf::NumberKey(-9, 4, 0), dbf::NumberKey(-5, 4, 0));
  // DateKey of 0, meaning no date, is 8 blanks, while 30/12/1899 is keyed as a real date.
  EXPECT_EQ(dbf::DateKey(0), "        ");  // as the other programs write it
  EXPECT_EQ(dbf::DateKey(dbf::JulianFromYmd(1899, 12, 30)), "18991230");
}

// SearchKey puts typed text into key form. Text loses its trailing blanks. A number string becomes
// a number key, and other text reads as 0. A date may be 8 digits or dd/mm/yyyy, and empty text
// gives blanks.
TEST(ExprKeys, SearchKeys) {
  EXPECT_EQ(dbf::SearchKey({'C', 10, 0}, "SMI   "), "SMI");
  EXPECT_EQ(dbf::SearchKey({'N', 4, 0}, "-5"), ",,,'");
  EXPECT_EQ(dbf::SearchKey({'N', 7, 2}, "abc"), "0000.00");
  EXPECT_EQ(dbf::SearchKey({'D', 8, 0}, "20140615"), "20140615");
  EXPECT_EQ(dbf::SearchKey({'D', 8, 0}, "15/06/2014"), "20140615");
  EXPECT_EQ(dbf::SearchKey({'D', 8, 0}, ""), "        ");
}

// Number and Date compare with each other, 1 below 2, and texts compare without trailing blanks.
// Text against Number throws EDbfError, and the catch order shows it is not EDbfExpression.
TEST(ExprKeys, KeysOfDifferentKindsDoNotCompare) {
  dbf::TExpValue text, number, date, flag;
  text.SetText("1");
  number.SetNumber(1);
  date.SetDate(2);
  flag.SetBoolean(true);
  EXPECT_EQ(dbf::CompareKeyValues(number, date), -1);
  dbf::TExpValue other;
  other.SetText("1   ");
  EXPECT_EQ(dbf::CompareKeyValues(text, other), 0);
  try {
    dbf::CompareKeyValues(text, number);
    FAIL() << "compared Text with Number";
  } catch (const dbf::EDbfExpression&) {
    FAIL() << "wrong class";
  } catch (const dbf::EDbfError& e) {
    EXPECT_STREQ(e.what(), "Variant types mismatch for compare");
  }
  EXPECT_THROW(dbf::CompareKeyValues(flag, number), dbf::EDbfError);

  // A key whose result changes kind between records.
  TExprFixture fx;
  dbf::TExpHandler& h = fx.Handler();
  // KeyInfo fixes the kind from the current record, where QTY 7 gives text. With QTY 1 the result
  // is a Number, and EvaluateKey refuses it.
  h.Compile("IIF(QTY > 5, 'x', 1)", &fx.Source(), true);
  dbf::TExpKeyInfo info = h.KeyInfo();
  fx.Source().Set("QTY", "1");
  std::string key;
  try {
    h.EvaluateKey(info, key);
    FAIL() << "no error";
  } catch (const dbf::EDbfError& e) {
    EXPECT_STREQ(e.what(), "Variant types mismatch for compare");
  }
}

TEST(ExprKeys, LongerTextIsCutToTheKeySize) {
  TExprFixture fx;
  dbf::TExpHandler& h = fx.Handler();
  // KeyInfo sizes the key from the current value, "Smith" giving 5. Later values are cut or padded
  // to that size.
  h.Compile("TRIM(NAME)", &fx.Source(), true);
  dbf::TExpKeyInfo info = h.KeyInfo();
  EXPECT_EQ(info.size, 5);
  fx.Source().Set("NAME", "Smithson");
  std::string key;
  h.EvaluateKey(info, key);
  EXPECT_EQ(key, "Smith");
  fx.Source().Set("NAME", "Li");
  h.EvaluateKey(info, key);
  EXPECT_EQ(key, "Li   ");
}

TEST(ExprKeys, KeyOfAnotherKindIsRefused) {
  TExprFixture fx;
  dbf::TExpHandler& h = fx.Handler();
  // The inner IIF has an empty branch, so the result has no kind a key can take.
  h.Compile("IIF(.T., IIF(.T.,,1), 1)", &fx.Source(), true);
  try {
    h.KeyInfo();
    FAIL() << "no error";
  } catch (const dbf::EDbfExpression& e) {
    EXPECT_STREQ(e.what(), "A key value is required but invalid");
  }
}

}  // namespace
