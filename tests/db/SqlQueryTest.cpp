// The SQL layer on a real embedded database: connection, queries with parameters, NULLs,
// bytes of text, transactions and failures, the program's signal handling kept.
#include <gtest/gtest.h>

#include <csignal>

#include "support/DbFixture.h"
#include "support/TempDir.h"

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

using SqlLayer = EmbeddedDb;

TEST_F(SqlLayer, QueryWithParametersNavigatesAndReportsNulls) {
  Sql({"CREATE TABLE T (ID INTEGER, NAME VARCHAR(10), AMT NUMERIC(15,4))",
       "INSERT INTO T VALUES (1, 'one', 1.5)", "INSERT INTO T VALUES (2, NULL, NULL)",
       "INSERT INTO T VALUES (3, 'three', -2.25)"});
  auto q = dm_->OpenQuery("SELECT * FROM T WHERE ID >= ? ORDER BY ID", {std::int64_t{2}});
  ASSERT_EQ(q->RecordCount(), 2);
  EXPECT_EQ(q->RecNo(), 1);
  EXPECT_TRUE(q->FieldByName("NAME").IsNull());
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "");
  EXPECT_EQ(q->FieldByName("AMT").AsFloat(), 0.0);
  q->Next();
  EXPECT_EQ(q->RecNo(), 2);
  EXPECT_EQ(q->FieldByName("NAME").AsString(), "three");
  EXPECT_EQ(q->FieldByName("AMT").AsString(), "-2.25");
  q->Next();
  EXPECT_TRUE(q->Eof());
  q->Prior();
  q->Prior();
  EXPECT_EQ(q->FieldByName("ID").AsInteger(), 2);
  EXPECT_EQ(q->FindField("NOPE"), nullptr);
  EXPECT_THROW(q->FieldByName("NOPE"), ESqlError);
}

TEST_F(SqlLayer, DecimalsAndDatesAreBoundExactly) {
  Sql({"CREATE TABLE T (AMT NUMERIC(15,4), D DATE, DBL DOUBLE PRECISION)"});
  // 0.1 + 0.2 in binary floating point is not 0.3; bound as decimals the sum is exact.
  dm_->ZConnection.ExecuteDirect("INSERT INTO T VALUES (? + ?, ?, ?)",
                                 {TSqlDecimal{1000, 4}, TSqlDecimal{2, 1}, TSqlDate{2026, 2, 28},
                                  TSqlDecimal{-123456789012345678, 4}});
  auto q = dm_->OpenQuery("SELECT AMT, D, DBL FROM T WHERE AMT = ? AND D = ?",
                          {TSqlDecimal{3, 1}, TSqlDate{2026, 2, 28}});
  ASSERT_EQ(q->RecordCount(), 1);
  EXPECT_EQ(q->FieldByName("AMT").AsString(), "0.3");
  EXPECT_EQ(q->FieldByName("D").AsString(), "28/02/2026");
  EXPECT_EQ(q->FieldByName("DBL").AsFloat(), -12345678901234.5678);
  EXPECT_THROW(dm_->ZConnection.ExecuteDirect("INSERT INTO T (D) VALUES (?)", {TSqlDate{2026, 13, 1}}),
               ESqlError);
  EXPECT_THROW(dm_->ZConnection.ExecuteDirect("INSERT INTO T (AMT) VALUES (?)", {TSqlDecimal{1, 19}}),
               ESqlError);
}

TEST_F(SqlLayer, TextBytesPassUnchangedInEveryCharacterSet) {
  Sql({"CREATE TABLE T (W VARCHAR(20) CHARACTER SET WIN1252, U VARCHAR(20) CHARACTER SET UTF8, "
       "N VARCHAR(20) CHARACTER SET NONE)"});
  const std::string v = "Ren\xE9\xA6" "e \x80";
  dm_->ZConnection.ExecuteDirect("INSERT INTO T VALUES (?, ?, ?)", {v, v, v});
  auto q = dm_->OpenQuery("SELECT * FROM T WHERE W = ? AND U = ? AND N = ?", {v, v, v});
  ASSERT_EQ(q->RecordCount(), 1);
  for (const char* col : {"W", "U", "N"}) EXPECT_EQ(q->FieldByName(col).AsString(), v) << col;
  // The UTF8 column holds the characters (8 of them, 12 bytes in UTF-8), not the bytes.
  auto len = dm_->OpenQuery("SELECT OCTET_LENGTH(U) AS L FROM T");
  EXPECT_EQ(len->FieldByName("L").AsInteger(), 12);
}

