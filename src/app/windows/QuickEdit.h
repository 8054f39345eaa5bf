// TfQuickEdit: the rows of the SQL table TRACKER in a grid with a record navigator, so that the
// operator can look at and correct accounts at the server. Created hidden at start-up, shown
// (not modally) from the main window's menu; the table stays open once shown. Edits take no
// named table locks. A failure of the table goes to the crash reporter and is shown under the
// grid; the window stays open and a row that failed to save stays in editing.
#pragma once

#include <QWidget>

#include <array>

#include "db/SqlQuery.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTableView;
class QToolButton;

namespace tallimo::app {

class TSqlTableModel;

class TfQuickEdit : public QWidget {
  Q_OBJECT
 public:
  enum TNavigateBtn { nbFirst, nbPrior, nbNext, nbLast, nbInsert, nbDelete, nbEdit, nbPost,
                      nbCancel, nbRefresh, kNavigateButtons };

  // FormCreate: the window maximised (hidden until shown); ZTable1 on the given connection.
  explicit TfQuickEdit(db::TSqlConnection* connection);
  ~TfQuickEdit() override;

  // Runs before each edited or inserted row is saved: a NULL in a 32-bit integer, floating
  // point or BCD field becomes 0; other kinds (16-bit integers among them) keep their NULL.
  static void ZTable1BeforePost(db::TSqlQuery& table);

  // A navigator button, as a click on it.
  void NavigatorClick(TNavigateBtn button);

  db::TSqlTable ZTable1;
  QLabel* lSelect;
  QComboBox* ComboBox1;
  QTableView* DBGrid1;
  QWidget* DBNavigator1;
  std::array<QToolButton*, kNavigateButtons> NavButtons;
  QPushButton* Button1;
  QLabel* lError;  // the last failure of the table, until the next action succeeds
  TSqlTableModel* Model() const { return model_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void Failed(const char* where);
  void SyncGrid();      // the grid's current row follows the table's
  void UpdateButtons();

  TSqlTableModel* model_;
  bool syncing_ = false;
};

}  // namespace tallimo::app
