// The grid model; see SqlTableModel.h.
#include "app/windows/SqlTableModel.h"

#include <variant>

#include "app/windows/MyMsgBox.h"

namespace tallimo::app {

TSqlTableModel::TSqlTableModel(db::TSqlTable* table, QObject* parent)
    : QAbstractTableModel(parent), table_(table) {}

// endResetModel must pair with beginResetModel on failure too, or the view stays in a reset that
// never ends. The table may have partly changed, so the view re-reads it either way.
template <typename F>
void TSqlTableModel::ResetAround(F&& change) {
  beginResetModel();
  try {
    change();
  } catch (...) {
    endResetModel();
    emit StateChanged();
    throw;
  }
  endResetModel();
  emit StateChanged();
}

// An empty reset: the view drops what it knows and asks rowCount and data again from the table as
// it is now. setData queues it after a failure.
void TSqlTableModel::Reload() {
  beginResetModel();
  endResetModel();
  emit StateChanged();
}

// On failure the reset is closed without StateChanged: the table is still closed, so there is no
// row or editing state to show.
void TSqlTableModel::Open() {
  if (table_->Active()) return;
  beginResetModel();
  try {
    table_->Open();
  } catch (...) {
    endResetModel();
    throw;
  }
  endResetModel();
  emit StateChanged();
}

// RecNo is 1-based, and the row being appended sits after the saved ones. With 3 records and RecNo
// 2 the result is 1; while appending it is 3; with no records and no append it is -1.
int TSqlTableModel::CurrentRow() const {
  if (table_->Appending()) return table_->RecordCount();
  return table_->RecordCount() == 0 ? -1 : table_->RecNo() - 1;
}

void TSqlTableModel::MoveTo(int row) {
  // Moving to the row already current returns before Post, so clicking the row in editing keeps it
  // pending.
  if (!table_->Active() || row == CurrentRow()) return;
  if (Editing()) Post();
  // The table's RecNo is 1-based, hence row + 1. If Post above throws, this line is never reached
  // and the cursor stays put.
  table_->MoveTo(row + 1);
  emit StateChanged();
}

void TSqlTableModel::Append() {
  if (!table_->Active()) return;
  if (Editing()) Post();
  // The saved record count is the index where the new row appears, since rowCount adds one while
  // appending. It is taken after Post, which resets the model.
  const int row = table_->RecordCount();
  beginInsertRows(QModelIndex(), row, row);
  table_->Append();
  endInsertRows();
  emit StateChanged();
}

void TSqlTableModel::Delete() {
  if (!table_->Active() || CurrentRow() < 0) return;
  // A new row has not been saved yet, so dropping it with Cancel is enough.
  if (table_->Appending()) {
    Cancel();
    return;
  }
  ResetAround([&] { table_->Delete(); });
}

void TSqlTableModel::Post() {
  if (!Editing()) return;
  ResetAround([&] { table_->Post(); });  // a row that fails to save stays pending (in editing)
}

void TSqlTableModel::Cancel() {
  if (!Editing()) return;
  ResetAround([&] { table_->Cancel(); });
}

void TSqlTableModel::Refresh() {
  if (!table_->Active()) {
    Open();
    return;
  }
  if (Editing()) Post();
  // keep is the position after posting, restored after the re-read. Record 7 of 10 stays at
  // position 7, which is not necessarily the same record if rows before it changed.
  const int keep = table_->RecNo();
  ResetAround([&] {
    table_->Refresh();
    table_->MoveTo(keep);
  });
}

int TSqlTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid() || !table_->Active()) return 0;
  return table_->RecordCount() + (table_->Appending() ? 1 : 0);
}

int TSqlTableModel::columnCount(const QModelIndex& parent) const {
  if (parent.isValid() || !table_->Active()) return 0;
  return table_->FieldCount();
}

QString TSqlTableModel::CellText(int row, int column) const {
  const bool current = row == CurrentRow();
  // Only the current row holds unsaved values: a new row takes every cell from NewValue, and an
  // edited row takes only the columns with a pending value; all other cells show the stored row.
  if (current && (table_->Appending() || table_->HasPendingValue(column))) {
    return AnsiToQString(db::SqlValueText(table_->NewValue(column)));
  }
  return AnsiToQString(table_->RowText(row, column));
}

QVariant TSqlTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount()) {
    return QVariant();
  }
  // EditRole returns the same text as the display, so the editor opens with what is shown and
  // setData can compare against it.
  if (role == Qt::DisplayRole || role == Qt::EditRole) return CellText(index.row(), index.column());
  if (role == Qt::TextAlignmentRole) {
    switch (table_->Fields(index.column()).DataType()) {
      case db::TFieldType::SmallInt:
      case db::TFieldType::Integer:
      case db::TFieldType::LargeInt:
      case db::TFieldType::Float:
      case db::TFieldType::BCD:
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
      default:
        return QVariant(Qt::AlignLeft | Qt::AlignVCenter);
    }
  }
  return QVariant();
}

QVariant TSqlTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return QVariant();
  if (orientation == Qt::Horizontal) {
    if (section < 0 || section >= columnCount()) return QVariant();
    return AnsiToQString(table_->Fields(section).FieldName());
  }
  if (section == CurrentRow()) {
    return Editing() ? QStringLiteral("\u270E") : QStringLiteral("\u25B6");  // editing / current
  }
  return QString();
}

Qt::ItemFlags TSqlTableModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  if (table_->Fields(index.column()).DataType() != db::TFieldType::Blob) f |= Qt::ItemIsEditable;
  return f;
}

bool TSqlTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid()) return false;
  const QString text = value.toString();
  // An editor opened and closed without a change would otherwise start editing and force a later
  // Post.
  if (text == CellText(index.row(), index.column())) return false;  // nothing changed
  try {
    // SetValue writes the current record, so editing a cell of another row first posts the pending
    // row and moves the cursor there.
    MoveTo(index.row());
    if (text.isEmpty()) {
      table_->SetValue(index.column(), db::TSqlValue{});
    } else {
      table_->SetValue(index.column(), QStringToAnsi(text));
    }
  } catch (...) {
    if (FailureHandler) FailureHandler("fQuickEdit.DBGrid1");
    // Not now: the grid's editor is still committing.
    QMetaObject::invokeMethod(this, &TSqlTableModel::Reload, Qt::QueuedConnection);
    return false;
  }
  emit dataChanged(index, index);
  // The row's header marker switches to the editing sign, so the vertical header is refreshed too.
  emit headerDataChanged(Qt::Vertical, index.row(), index.row());
  emit StateChanged();
  return true;
}

}  // namespace tallimo::app
