// A query on a TSqlConnection: statement text, positional parameters, the result rows held
// in memory after Open (so First/Next/Prior/RecNo work both ways), fields with name, kind,
// size and NULL-aware values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/SqlConnection.h"
#include "db/SqlValues.h"

namespace tallimo::db {

// Column kinds the program tells apart; everything else is one of the "other" kinds.
enum class TFieldType {
  String,    // CHAR, VARCHAR
  SmallInt,  // 16-bit integer
  Integer,   // 32-bit integer
  LargeInt,  // 64-bit integer
  Float,     // FLOAT, DOUBLE PRECISION
  BCD,       // NUMERIC/DECIMAL with decimals
  Date,
  DateTime,  // TIMESTAMP
  Time,
  Boolean,
  Blob,
  Memo,      // text BLOB
  Unknown,
};

class TSqlQuery;

class TField {
 public:
  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  // Declared length in characters for text, else the value's size in bytes.
  int Size() const { return size_; }

  // Current row's value. Requires an open query positioned on a row.
  bool IsNull() const;
  std::string AsString() const;    // text as stored; numbers and dates by FormatValue
  // Appends the text AsString gives to out (a row of a listing is built without a text per
  // field).
  void AppendText(std::string& out) const;
  std::int64_t AsInteger() const;  // NULL gives 0; BCD rounded towards zero
  double AsFloat() const;          // NULL gives 0
  // Date parts of a Date or DateTime value (false for NULL or other kinds).
  bool AsDateTime(int* y, int* m, int* d, int* hh, int* nn, int* ss) const;
  TSqlValue Value() const;          // NULL-aware
  // The exact value for a statement parameter: integers, NUMERIC as TSqlDecimal, DOUBLE,
  // dates, timestamps with their fraction of a second, text; NULL as std::monostate.
  TSqlValue ParamValue() const;

 private:
  friend class TSqlQuery;
  friend TSqlValue ValueForColumn(const TField& f, const TSqlValue& value);
  const unsigned char* Data() const;

  TSqlQuery* query_ = nullptr;
  std::string name_;
  TFieldType type_ = TFieldType::Unknown;
  unsigned sqlType_ = 0;
  int size_ = 0;
  int scale_ = 0;
  std::string relation_;  // table the column comes from; empty for an expression
  std::string column_;    // its name in that table
  unsigned offset_ = 0;
  unsigned nullOffset_ = 0;
};

class TSqlQuery {
 public:
  explicit TSqlQuery(TSqlConnection* connection = nullptr) : connection_(connection) {}
  ~TSqlQuery();
  TSqlQuery(const TSqlQuery&) = delete;
  TSqlQuery& operator=(const TSqlQuery&) = delete;

  void SetConnection(TSqlConnection* c) { Close(); connection_ = c; }
  const std::string& SQL() const { return sql_; }
  void SetSQL(const std::string& sql) { Close(); sql_ = sql; }
  // Positional parameters ("?" markers), in order; each reaches the database with the type
  // of its value (see TSqlValue).
  TSqlParams Params;

  // Runs the statement and reads its rows; connects first when the connection is closed.
  // Throws ESqlError (kTimedOutText when the database does not answer in time); the query stays
  // closed then.
  void Open();
  void Close();
  bool Active() const { return active_; }
  // Runs the statement as one that returns no rows; gives the rows affected.
  std::int64_t ExecSQL();
  // Closes and opens again.
  void Refresh();

  void First();
  void Next();
  void Prior();
  bool Eof() const { return !active_ || pos_ >= rows_.size(); }
  bool Bof() const { return pos_ == 0; }
  int RecNo() const { return active_ && !rows_.empty() ? static_cast<int>(pos_) + 1 : 0; }
  int RecordCount() const { return static_cast<int>(rows_.size()); }
  // Moves to row recNo (1 = first), clamped to the rows there are.
  void MoveTo(int recNo);

  int FieldCount() const { return static_cast<int>(fields_.size()); }
  TField& Fields(int i) { return fields_.at(i); }
  // Throws ESqlError("Field 'X' not found") when no field has the name.
  TField& FieldByName(const std::string& name);
  TField* FindField(const std::string& name);
  // The text of field `field` in row `row` (0-based) without moving the cursor.
  std::string RowText(int row, int field);

  // ---- Editing (rows of one table) ----
  // Append starts a new row; SetValue sets a column of the new row, or of the current row
  // (which starts editing it). Text is converted to the column's kind first (ValueForColumn),
  // and SetValue throws ESqlError for text the column cannot hold. Post writes the row (INSERT,
  // or UPDATE of the current row found by the table's primary key, else by all its old values)
  // and reads the rows again; pending values are not visible through Fields until then. Cancel
  // drops them. Throws ESqlError (the row stays pending after a failed Post).
  void Append();
  void SetValue(const std::string& field, const TSqlValue& value);
  void SetValue(int field, const TSqlValue& value);
  void Post();
  void Cancel();
  bool Modified() const { return appending_ || !pending_.empty(); }
  bool Appending() const { return appending_; }
  // The value field `field` will be saved with: its pending value, else NULL for a new row
  // and the current value for an edited one.
  TSqlValue NewValue(int field) const;
  bool HasPendingValue(int field) const { return pending_.count(field) != 0; }
  // Deletes the current row (found again as Post finds it for an update) and reads the rows
  // again, staying at the same position. Drops pending values first. Throws ESqlError.
  void Delete();
  // Called at the start of Post; may throw to refuse the row.
  std::function<void(TSqlQuery&)> BeforePost;

 private:
  friend class TField;
  struct TFetched;
  // Reads the statement's fields and rows into out (on the connection's executor).
  static void Fetch(void* stmt, void* tra, const TSqlParams& params, TFetched& out);
  std::string EditTable() const;
  std::vector<std::string> KeyColumns(const std::string& table);
  // " WHERE ..." finding the current row again; its parameters are appended to params.
  std::string CurrentRowCondition(const std::string& table, TSqlParams& params);
  void Reread(int keepRecNo);

  bool appending_ = false;
  std::map<int, TSqlValue> pending_;  // by field index

  TSqlConnection* connection_;
  std::string sql_;
  bool active_ = false;
  std::vector<TField> fields_;
  std::vector<std::vector<unsigned char>> rows_;
  size_t pos_ = 0;
};

// A table's rows: SELECT * of TableName, editable
// through the query's editing operations. TableName must be a plain identifier.
class TSqlTable : public TSqlQuery {
 public:
  explicit TSqlTable(TSqlConnection* connection = nullptr) : TSqlQuery(connection) {}
  std::string TableName;
  // Throws ESqlError for a TableName that is not a plain identifier.
  void Open();
};

// The text of a value by the record listing rules: integers in decimal, floating point
// in general form with up to 15 significant digits, BCD with its decimals (trailing zeros
// dropped), dates "dd/mm/yyyy", date-times "dd/mm/yyyy hh:nn:ss" (no time at midnight). A
// floating point value that is not finite has no text ("").
std::string FormatFloat(double v);
std::string FormatScaled(std::int64_t v, int scale);

}  // namespace tallimo::db
