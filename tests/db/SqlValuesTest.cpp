// Values through the SQL layer on a real embedded database: every parameter keeps the type of
// its value whatever column or expression it meets; text for number and date columns is read
// by the engine's rules and refused, never stored altered, when the column cannot hold it; rows
// with exact decimals and fractions of a second are found again for an update.
#include <gtest/gtest.h>

#include "dbf/Env.h"
#include "support/DbFixture.h"

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

using SqlValues = EmbeddedDb;

// The columns of T, one of each kind the tables of a shop use.
const char* const kColumns[] = {"I INTEGER", "S SMALLINT", "B BIGINT", "N NUMERIC(15,4)", "N9 NUMERIC(9,2)",
                                "N4 NUMERIC(4,1)", "D DOUBLE PRECISION", "F FLOAT", "DT DATE",
                                "TS TIMESTAMP", "V VARCHAR(5)"};

std::string CreateT() {
  std::string cols = "ID INTEGER NOT NULL PRIMARY KEY";
  for (const char* c : kColumns) cols += std::string(", ") + c;
  return "CREATE TABLE T (" + cols + ")";
}

// The text of column `col` of row `id` ("<null>" for NULL).
std::string Cell(TDM& dm, int id, const std::string& col) {
  auto q = dm.OpenQuery("SELECT " + col + " FROM T WHERE ID = ?", {std::int64_t{id}});
  if (q->Eof()) return "<no row>";
  return q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString();
}

TEST_F(SqlValues, ParametersKeepTheTypeOfTheirValueInEveryExpression) {
  Sql({CreateT()});
  struct Case {
    const char* column;
    const char* start;  // SQL literal
    const char* set;    // the new value's expression, "?" the parameter
    TSqlValue param;
    const char* after;  // text afterwards, or the start of the error message
    bool refused;
  } cases[] = {
      // A decimal against each number column: the product is computed with 1.5 itself and
      // rounded once, when the column stores it.
      {"I", "2", "I * ?", TSqlDecimal{15, 1}, "3", false},
      {"S", "2", "S * ?", TSqlDecimal{15, 1}, "3", false},
      {"N", "2", "N * ?", TSqlDecimal{15, 1}, "3", false},
      {"D", "2", "D * ?", TSqlDecimal{15, 1}, "3", false},
      {"I", "9", "I * ?", TSqlDecimal{3333, 4}, "3", false},
      {"N", "9", "N * ?", TSqlDecimal{3333, 4}, "2.9997", false},
      {"D", "9", "D * ?", TSqlDecimal{3333, 4}, "2.9997", false},
      {"I", "3", "I * ?", TSqlDecimal{25, 1}, "8", false},  // 7.5: half away from zero
      {"I", "2", "I * ?", 1.5, "3", false},
      {"S", "3", "S - ?", 0.4, "3", false},  // 2.6
      // Integers against NUMERIC and DOUBLE columns.
      {"N", "1.5", "N + ?", std::int64_t{3}, "4.5", false},
      {"D", "1.5", "D + ?", std::int64_t{3}, "4.5", false},
      {"N9", "0.25", "N9 * ?", std::int64_t{4}, "1", false},
      // Dates.
      {"DT", "NULL", "?", TSqlDate{2026, 2, 28}, "28/02/2026", false},
      {"TS", "NULL", "?", TSqlDate{2026, 2, 28}, "28/02/2026", false},
      {"TS", "NULL", "?", TSqlTimestamp{{2026, 2, 28}, 10, 11, 12, 3456}, "28/02/2026 10:11:12", false},
      {"DT", "NULL", "?", TSqlTimestamp{{2026, 2, 28}, 10, 11, 12, 0}, "28/02/2026", false},
      // Empty values.
      {"N", "1", "?", std::monostate{}, "<null>", false},
      {"DT", "'2020-01-01'", "?", std::monostate{}, "<null>", false},
      // At the limits of the column: refused, the column keeps its value.
      {"S", "32767", "S + ?", std::int64_t{1}, "arithmetic exception", true},
      {"S", "20000", "S * ?", TSqlDecimal{2, 0}, "arithmetic exception", true},
      {"I", "2147483647", "I + ?", std::int64_t{1}, "arithmetic exception", true},
      {"N9", "21474836.47", "N9 + ?", TSqlDecimal{1, 2}, "arithmetic exception", true},
      {"N4", "3276.7", "N4 + ?", TSqlDecimal{1, 1}, "arithmetic exception", true},
      {"V", "'abc'", "?", std::string("abcdef"), "arithmetic exception", true},
      {"DT", "NULL", "?", TSqlDate{2026, 2, 29}, "A date parameter is out of range", true},
      {"DT", "NULL", "?", TSqlDate{10000, 1, 1}, "A date parameter is out of range", true},
      {"TS", "NULL", "?", TSqlTimestamp{{2026, 1, 1}, 24, 0, 0, 0}, "A time parameter is out of range", true},
  };
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    Sql({"INSERT INTO T (ID, " + std::string(c.column) + ") VALUES (" + std::to_string(id) + ", " + c.start + ")"});
    const std::string before = Cell(*dm_, id, c.column);
    const std::string sql = "UPDATE T SET " + std::string(c.column) + " = " + c.set + " WHERE ID = ?";
    std::string error;
    try {
      dm_->ZConnection.ExecuteDirect(sql, {c.param, std::int64_t{id}});
    } catch (const ESqlError& e) {
      error = e.what();
    }
    if (c.refused) {
      EXPECT_EQ(error.rfind(c.after, 0), 0u) << sql << ": " << error;
      EXPECT_EQ(Cell(*dm_, id, c.column), before) << sql;
    } else {
      EXPECT_EQ(error, "") << sql;
      EXPECT_EQ(Cell(*dm_, id, c.column), c.after) << sql;
    }
  }
  // Comparisons take the literal as it is: 2 > 1.5, 2 > 2.5 is false.
  auto count = [&](const char* where, const TSqlValue& v) {
    return dm_->OpenQuery(std::string("SELECT COUNT(*) FROM T WHERE ID = 1 AND ") + where, {v})->Fields(0).AsInteger();
  };
  Sql({"UPDATE T SET I = 2 WHERE ID = 1"});
  EXPECT_EQ(count("I > ?", TSqlDecimal{15, 1}), 1);
  EXPECT_EQ(count("I > ?", TSqlDecimal{25, 1}), 0);
  EXPECT_EQ(count("I < ?", 2.5), 1);
  EXPECT_EQ(count("I = ?", std::string("2")), 1);
}