TEST_F(SqlLayer, ExecuteDirectCountsRowsAndTransactionsRollBack) {
  Sql({"CREATE TABLE T (ID INTEGER)", "INSERT INTO T VALUES (1)", "INSERT INTO T VALUES (2)"});
  EXPECT_EQ(dm_->ZConnection.ExecuteDirectCount("UPDATE T SET ID = ID + 10"), 2);
  EXPECT_EQ(dm_->ZConnection.ExecuteDirectCount("DELETE FROM T WHERE ID = ?", {std::int64_t{99}}), 0);
  dm_->ZConnection.StartTransaction();
  dm_->ZConnection.ExecuteDirect("DELETE FROM T");
  EXPECT_EQ(dm_->OpenQuery("SELECT COUNT(*) FROM T")->Fields(0).AsInteger(), 0);
  dm_->ZConnection.Rollback();
  EXPECT_EQ(dm_->OpenQuery("SELECT COUNT(*) FROM T")->Fields(0).AsInteger(), 2);
  dm_->ZConnection.StartTransaction();
  dm_->ZConnection.ExecuteDirect("DELETE FROM T WHERE ID = 11");
  dm_->ZConnection.Commit();
  EXPECT_EQ(dm_->OpenQuery("SELECT COUNT(*) FROM T")->Fields(0).AsInteger(), 1);
}

TEST_F(SqlLayer, FailuresCarryTheDatabaseMessageAndLeaveNothingOpen) {
  try {
    dm_->OpenQuery("SELECT * FROM NO_SUCH_TABLE");
    FAIL();
  } catch (const ESqlError& e) {
    EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
  }
  EXPECT_THROW(dm_->OpenQuery("SELECT 1 FROM RDB$DATABASE WHERE 1 = ?", {}), ESqlError);
  EXPECT_TRUE(dm_->ZConnection.Connected());
  EXPECT_EQ(dm_->OpenQuery("SELECT 1 AS ONE FROM RDB$DATABASE")->FieldByName("ONE").AsInteger(), 1);
}

TEST_F(SqlLayer, OpeningOnAClosedConnectionConnectsFirst) {
  dm_->ZConnection.Disconnect();
  EXPECT_FALSE(dm_->ZConnection.Connected());
  EXPECT_EQ(dm_->OpenQuery("SELECT 7 AS N FROM RDB$DATABASE")->FieldByName("N").AsInteger(), 7);
  EXPECT_TRUE(dm_->ZConnection.Connected());
}

TEST_F(SqlLayer, MsSqlHasNoDriver) {
  dm_->ZConnection.Disconnect();
  std::string reported;
  dm_->ConnectFailed = [&](const std::string& m) { reported = m; };
  dm_->SqlConnect(1, "localhost", "administrator", "");
  EXPECT_EQ(reported, "Requested database driver was not found");
  EXPECT_FALSE(dm_->ZConnection.Connected());
  try {
    dm_->OpenQuery("SELECT 1 FROM RDB$DATABASE");
    FAIL();
  } catch (const ESqlError& e) {
    EXPECT_STREQ(e.what(), "Requested database driver was not found");
  }
}

TEST_F(SqlLayer, TableAppendsAndEditsRowsWithConvertedValues) {
  Sql({"CREATE TABLE K (ACCOUNTNUM VARCHAR(16) NOT NULL PRIMARY KEY, SURNAME VARCHAR(20), "
       "DOLLAVAIL NUMERIC(15,4), LST_PU_DTE DATE, N INTEGER)",
       "CREATE TABLE NOKEY (A VARCHAR(5), B INTEGER)", "INSERT INTO NOKEY VALUES ('x', 1)",
       "INSERT INTO NOKEY VALUES ('x', 1)"});
  TSqlTable t(&dm_->ZConnection);
  t.TableName = "K";
  t.Open();
  t.Append();
  t.SetValue("ACCOUNTNUM", std::string("A7"));
  t.SetValue("SURNAME", std::string("O'Brien é"));
  t.SetValue("DOLLAVAIL", std::string("12.3456"));
  t.SetValue("LST_PU_DTE", std::string("03/02/2026"));
  t.Post();
  ASSERT_EQ(t.RecordCount(), 1);
  EXPECT_EQ(t.FieldByName("SURNAME").AsString(), "O'Brien é");
  EXPECT_EQ(t.FieldByName("DOLLAVAIL").AsString(), "12.3456");
  EXPECT_EQ(t.FieldByName("LST_PU_DTE").AsString(), "03/02/2026");
  t.SetValue("N", std::int64_t{5});
  t.SetValue("DOLLAVAIL", 1.5);
  t.Post();
  EXPECT_EQ(t.FieldByName("N").AsInteger(), 5);
  EXPECT_EQ(t.FieldByName("DOLLAVAIL").AsString(), "1.5");
  // A refused row and a value the column cannot take leave the table unchanged.
  t.BeforePost = [](TSqlQuery&) { throw ESqlError("refused"); };
  t.SetValue("N", std::int64_t{6});
  EXPECT_THROW(t.Post(), ESqlError);
  t.Cancel();
  t.BeforePost = nullptr;
  try {
    t.SetValue("LST_PU_DTE", std::string("not a date"));
    FAIL();
  } catch (const ESqlError& e) {
    EXPECT_STREQ(e.what(), "'not a date' is not a valid date");
  }
  t.Post();  // nothing pending: nothing written
  t.Cancel();
  t.Refresh();
  EXPECT_EQ(t.FieldByName("N").AsInteger(), 5);
  // Without a primary key one matching row changes, not every equal one.
  TSqlTable n(&dm_->ZConnection);
  n.TableName = "NOKEY";
  n.Open();
  n.SetValue("B", std::int64_t{2});
  n.Post();
  EXPECT_EQ(dm_->OpenQuery("SELECT SUM(B) FROM NOKEY")->Fields(0).AsInteger(), 3);
  // A plain name is read as SQL reads it unquoted: in upper case.
  TSqlTable lower(&dm_->ZConnection);
  lower.TableName = "nokey";
  lower.Open();
  EXPECT_EQ(lower.RecordCount(), 2);
  TSqlTable bad(&dm_->ZConnection);
  bad.TableName = "K; DROP TABLE K";
  EXPECT_THROW(bad.Open(), ESqlError);
}

