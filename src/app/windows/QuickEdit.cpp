// The Quick Edit window; see QuickEdit.h.
#include "app/windows/QuickEdit.h"

#include <QComboBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <variant>

#include "app/windows/MyMsgBox.h"
#include "app/windows/SqlTableModel.h"
#include "core/CrashReport.h"
#include "core/MessageBox.h"

namespace tallimo::app {

namespace {

struct TNavigateInfo {
  const char* glyph;
  const char* hint;
};

// Entry i must describe enumerator i of TNavigateBtn, because the constructor's loop casts the
// array index straight to TNavigateBtn for the click handler.
constexpr TNavigateInfo kNavigate[TfQuickEdit::kNavigateButtons] = {
    {"|\u25C0", "First record"}, {"\u25C0", "Prior record"},  {"\u25B6", "Next record"},
    {"\u25B6|", "Last record"},  {"+", "Insert record"},      {"\u2212", "Delete record"},
    {"\u25B2", "Edit record"},   {"\u2714", "Post edit"},     {"\u2716", "Cancel edit"},
    {"\u21BB", "Refresh data"}};

}  // namespace

TfQuickEdit::TfQuickEdit(db::TSqlConnection* connection) : QWidget(nullptr, Qt::Window) {
  setObjectName(QStringLiteral("fQuickEdit"));
  setWindowTitle(QStringLiteral("Quick Edit"));
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(11);
  setFont(font);

  // ZTable1 gets its connection, table name and BeforePost hook here but stays closed; FormShow
  // opens it the first time the window is shown.
  ZTable1.SetConnection(connection);
  ZTable1.TableName = "TRACKER";
  ZTable1.BeforePost = &TfQuickEdit::ZTable1BeforePost;
  model_ = new TSqlTableModel(&ZTable1, this);
  // setData runs while the grid's editor commits, where no caller can catch an exception, so its
  // failures come back through this handler to be reported and shown in lError.
  model_->FailureHandler = [this](const char* where) { Failed(where); };

  lSelect = new QLabel(QStringLiteral("Select table"), this);
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName(QStringLiteral("ComboBox1"));
  ComboBox1->setEditable(false);
  ComboBox1->addItem(QStringLiteral("TRACKER"));

  DBGrid1 = new QTableView(this);
  DBGrid1->setObjectName(QStringLiteral("DBGrid1"));
  DBGrid1->setModel(model_);
  DBGrid1->setSelectionBehavior(QAbstractItemView::SelectItems);
  DBGrid1->setSelectionMode(QAbstractItemView::SingleSelection);
  // AnyKeyPressed lets typing start an edit of the current cell; with one selectable cell there is
  // one current cell, whose row SyncGrid ties to the table's cursor.
  DBGrid1->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                           QAbstractItemView::AnyKeyPressed);
  DBGrid1->verticalHeader()->setDefaultSectionSize(18);

  DBNavigator1 = new QWidget(this);
  DBNavigator1->setObjectName(QStringLiteral("DBNavigator1"));
  auto* navLayout = new QHBoxLayout(DBNavigator1);
  navLayout->setContentsMargins(0, 0, 0, 0);
  navLayout->setSpacing(0);
  // The loop index doubles as the TNavigateBtn value, so NavButtons[i], kNavigate[i] and the click
  // handler all rely on the same order.
  for (int i = 0; i < kNavigateButtons; ++i) {
    auto* b = new QToolButton(DBNavigator1);
    b->setText(QString::fromUtf8(kNavigate[i].glyph));
    b->setToolTip(QString::fromUtf8(kNavigate[i].hint));
    b->setFixedSize(30, 25);
    navLayout->addWidget(b);
    NavButtons[i] = b;
    connect(b, &QToolButton::clicked, this, [this, i] { NavigatorClick(static_cast<TNavigateBtn>(i)); });
  }

  // close hides the window without destroying it, so a later show finds the table still open with
  // its current row.
  Button1 = new QPushButton(QStringLiteral("Close"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  connect(Button1, &QPushButton::clicked, this, &QWidget::close);

  lError = new QLabel(this);
  lError->setObjectName(QStringLiteral("lError"));
  lError->setStyleSheet(QStringLiteral("color: #b00000;"));
  lError->setWordWrap(true);

  auto* top = new QHBoxLayout();
  top->addWidget(lSelect);
  top->addWidget(ComboBox1);
  top->addStretch(1);
  top->addWidget(DBNavigator1);
  top->addSpacing(20);
  top->addWidget(Button1);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->addLayout(top);
  layout->addWidget(DBGrid1, 1);
  layout->addWidget(lError);

  connect(DBGrid1->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            // syncing_ is set while SyncGrid moves the grid itself; without this check that move
            // would come back here and call MoveTo a second time.
            if (syncing_ || !current.isValid()) return;
            try {
              // MoveTo posts a pending row before moving; if that save throws, the table's cursor
              // has not moved, so SyncGrid puts the grid back on the row still in editing.
              model_->MoveTo(current.row());
              lError->clear();
            } catch (...) {
              Failed("fQuickEdit.DBGrid1");
              SyncGrid();  // back to the row still in editing
            }
          });
  // StateChanged follows navigation, cell edits, posts, cancels and resets, so the grid's current
  // row and the enabled buttons are refreshed from one place.
  connect(model_, &TSqlTableModel::StateChanged, this, [this] {
    SyncGrid();
    UpdateButtons();
  });
  // After a reset the grid's current index may no longer match the table's row, so the grid is
  // pointed at it again.
  connect(model_, &QAbstractItemModel::modelReset, this, [this] { SyncGrid(); });

  // FormCreate: maximised (takes effect when the window is first shown); its normal size is the
  // whole screen too, for desktops whose window manager does not maximise.
  if (QScreen* screen = QGuiApplication::primaryScreen()) setGeometry(screen->availableGeometry());
  setWindowState(windowState() | Qt::WindowMaximized);
  // The table is still closed here, so every button that needs an open table starts disabled;
  // FormShow's Open emits StateChanged, which enables them.
  UpdateButtons();
}

TfQuickEdit::~TfQuickEdit() = default;

// Every field is checked, but only the numeric kinds listed are filled. For example, a new row
// with a Float field left blank is saved with 0, while a blank text field stays NULL. The same
// int64 zero is written for Float and BCD fields.
void TfQuickEdit::ZTable1BeforePost(db::TSqlQuery& table) {
  for (int i = 0; i < table.FieldCount(); ++i) {
    const db::TFieldType kind = table.Fields(i).DataType();
    if (kind != db::TFieldType::Integer && kind != db::TFieldType::Float &&
        kind != db::TFieldType::BCD) {
      continue;
    }
    // NewValue is the value about to be saved; std::monostate is the NULL case.
    if (std::holds_alternative<std::monostate>(table.NewValue(i))) {
      table.SetValue(i, db::TSqlValue{std::int64_t{0}});
    }
  }
}

// Runs on every show, not only the first; Open returns at once while the table is already open.
void TfQuickEdit::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FormShow();
}