TEST_F(SqlValues, MarkersInLiteralsNamesAndCommentsAreNoParameters) {
  Sql({"CREATE TABLE \"Q?\" (X INTEGER, Y VARCHAR(5))"});
  dm_->ZConnection.ExecuteDirect("INSERT INTO \"Q?\" (X, Y) /* ? */ VALUES (?, '?''?') -- ?\n",
                                 {TSqlDecimal{7, 0}});
  auto q = dm_->OpenQuery("SELECT X, Y FROM \"Q?\" WHERE Y = '?''?' AND X = ? -- ?", {std::int64_t{7}});
  ASSERT_EQ(q->RecordCount(), 1);
  EXPECT_EQ(q->FieldByName("Y").AsString(), "?'?");
  try {
    dm_->OpenQuery("SELECT X FROM \"Q?\" WHERE X = ? AND Y = ?", {std::int64_t{7}});
    FAIL();
  } catch (const ESqlError& e) {
    EXPECT_STREQ(e.what(), "The statement takes 2 parameters, 1 given");
  }
  // A NULL keeps the type of the column it meets.
  dm_->ZConnection.ExecuteDirect("UPDATE \"Q?\" SET X = ?", {std::monostate{}});
  EXPECT_TRUE(dm_->OpenQuery("SELECT X FROM \"Q?\"")->Fields(0).IsNull());
}

