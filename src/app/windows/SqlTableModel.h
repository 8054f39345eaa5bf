// A grid model over a TSqlTable, as a data-aware grid shows a dataset: one row per record, one
// column per field; the table's cursor is the grid's current row. Editing a cell changes the
// current record (pending until Post); Append adds a new record shown as the last row.
// Moving to another row posts pending changes first. Text is Windows-1252 in the table and
// converted at this edge. Failures of the table (ESqlError) reach the caller.
#pragma once

#include <QAbstractTableModel>

#include <functional>

#include "db/SqlQuery.h"

namespace tallimo::app {

class TSqlTableModel : public QAbstractTableModel {
  Q_OBJECT
 public:
  explicit TSqlTableModel(db::TSqlTable* table, QObject* parent = nullptr);

  db::TSqlTable* Table() const { return table_; }

  // ---- Dataset operations (the navigator's buttons) ----
  void Open();                 // opens the table when it is closed
  void MoveTo(int row);        // 0-based; posts pending changes first
  void Append();               // posts pending changes, then starts a new last row
  void Delete();               // the current row
  void Post();
  void Cancel();
  void Refresh();              // posts pending changes, reads every row again, keeps the row
  int CurrentRow() const;      // 0-based; the new row while appending; -1 when empty
  bool Editing() const { return table_->Modified(); }
  // Resets the model to what the table holds now (after a failure of the table).
  void Reload();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // Empty text sets NULL. A failure (the pending row of another row cannot be saved, a value
  // the field cannot take) goes to FailureHandler, called inside the catch block.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  std::function<void(const char* where)> FailureHandler;

 signals:
  void StateChanged();  // editing began or ended, or the current row changed

 private:
  QString CellText(int row, int column) const;
  // Runs `change` inside a reset of the model; StateChanged follows, also when it throws (the
  // exception goes on).
  template <typename F>
  void ResetAround(F&& change);

  db::TSqlTable* table_;
};

}  // namespace tallimo::app