void TfQuickEdit::FormShow() {
  // Each show opens the table if it is closed; an open one keeps its rows and current row.
  try {
    model_->Open();
    lError->clear();
  } catch (...) {
    Failed("fQuickEdit.FormShow");
  }
  SyncGrid();
}

// row and last are read before the switch. On an empty table both are -1, so Prior, Next and Last
// do nothing. While appending to 5 records, row is 5 and last is 4: Next is skipped, and Prior
// calls MoveTo(4), which first posts the new row.
void TfQuickEdit::NavigatorClick(TNavigateBtn button) {
  try {
    const int row = model_->CurrentRow();
    const int last = ZTable1.RecordCount() - 1;
    switch (button) {
      case nbFirst: model_->MoveTo(0); break;
      case nbPrior: if (row > 0) model_->MoveTo(row - 1); break;
      case nbNext: if (row < last) model_->MoveTo(row + 1); break;
      case nbLast: if (last >= 0) model_->MoveTo(last); break;
      case nbInsert: model_->Append(); break;
      case nbDelete:
        // Confirmation is asked even for a new, unsaved row, which Delete then only cancels.
        if (row >= 0 && core::AskYesNo("Delete record?", "Confirm")) model_->Delete();
        break;
      case nbEdit: {
        const QModelIndex current = DBGrid1->currentIndex();
        // Opening the editor alone does not start editing; the table goes into editing only when
        // setData stores a changed value.
        if (current.isValid()) DBGrid1->edit(current);
        break;
      }
      case nbPost: model_->Post(); break;
      case nbCancel: model_->Cancel(); break;
      case nbRefresh: model_->Refresh(); break;
      // kNavigateButtons is the count, not a button; it is listed so that the switch names every
      // enumerator.
      case kNavigateButtons: break;
    }
    lError->clear();
  } catch (...) {
    Failed("fQuickEdit.DBNavigator1");
  }
  // Both run after a failure too: a failed Post leaves the row in editing, and the grid and
  // buttons must show that.
  SyncGrid();
  UpdateButtons();
}

// Must be called from inside a catch block. The bare throw below rethrows the exception being
// handled so its message can be read; with no exception active, it would call std::terminate.
void TfQuickEdit::Failed(const char* where) {
  core::ReportCurrentException(where);
  std::string message;
  try {
    throw;
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown failure";
  }
  // The what() text is treated as Windows-1252 bytes, like the table's own texts.
  lError->setText(AnsiToQString(message));
}

// Does nothing when the table has no current row or the grid is already on it. Otherwise the grid
// keeps its column: the grid at (2,3) with the table on row 5 becomes (5,3), or (5,0) when the
// grid has no current index.
void TfQuickEdit::SyncGrid() {
  const int row = model_->CurrentRow();
  if (row < 0) return;
  const QModelIndex current = DBGrid1->currentIndex();
  if (current.isValid() && current.row() == row) return;
  syncing_ = true;
  DBGrid1->setCurrentIndex(model_->index(row, current.isValid() ? current.column() : 0));
  syncing_ = false;
}

// While appending, CurrentRow is the new row, so navigation and Delete stay enabled. Edit is off
// while editing, since the row is already pending.
void TfQuickEdit::UpdateButtons() {
  const bool open = ZTable1.Active();
  const bool editing = model_->Editing();
  const bool rows = open && model_->CurrentRow() >= 0;
  NavButtons[nbFirst]->setEnabled(rows);
  NavButtons[nbPrior]->setEnabled(rows);
  NavButtons[nbNext]->setEnabled(rows);
  NavButtons[nbLast]->setEnabled(rows);
  NavButtons[nbInsert]->setEnabled(open);
  NavButtons[nbDelete]->setEnabled(rows);
  NavButtons[nbEdit]->setEnabled(rows && !editing);
  NavButtons[nbPost]->setEnabled(editing);
  NavButtons[nbCancel]->setEnabled(editing);
  NavButtons[nbRefresh]->setEnabled(open);
}

}  // namespace tallimo::app
