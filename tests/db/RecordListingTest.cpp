// FieldsOf and RecordLine over real tables: every supported column kind with NULLs, the
// unsupported kinds, and the field list rules.
#include <gtest/gtest.h>

#include "support/DbFixture.h"

using namespace tallimo::net;

using namespace tallimo::db;
using namespace tallimo::test;

namespace {

using RecordListing = EmbeddedDb;

// Three rows exercise FieldsOf and RecordLine: one with a value in every column, one all NULL, one
// with empty, zero and boundary values.
TEST_F(RecordListing, EverySupportedKindWithValuesAndNulls) {
  Sql({"CREATE TABLE K (C VARCHAR(35), F CHAR(3), S SMALLINT, I INTEGER, D DOUBLE PRECISION, "
       "R FLOAT, B NUMERIC(15,4), B2 NUMERIC(4,1), DT DATE, TS TIMESTAMP)",
       "INSERT INTO K VALUES ('Ren\xE9\xA6x', 'ab', -7, 2147483647, 0.1, 2.5, 1234.5600, -12.5, "
       "'2026-02-03', '2026-12-31 13:04:05')",
       "INSERT INTO K VALUES (NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)",
       "INSERT INTO K VALUES ('', 'xyz', 0, -1, 1e20, 0, 0, 0, '1999-12-31', '2000-01-01 00:00:00')"});
  auto q = dm_->OpenQuery("SELECT * FROM K");
  std::string desc, names;
  // An empty field list asks for every column, in table order.
  TDM::FieldsOf(*q, "", desc, names);
  // Text columns report one more than their declared length (35 gives 36, 3 gives 4);
  // NUMERIC(15,4) and NUMERIC(4,1) both report 34;3.
  EXPECT_EQ(desc, Bar("C;C;36;0|F;C;4;0|S;N;2;0|I;N;4;0|D;N;8;3|R;N;8;3|B;N;34;3|B2;N;34;3|"
                      "DT;D;4;0|TS;D;8;0"));
  EXPECT_EQ(names, Bar("C|F|S|I|D|R|B|B2|DT|TS"));
  // The parser is built from the names FieldsOf returned, so RecordLine writes exactly those
  // columns.
  TAwkParser p('\xA6', names);
  std::vector<std::string> rows;
  for (q->First(); !q->Eof(); q->Next()) rows.push_back(TDM::RecordLine(*q, p));
  // In the first row CHAR(3) keeps its padding ('ab '), NUMERIC drops trailing zeros and dates
  // come out day first.
  ASSERT_EQ(rows.size(), 3u);
  // "|" inside a text value is written unchanged.
  EXPECT_EQ(rows[0], Bar("Ren\xE9|x|ab |-7|2147483647|0.1|2.5|1234.56|-12.5|03/02/2026|31/12/2026 13:04:05"));
  // A row of NULLs gives ten empty fields.
  EXPECT_EQ(rows[1], Bar("|||||||||"));
  // An empty VARCHAR reads like a NULL, 1e20 is written 1E20 and a midnight timestamp loses its
  // time.
  EXPECT_EQ(rows[2], Bar("|xyz|0|-1|1E20|0|0|0|31/12/1999|01/01/2000"));
}

TEST_F(RecordListing, UnsupportedKindsFailUnlessLeftOut) {
  Sql({"CREATE TABLE U (ID INTEGER, T TIME, BI BIGINT, BO BOOLEAN, M BLOB SUB_TYPE TEXT)",
       "INSERT INTO U VALUES (1, '10:00:00', 5, TRUE, 'memo')"});
  // Each unsupported kind is asked for beside ID on its own, so every one must throw by itself.
  for (const char* col : {"T", "BI", "BO", "M"}) {
    auto q = dm_->OpenQuery("SELECT * FROM U");
    std::string desc = "x", names = "y";
    try {
      TDM::FieldsOf(*q, Bar(std::string("ID|") + col), desc, names);
      FAIL() << col;
    } catch (const ESqlError& e) {
      EXPECT_STREQ(e.what(), "Unsupported data type in TDM.FieldsOf");
    }
  }
  auto q = dm_->OpenQuery("SELECT * FROM U");
  std::string desc, names;
  // With those columns left out of the list, FieldsOf no longer throws.
  TDM::FieldsOf(*q, "ID", desc, names);
  EXPECT_EQ(desc, "ID;N;4;0");
}

TEST_F(RecordListing, FieldListRules) {
  Sql({"CREATE TABLE T (ACCOUNTNUM VARCHAR(16), SURNAME VARCHAR(35), SALEDATE DATE)",
       "INSERT INTO T VALUES ('A1', 'Smith', NULL)"});
  struct Case {
    const char* fields;
    const char* desc;
    const char* row;
  } cases[] = {
      {"SURNAME|ACCOUNTNUM", "ACCOUNTNUM;C;17;0|SURNAME;C;36;0", "A1|Smith"},  // table order
      {"surname", "", ""},                                                     // case-sensitive
      {"NOPE|OTHER", "", ""},
      {"SALEDATE|SALEDATE", "SALEDATE;D;4;0|SALEDATE;D;4;0", "|"},             // NULL date: empty
      {"SURNAM", "", ""},                                                      // whole names only
      {" \t", "ACCOUNTNUM;C;17;0|SURNAME;C;36;0|SALEDATE;D;4;0", "A1|Smith|"},
  };
  for (const auto& c : cases) {
    // The query stays closed here, so FieldsOf must open it; it closes it again, hence the Open
    // before RecordLine.
    TSqlQuery q(&dm_->ZConnection);
    q.SetSQL("SELECT * FROM T");
    std::string desc, names;
    TDM::FieldsOf(q, Bar(c.fields), desc, names);
    EXPECT_FALSE(q.Active()) << "a query FieldsOf opened is closed again";
    EXPECT_EQ(desc, Bar(c.desc)) << c.fields;
    q.Open();
    EXPECT_EQ(TDM::RecordLine(q, TAwkParser('\xA6', names)), Bar(c.row)) << c.fields;
  }
}

}  // namespace
