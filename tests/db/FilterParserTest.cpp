// FilterToWhere and the condition parser: what is translated, accepted and refused.
#include <gtest/gtest.h>

#include "db/DM.h"
#include "db/FilterParser.h"
#include "dbf/Env.h"

using namespace tallimo::db;

namespace {

// The only names the parser accepts as columns; any other identifier is refused.
const std::vector<std::string> kColumns = {"ACCOUNTNUM", "SURNAME", "DOLLAVAIL", "LST_PU_DTE", "CLUB"};

TEST(FilterToWhere, TranslatesTheSubstringTest) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"(\"SMITH\"$UPPER(SURNAME))", "(UPPER(SURNAME) like '%SMITH%')"},
      {"('O''BRIEN'$SURNAME) .AND. X", "(SURNAME like '%O''BRIEN%') .AND. X"},
      {"( 'SM'$SURNAME)", "(SURNAME like '%%')"},  // blank before the needle: empty needle
      {"'SM'$SURNAME", "'SM'$SURNAME"},            // no parentheses: left as it is
      {"$SURNAME", "$SURNAME"},
      {"('A'$SURNAME) AND ('B'$CLUB)", "(SURNAME like '%A%') AND (CLUB like '%B%')"},
      {"('A'$SURNAME", "('A'$SURNAME"},  // no closing parenthesis
      {"CLUB = \"GOLD\"", "CLUB = 'GOLD'"},
  };
  // Only a parenthesized needle$field becomes LIKE '%needle%', with doubled quotes kept;
  // double-quoted text becomes single-quoted.
  for (const auto& c : cases) EXPECT_EQ(TDM::FilterToWhere(c.in), c.out) << c.in;
}

TEST(ParseCondition, AcceptsOneConditionOverTheColumnsWithBoundLiterals) {
  // Each literal becomes ? and is bound in order in params; column names are upper-cased and
  // quoted, and IS NULL binds nothing.
  TSafeCondition c = ParseCondition("(UPPER(SURNAME) like '%SMITH%') AND dollavail >= 10.5 "
                                    "OR NOT (CLUB IS NULL) AND ACCOUNTNUM <> '1''2' AND LST_PU_DTE is not null",
                                    kColumns);
  EXPECT_EQ(c.sql,
            "(UPPER(\"SURNAME\") LIKE ?) AND \"DOLLAVAIL\" >= ? OR NOT (\"CLUB\" IS NULL) AND "
            "\"ACCOUNTNUM\" <> ? AND \"LST_PU_DTE\" IS NOT NULL");
  ASSERT_EQ(c.params.size(), 3u);
  EXPECT_EQ(std::get<std::string>(c.params[0]), "%SMITH%");
  // 10.5 is bound as the unscaled value 105 with scale 1, not as a floating-point number.
  EXPECT_EQ(std::get<TSqlDecimal>(c.params[1]), (TSqlDecimal{105, 1}));  // a number, exactly
  EXPECT_EQ(std::get<std::string>(c.params[2]), "1'2");
  TSafeCondition n = ParseCondition("DOLLAVAIL > -3 and 'X' = CLUB", kColumns);
  EXPECT_EQ(n.sql, "\"DOLLAVAIL\" > ? AND ? = \"CLUB\"");
  // A number with no point is bound as a 64-bit integer.
  EXPECT_EQ(std::get<std::int64_t>(n.params[0]), -3);
}

TEST(ParseCondition, LiteralsKeepTheirTypeAndTextIsReadForNumberAndDateColumns) {
  // The column kind lets a quoted literal compared with a number or date column be read as a
  // number or a date.
  const std::vector<TFilterColumn> columns = {{"SURNAME", TColumnKind::kText},
                                              {"OFFRITEM", TColumnKind::kNumber},
                                              {"JOINDATE", TColumnKind::kDate}};
  struct Case {
    const char* filter;
    TSqlValue param;
  } cases[] = {
      {"OFFRITEM > 1.5", TSqlDecimal{15, 1}},
      {"OFFRITEM > 2", std::int64_t{2}},
      {"OFFRITEM > -0.250", TSqlDecimal{-25, 2}},
      {"OFFRITEM > 12345678901234567890", 12345678901234567890.0},
      {"OFFRITEM > '2.5'", TSqlDecimal{25, 1}},
      {"'2.5' < ABS(OFFRITEM)", TSqlDecimal{25, 1}},
      {"OFFRITEM = ' 1e3 '", TSqlDecimal{1000, 0}},
      {"JOINDATE = '1/2/20'", TSqlDate{2020, 2, 1}},
      {"JOINDATE >= '20260203'", TSqlDate{2026, 2, 3}},
      {"'31/12/2026' > JOINDATE", TSqlDate{2026, 12, 31}},
      {"SURNAME = '1.5'", std::string("1.5")},
      {"UPPER(SURNAME) = '1/2/20'", std::string("1/2/20")},
      {"CHAR_LENGTH(SURNAME) > '2'", TSqlDecimal{2, 0}},
      {"JOINDATE LIKE '%2026%'", std::string("%2026%")},  // a pattern stays a pattern
      {"OFFRITEM LIKE '1%'", std::string("1%")},
  };
  for (const auto& c : cases) {
    TSafeCondition r = ParseCondition(c.filter, columns);
    ASSERT_EQ(r.params.size(), 1u) << c.filter;
    EXPECT_EQ(r.params[0], c.param) << c.filter;
  }
  // The century of a two-digit year is today's.
  const int century = tallimo::dbf::CurrentEnv().LocalTime().year / 100 * 100;
  EXPECT_EQ(ParseCondition("JOINDATE = '31/12/75'", columns).params[0], (TSqlValue{TSqlDate{century + 75, 12, 31}}));
  // The position is 1-based: the opening quote is at index 11 in both "OFFRITEM > '" and "JOINDATE
  // = '". The date 31/02/2026 does not exist.
  const char* refused[][2] = {
      {"OFFRITEM > 'abc'", "Filter refused: text 'abc' is not a number at position 12"},
      {"OFFRITEM > ''", "Filter refused: text '' is not a number at position 12"},
      {"JOINDATE = '2026-02-03'", "Filter refused: text '2026-02-03' is not a date at position 12"},
      {"JOINDATE = '31/02/2026'", "Filter refused: text '31/02/2026' is not a date at position 12"},
  };
  for (const auto& r : refused) {
    try {
      ParseCondition(r[0], columns);
      ADD_FAILURE() << r[0];
    } catch (const EFilterRefused& e) {
      EXPECT_STREQ(e.what(), r[1]);
    }
  }
}

