// The Quick Edit window over TRACKER on an embedded database.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTableView>
#include <QTest>

#include "app/windows/QuickEdit.h"
#include "app/windows/SqlTableModel.h"
#include "core/MessageBox.h"
#include "support/DbFixture.h"

using namespace tallimo::app;
using tallimo::test::EmbeddedDb;

namespace {

// The fixture's TRACKER table has integer, small and big integer, floating point, two BCD and date
// columns with no defaults, and two accounts with only a surname set. Row lets a test compare
// every stored amount column as one string.
class QuickEdit : public EmbeddedDb {
 protected:
  void SetUp() override {
    // The base fixture's setup runs first, before Sql is used to build the table.
    EmbeddedDb::SetUp();
    // No defaults: what is saved for an empty field is what the window sends.
    Sql({"CREATE TABLE TRACKER (ACCOUNTNUM VARCHAR(16) NOT NULL PRIMARY KEY, "
         "SURNAME VARCHAR(20), LST_PU_NUM INTEGER, OFFRITEM SMALLINT, RATE DOUBLE PRECISION, "
         "DOLLAVAIL NUMERIC(15,4), POINTS NUMERIC(9,2), BIG BIGINT, JOINDATE DATE)",
         "INSERT INTO TRACKER (ACCOUNTNUM, SURNAME) VALUES ('1000001', 'Smith')",
         "INSERT INTO TRACKER (ACCOUNTNUM, SURNAME) VALUES ('1000002', 'Jones')"});
  }
  // The stored columns of one account, NULL as "null".
  std::string Row(const std::string& account) {
    // Columns come back in this fixed order, with NULL shown as "null" and a missing account as
    // "gone". For example, "0,null,0,0,0,null,null,Ng" means LST_PU_NUM 0, OFFRITEM NULL, RATE 0,
    // DOLLAVAIL 0, POINTS 0, BIG NULL, JOINDATE NULL, SURNAME Ng.
    auto q = dm_->OpenQuery(
        "SELECT LST_PU_NUM, OFFRITEM, RATE, DOLLAVAIL, POINTS, BIG, JOINDATE, SURNAME "
        "FROM TRACKER WHERE ACCOUNTNUM = '" + account + "'");
    if (q->Eof()) return "gone";
    std::string out;
    for (int i = 0; i < q->FieldCount(); ++i) {
      out += (i ? "," : "") + (q->Fields(i).IsNull() ? std::string("null") : q->Fields(i).AsString());
    }
    return out;
  }
};

// The model's columns follow the table's order: 0 is ACCOUNTNUM, 1 is SURNAME, 2 is LST_PU_NUM and
// 3 is OFFRITEM. Posting leaves the error label empty and the model out of edit mode, with the new
// row kept.
TEST_F(QuickEdit, InsertedRowWithEmptyAmountsSavesZerosInIntegerFloatAndBcdColumnsOnly) {
  TfQuickEdit window(&dm_->ZConnection);
  EXPECT_EQ(window.windowTitle(), QStringLiteral("Quick Edit"));
  window.show();
  TSqlTableModel* model = window.Model();
  ASSERT_TRUE(window.ZTable1.Active()) << window.lError->text().toStdString();
  ASSERT_EQ(model->rowCount(), 2);
  EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("ACCOUNTNUM"));

  // Insert appends an empty row at index 2, after the two accounts.
  window.NavigatorClick(TfQuickEdit::nbInsert);
  ASSERT_EQ(model->rowCount(), 3);
  EXPECT_TRUE(model->setData(model->index(2, 0), QStringLiteral("1000003")));
  EXPECT_TRUE(model->setData(model->index(2, 1), QStringLiteral("Ng")));
  EXPECT_EQ(model->data(model->index(2, 1)).toString(), QStringLiteral("Ng"));
  window.NavigatorClick(TfQuickEdit::nbPost);
  EXPECT_TRUE(window.lError->text().isEmpty()) << window.lError->text().toStdString();
  EXPECT_FALSE(model->Editing());
  EXPECT_EQ(model->rowCount(), 3);
  // 32-bit integer, floating point and BCD become 0; 16- and 64-bit integers and dates keep NULL.
  EXPECT_EQ(Row("1000003"), "0,null,0,0,0,null,null,Ng");