TEST_F(SqlLayer, TableReadsAnyRowDeletesTheCurrentOneAndTellsTheValuesToBeSaved) {
  Sql({"CREATE TABLE K (ACCOUNTNUM VARCHAR(16) NOT NULL PRIMARY KEY, N INTEGER)",
       "INSERT INTO K VALUES ('A1', 1)", "INSERT INTO K VALUES ('A2', NULL)",
       "INSERT INTO K VALUES ('A3', 3)"});
  TSqlTable t(&dm_->ZConnection);
  t.TableName = "K";
  t.Open();
  t.MoveTo(2);
  EXPECT_EQ(t.RowText(2, 0), "A3");  // any row, cursor unmoved
  EXPECT_EQ(t.RowText(1, 1), "");
  EXPECT_EQ(t.RowText(9, 0), "");
  EXPECT_EQ(t.FieldByName("ACCOUNTNUM").AsString(), "A2");
  // What Post would save: pending value, else the current one; NULL throughout for a new row.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.NewValue(1)));
  t.SetValue(1, std::int64_t{7});
  EXPECT_EQ(std::get<std::int64_t>(t.NewValue(1)), 7);
  EXPECT_EQ(std::get<std::string>(t.NewValue(0)), "A2");
  t.Append();
  EXPECT_TRUE(t.Appending());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(t.NewValue(0)));
  t.Cancel();
  // Delete drops pending values, removes only the current row and stays in place.
  t.SetValue(1, std::int64_t{8});
  t.Delete();
  EXPECT_FALSE(t.Modified());
  ASSERT_EQ(t.RecordCount(), 2);
  EXPECT_EQ(t.FieldByName("ACCOUNTNUM").AsString(), "A3");
  t.MoveTo(99);
  EXPECT_EQ(t.RecNo(), 2);
  t.Delete();  // the last row: the cursor moves to the new last one
  EXPECT_EQ(t.RecNo(), 1);
  EXPECT_EQ(t.FieldByName("ACCOUNTNUM").AsString(), "A1");
  t.Delete();
  EXPECT_TRUE(t.Eof());
  EXPECT_THROW(t.Delete(), ESqlError);
}

void OnTestSignal(int) {}

// The client library sets SIGINT and SIGTERM handlers of its own at its first attach (they shut
// it down on a thread of its own, racing with the program's end): the program's handlers must
// be in place again afterwards. ctest runs each case in a process of its own, so the attach
// below is the first one.
TEST(SqlConnectionSignals, FirstAttachKeepsTheProgramsHandlers) {
  struct sigaction own {}, before[2], after[2];
  own.sa_handler = OnTestSignal;
  sigemptyset(&own.sa_mask);
  const int signals[2] = {SIGINT, SIGTERM};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::sigaction(signals[i], &own, &before[i]), 0);
  }
  TTempDir dir;
  TSqlConnection::CreateDatabase(dir.File("POS.fdb"), "SYSDBA", "");
  TSqlConnection c;
  c.HostName = "embedded";
  c.Database = dir.File("POS.fdb");
  c.User = "SYSDBA";
  c.Connect();
  c.ExecuteDirect("CREATE TABLE T (ID INTEGER)");
  c.StartTransaction();
  c.ExecuteDirect("INSERT INTO T VALUES (1)");
  c.Commit();
  c.Disconnect();
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::sigaction(signals[i], &before[i], &after[i]), 0);
    EXPECT_EQ(after[i].sa_handler, &OnTestSignal) << "signal " << signals[i];
  }
}

TEST(SqlConnectionNames, EmbeddedAndServer) {
  TSqlConnection c;
  c.EmbeddedFolder = "/home/shop";
  EXPECT_EQ(c.ConnectString(), "/home/shop/POS.fdb");
  c.HostName = "embedded";
  EXPECT_EQ(c.ConnectString(), "/home/shop/POS.fdb");
  c.HostName = "server1";
  EXPECT_EQ(c.ConnectString(), "server1:POS");
  c.Port = 3051;
  EXPECT_EQ(c.ConnectString(), "server1/3051:POS");
}

}  // namespace