TEST_F(SqlValues, TextBecomesWhatTheColumnHoldsOrIsRefused) {
  Sql({CreateT()});
  const int century = tallimo::dbf::CurrentEnv().LocalTime().year / 100 * 100;
  const std::string c75 = "31/12/" + std::to_string(century + 75);
  struct Case {
    const char* column;
    const char* text;
    std::string stored;  // the column's text afterwards, or the error message
    bool refused;
  } cases[] = {
      {"I", "42", "42", false},
      {"I", " -7 ", "-7", false},
      {"I", "1e3", "1000", false},
      {"I", "2.000", "2", false},
      {"I", "1.5", "'1.5' is not a valid integer value", true},
      {"I", "abc", "'abc' is not a valid integer value", true},
      {"I", "2147483648", "'2147483648' is out of range for column I", true},
      {"I", "", "<null>", false},
      {"S", "32767", "32767", false},
      {"S", "32768", "'32768' is out of range for column S", true},
      {"S", "-32769", "'-32769' is out of range for column S", true},
      {"B", "-9223372036854775807", "-9223372036854775807", false},
      {"B", "99999999999999999999", "'99999999999999999999' is out of range for column B", true},
      {"N", "12.3456", "12.3456", false},
      {"N", "12.34560", "12.3456", false},
      {"N", "-0.5", "-0.5", false},
      {"N", "12.34567", "'12.34567' has more decimals than column N keeps (4)", true},
      {"N", "abc", "'abc' is not a valid floating point value", true},
      {"N", "  ", "<null>", false},
      {"N9", "21474836.47", "21474836.47", false},
      {"N9", "21474836.48", "'21474836.48' is out of range for column N9", true},
      {"N4", "3276.7", "3276.7", false},
      {"N4", "3276.8", "'3276.8' is out of range for column N4", true},
      {"D", "2.5", "2.5", false},
      {"D", "0.1", "0.1", false},
      {"D", "1e300", "1E300", false},
      {"D", "1e999", "'1e999' is not a valid floating point value", true},
      {"D", "nan", "'nan' is not a valid floating point value", true},
      {"F", "1e39", "'1e39' is out of range for column F", true},
      {"DT", "1/2/20", "01/02/" + std::to_string(century + 20), false},
      {"DT", "31/12/75", c75, false},
      {"DT", "03/02/2026", "03/02/2026", false},
      {"DT", "20260203", "03/02/2026", false},
      {"DT", "", "<null>", false},
      {"DT", "2026-02-03", "'2026-02-03' is not a valid date", true},
      {"DT", "31/02/2026", "'31/02/2026' is not a valid date", true},
      {"DT", "03/02/2026 10:30", "'03/02/2026 10:30' is not a valid date", true},
      {"TS", "03/02/2026 10:30", "03/02/2026 10:30:00", false},
      {"TS", "3/2/26 10:30:15", "03/02/" + std::to_string(century + 26) + " 10:30:15", false},
      {"TS", "03/02/2026", "03/02/2026", false},
      {"TS", "03/02/2026 25:00", "'03/02/2026 25:00' is not a valid date", true},
      {"V", "", "", false},  // empty text stays text
      {"V", "12.5", "12.5", false},
  };
  TSqlTable t(&dm_->ZConnection);
  t.TableName = "T";
  t.Open();
  int id = 0;
  for (const auto& c : cases) {
    ++id;
    t.Append();
    t.SetValue("ID", std::int64_t{id});
    std::string error;
    try {
      t.SetValue(c.column, std::string(c.text));
    } catch (const ESqlError& e) {
      error = e.what();
    }
    t.Post();
    if (c.refused) {
      EXPECT_EQ(error, c.stored) << c.column << " " << c.text;
      EXPECT_EQ(Cell(*dm_, id, c.column), "<null>") << c.column << " " << c.text;
    } else {
      EXPECT_EQ(error, "") << c.column << " " << c.text;
      EXPECT_EQ(Cell(*dm_, id, c.column), c.stored) << c.column << " " << c.text;
    }
  }
}

TEST_F(SqlValues, RowsWithExactValuesAreFoundAgainForAnUpdate) {
  // No primary key: the row is found again by all its old values, exactly as stored.
  Sql({"CREATE TABLE W (N NUMERIC(15,4), D DOUBLE PRECISION, TS TIMESTAMP, DT DATE, V VARCHAR(5))",
       "INSERT INTO W VALUES (1.2345, 0.1, '2026-01-02 10:11:12.3456', '2026-01-02', 'a')",
       "INSERT INTO W VALUES (1.2345, 0.1, '2026-01-02 10:11:12.3457', '2026-01-02', 'b')"});
  TSqlTable t(&dm_->ZConnection);
  t.TableName = "W";
  t.Open();
  ASSERT_EQ(t.RecordCount(), 2);
  t.SetValue("V", std::string("x"));
  t.Post();
  auto q = dm_->OpenQuery("SELECT V FROM W ORDER BY TS");
  EXPECT_EQ(q->Fields(0).AsString(), "x");
  q->Next();
  EXPECT_EQ(q->Fields(0).AsString(), "b");  // its time differs by a ten-thousandth of a second
  t.Refresh();
  t.SetValue("N", std::string("2.5"));
  EXPECT_EQ(SqlValueText(t.NewValue(0)), "2.5");
  t.Post();
  t.Delete();
  EXPECT_EQ(dm_->OpenQuery("SELECT COUNT(*) FROM W")->Fields(0).AsInteger(), 1);
  // The texts of values waiting to be saved.
  EXPECT_EQ(SqlValueText(TSqlDate{2026, 2, 3}), "03/02/2026");
  EXPECT_EQ(SqlValueText(TSqlTimestamp{{2026, 2, 3}, 0, 0, 0, 0}), "03/02/2026");
  EXPECT_EQ(SqlValueText(TSqlTimestamp{{2026, 2, 3}, 9, 5, 0, 0}), "03/02/2026 09:05:00");
  EXPECT_EQ(SqlValueText(TSqlDecimal{-12345, 4}), "-1.2345");
  EXPECT_EQ(SqlValueText(std::monostate{}), "");
}

}  // namespace