  // An edited row is saved the same way; an emptied field is NULL before the rule.
  window.NavigatorClick(TfQuickEdit::nbFirst);
  EXPECT_TRUE(model->setData(model->index(0, 1), QStringLiteral("Smyth")));
  // Column 3 is OFFRITEM, the 16-bit integer. A typed "3" is stored as 3, and emptying it
  // afterwards stores NULL, because the zero rule does not cover 16-bit columns.
  EXPECT_TRUE(model->setData(model->index(0, 3), QStringLiteral("3")));
  window.NavigatorClick(TfQuickEdit::nbPost);
  EXPECT_EQ(Row("1000001"), "0,3,0,0,0,null,null,Smyth");
  EXPECT_TRUE(model->setData(model->index(0, 3), QString()));
  window.NavigatorClick(TfQuickEdit::nbPost);
  EXPECT_EQ(Row("1000001"), "0,null,0,0,0,null,null,Smyth");
}

// A row that breaks NOT NULL on ACCOUNTNUM is refused. The error shows in lError, the row stays in
// editing and the window stays open. Cancel then discards the inserted row, leaving the two
// original accounts.
TEST_F(QuickEdit, RefusedRowStaysInEditingAndTheWindowOpen) {
  TfQuickEdit window(&dm_->ZConnection);
  window.show();
  TSqlTableModel* model = window.Model();
  window.NavigatorClick(TfQuickEdit::nbInsert);
  model->setData(model->index(2, 1), QStringLiteral("NoAccount"));  // ACCOUNTNUM is NOT NULL
  window.NavigatorClick(TfQuickEdit::nbPost);
  EXPECT_FALSE(window.lError->text().isEmpty());
  EXPECT_TRUE(model->Editing());
  EXPECT_TRUE(window.isVisible());
  window.NavigatorClick(TfQuickEdit::nbCancel);
  EXPECT_FALSE(model->Editing());
  EXPECT_EQ(model->rowCount(), 2);
}

TEST_F(QuickEdit, NavigatorMovesAndDeletesAndASecondShowKeepsTheCurrentRow) {
  TfQuickEdit window(&dm_->ZConnection);
  window.show();
  TSqlTableModel* model = window.Model();
  // Rows are counted from 0, so with two accounts Last selects row 1, and the grid's current index
  // follows the model.
  window.NavigatorClick(TfQuickEdit::nbLast);
  EXPECT_EQ(model->CurrentRow(), 1);
  EXPECT_EQ(window.DBGrid1->currentIndex().row(), 1);
  window.hide();
  // This row is inserted behind the window's back while it is hidden.
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM) VALUES ('1000009')"});
  window.show();
  EXPECT_EQ(model->CurrentRow(), 1);
  EXPECT_EQ(model->rowCount(), 2);  // rows are read again only by the refresh button
  window.NavigatorClick(TfQuickEdit::nbRefresh);
  EXPECT_EQ(model->rowCount(), 3);
  // Refresh reads the new row but keeps the same current row index.
  EXPECT_EQ(model->CurrentRow(), 1);
  window.NavigatorClick(TfQuickEdit::nbPrior);
  EXPECT_EQ(model->CurrentRow(), 0);
  // Delete asks first; without windows the question is answered No.
  window.NavigatorClick(TfQuickEdit::nbDelete);
  EXPECT_EQ(model->rowCount(), 3);
  tallimo::app::TfQuickEdit* w = &window;
  // With every question answered Yes, Delete removes the current row 0, which is account 1000001.
  // The hook is reset right after the click.
  tallimo::core::SetMessageBoxHooks(nullptr, [](const std::string&, const std::string&) { return true; });
  w->NavigatorClick(TfQuickEdit::nbDelete);
  tallimo::core::SetMessageBoxHooks(nullptr, nullptr);
  EXPECT_EQ(model->rowCount(), 2);
  EXPECT_EQ(Row("1000001"), "gone");
}

}  // namespace