TEST(ParseCondition, RefusesEverythingElse) {
  // Each entry must raise EFilterRefused rather than reach SQL: statements, comments, subqueries,
  // comparisons without a column, unknown or qualified columns, dangling operators, dBase
  // operators, unbalanced parentheses, placeholders, casts, and unquoted hex or exponent numbers.
  const char* hostile[] = {
      "CLUB = 'GOLD'; DELETE FROM TRACKER",
      "CLUB = 'GOLD' -- comment",
      "CLUB = 'GOLD' /* c */",
      "CLUB = 'GOLD",
      "CLUB IN (SELECT PASSWD FROM USERS)",
      "CLUB = (SELECT FIRST 1 CLUB FROM TRACKER)",
      "1=1 UNION SELECT * FROM RDB$RELATIONS",
      "1 = 1",
      "'a' = 'a'",
      "UPPER('x') = CLUB",
      "PASSWORD = 'x'",                 // not a column of the table
      "TRACKLOG.ACCOUNTNUM = '1'",      // another table's column
      "RDB$GET_CONTEXT('SYSTEM','DB_NAME') = CLUB",
      "GEN_ID(G, 1) > 0",
      "CLUB = 'A' OR",
      "CLUB .AND. SURNAME",
      "CLUB == 'A'",
      "CLUB # 'A'",
      "'SM'$SURNAME",
      "(CLUB = 'A'",
      "CLUB = 'A')",
      "CLUB",
      "",
      "   ",
      "CLUB = \"A\"",
      "CLUB = {01/01/2020}",
      "CLUB = 'A' || 'B'",
      "CLUB = ?",
      "CLUB = :P",
      "SURNAME LIKE 'A' ESCAPE '!'",
      "CLUB = NULL",
      "CAST(CLUB AS INTEGER) = 1",
      "CLUB = 0x41",
      "CLUB = 1e5",
  };
  for (const char* h : hostile) EXPECT_THROW(ParseCondition(h, kColumns), EFilterRefused) << h;
}

TEST(ParseCondition, DeepNestingIsRefusedNotOverflowingTheStack) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  EXPECT_NO_THROW(ParseCondition(repeat("(", 10) + "CLUB = 'A'" + repeat(")", 10), kColumns));
  EXPECT_NO_THROW(ParseCondition(repeat("NOT ", 10) + "CLUB = 'A'", kColumns));
  // At 200000 levels each form must be refused by the parser rather than exhaust the stack.
  const int deep = 200000;
  for (const std::string& h : {repeat("(", deep) + "CLUB = 'A'" + repeat(")", deep),
                               repeat("NOT ", deep) + "CLUB = 'A'",
                               repeat("UPPER(", deep) + "CLUB" + repeat(")", deep) + " = 'A'"})
    EXPECT_THROW(ParseCondition(h, kColumns), EFilterRefused) << h.substr(0, 20);
  std::string chain = "CLUB = 'A'";
  // This makes exactly kMaxFilterConditions conditions, which pass; one more is refused.
  for (int i = 1; i < kMaxFilterConditions; ++i) chain += " OR CLUB = 'A'";
  EXPECT_NO_THROW(ParseCondition(chain, kColumns));
  EXPECT_THROW(ParseCondition(chain + " OR CLUB = 'A'", kColumns), EFilterRefused);
}

// A text beyond a limit is refused where the limit is passed: what follows it is never read (here
// a byte that would be refused on its own at the very end of a long text).
TEST(ParseCondition, ALimitIsRefusedWhereItIsPassedNotAfterReadingTheWholeText) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string chain = "CLUB = 'A'";
  // The limit is passed by 101 conditions.
  for (int i = 0; i < kMaxFilterConditions + 100; ++i) chain += " OR CLUB = 'A'";
  const struct {
    std::string text;
    const char* refusal;
  } cases[] = {
      {repeat("(", 4 * 1024 * 1024) + "\x01", "nesting too deep"},
      {repeat("NOT ", 1024 * 1024) + "\x01", "nesting too deep"},
      {chain + "\x01", "too many conditions"},
  };
  for (const auto& c : cases) {
    try {
      ParseCondition(c.text, kColumns);
      ADD_FAILURE() << c.refusal << ": accepted";
    } catch (const EFilterRefused& e) {
      // The \x01 at the end would be refused on its own, so finding the limit's reason shows the
      // parser stopped before reaching it.
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
}

}  // namespace
