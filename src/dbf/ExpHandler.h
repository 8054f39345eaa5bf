// Key and filter expressions: the expression language of index keys, index FOR conditions and
// dataset filters, as the NTX files shared with the other point-of-sale programs carry it, compiled
// once into a tree (TExpHandler) and evaluated many times against the current record of a table.
//
// The compiler reads records through TExpRecordSource, a small interface of its own; the table
// engine binds it to TDbfTable (ExpTableSource.h). All compile and evaluation failures are
// EDbfExpression with the fixed messages of DbfError.h.
//
// Hostile text is safe to compile: parenthesis and NOT nesting is limited to kMaxExpNesting levels
// and the tree to kMaxExpTreeDepth levels, both with "Expression is nested too deeply", so neither
// the compiler nor the evaluator recurses without bound. Phase 2 of the compile is linear.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dbf/ExpFunctions.h"

namespace tallimo::dbf {

// Parenthesised groups (also the implied group of a NOT, and function arguments) nested deeper
// than this fail to compile.
inline constexpr int kMaxExpNesting = 200;
// A tree deeper than this fails to compile (a chain of 2000 "+" operators is deeper).
inline constexpr int kMaxExpTreeDepth = 1000;

// ---------------------------------------------------------------------------------------------
// The record an expression reads. Field indexes are 0-based. Implementations must keep every
// reference returned valid until the next record change.
struct TExpField {
  std::string name;  // upper case, at most 10 characters
  char type = 'C';   // type letter: C N F D L M B G (others read as text)
  int width = 0;     // full width in the record
  int decimals = 0;
};

class TExpRecordSource {
 public:
  virtual ~TExpRecordSource() = default;
  // The table file's base name in upper case ("TRACKLOG"); qualified names are "TRACKLOG.FIELD".
  virtual std::string TableName() const = 0;
  virtual int FieldCount() const = 0;
  virtual const TExpField& Field(int index) const = 0;
  // The field's bytes in the current record (exactly Field(index).width bytes).
  virtual std::string_view FieldBytes(int index) const = 0;
  // The memo text of a memo field on the current record ("" when none).
  virtual std::string MemoText(int index) const = 0;
  virtual int64_t RecNo() const = 0;
  virtual bool Deleted() const = 0;
  virtual bool Bof() const = 0;
  virtual bool Eof() const = 0;
};

// ---------------------------------------------------------------------------------------------
// Index keys (NTX): kind, size and decimals are fixed by evaluating the key once.
struct TExpKeyInfo {
  char kind = 'C';   // 'C' text (also Boolean keys, size 1), 'N' number, 'D' date
  int size = 0;      // key size in bytes
  int decimals = 0;  // for 'N' keys
};

// The bytes of a numeric key: |v| formatted with `decimals` decimals right-aligned in `size`
// characters, spaces turned into "0"; for a negative value every digit c becomes the character
// 92 - c ("0" → ",", "9" → "#"), the point staying. A value too wide for the key, or not finite,
// gives the largest key of its sign (all "9", the point kept), so the key order stays monotonic.
std::string NumberKey(double v, int size, int decimals);
// Eight digits yyyymmdd; 8 spaces for no date, as the other programs of the shop write it (files
// of older writers may hold "00000000" instead: the index code finds both).
std::string DateKey(double julianDay);
// Turns a search text into key bytes for a key of that kind (seek): 'C' loses its trailing spaces;
// 'N' reads the text as a number (0 when it is none) and formats it with NumberKey; 'D' reads
// 8 digits yyyymmdd or dd/mm/yyyy (8 spaces when it is neither).
std::string SearchKey(const TExpKeyInfo& info, std::string_view text);

// Orders two values of the same key kind (Text byte by byte after trailing spaces are removed,
// shorter prefix first; numbers and dates by value; Booleans false first). -1, 0 or 1.
// Values of different kinds (numeric kinds 4–7 count as one) raise EDbfError
// "Variant types mismatch for compare".
int CompareKeyValues(const TExpValue& a, const TExpValue& b);

// ---------------------------------------------------------------------------------------------
namespace expr {
class TNode;
struct TEvalContext;
}  // namespace expr

// A compiled expression. Not copyable. The record source must outlive the handler (or the next
// Compile). Not thread-safe: evaluation reuses buffers held in the tree.
class TExpHandler {
 public:
  TExpHandler();
  ~TExpHandler();
  TExpHandler(const TExpHandler&) = delete;
  TExpHandler& operator=(const TExpHandler&) = delete;

  // Compiles `text` for the table behind `source` (may be null: then no field names or table
  // functions are known). `indexExpression` marks the key or FOR expression of an NTX index, where
  // STR's width defaults to the width of its argument. An empty (or all-blank) text compiles to no
  // expression. Throws EDbfExpression on any syntax error; the handler is then empty.
  void Compile(std::string_view text, TExpRecordSource* source, bool indexExpression = false);
  // Drops the compiled tree.
  void Clear();
  // True when a tree is compiled (false for an empty text).
  bool Compiled() const { return root_ != nullptr; }

  // Runs the tree against the source's current record. With no tree the result has kind Unknown.
  // Throws EDbfExpression on evaluation errors. The reference stays valid until the next call.
  const TExpValue& Evaluate();
  // Evaluate, then true only for a Boolean true (filters and FOR conditions).
  bool EvaluateTrue();
  // Kind of the last evaluation (Unknown before the first).
  TExpKind ResultKind() const { return result_.kind; }
  const TExpValue& Result() const { return result_; }

  // The expression written back from the tree (canonical operator spelling: "=", "#", ".AND.", ...).
  std::string Text() const;

  // Filter settings, used by text comparisons.
  // Case-insensitive: both sides are upper-cased before comparing. Default off.
  void SetCaseInsensitive(bool on) { caseInsensitive_ = on; }
  // Partial compare (default on): "=" and "#" use a wildcard match when the right-hand text
  // begins or ends with the "any run" wildcard.
  void SetPartialCompare(bool on) { partialCompare_ = on; }
  // The wildcard pair: "*" and "?" by default; "%" and "_" for SQL-style filters.
  void SetWildcards(char anyRun, char oneChar) { wildAny_ = anyRun; wildOne_ = oneChar; }
  void SetSqlWildcards(bool sql) { SetWildcards(sql ? '%' : '*', sql ? '_' : '?'); }

  // Index keys. KeyInfo evaluates the expression once on the current record and derives the key
  // kind, size and decimals: Text → 'C' of the text's length; Boolean → 'C' size 1; Number → 'N'
  // with the field's width and decimals when the expression text up to its first blank is exactly
  // a field name, else 18 and 4; Date → 'D' size 8. Other kinds raise EDbfExpression
  // "A %s value is required but invalid" with "key". Throws what Evaluate throws.
  TExpKeyInfo KeyInfo();
  // Evaluates the key on the current record into exactly info.size bytes: text padded with spaces
  // (a longer text is cut to the key size), Boolean "T"/"F", numbers by NumberKey, dates by
  // DateKey. A result of another kind than info.kind raises EDbfError
  // "Variant types mismatch for compare".
  void EvaluateKey(const TExpKeyInfo& info, std::string& out);

 private:
  std::unique_ptr<expr::TNode> root_;
  std::unique_ptr<expr::TEvalContext> context_;
  TExpRecordSource* record_ = nullptr;
  std::string sourceText_;
  TExpValue result_;
  bool caseInsensitive_ = false;
  bool partialCompare_ = true;
  char wildAny_ = '*';
  char wildOne_ = '?';
};

// Wildcard match used by filters: `pattern` is matched against the whole of `text` (anchored at
// both ends); `anyRun` stands for any run of characters (also none), `oneChar` for exactly one.
// Byte comparison; the caller upper-cases for case-insensitive filters.
bool WildcardMatch(std::string_view text, std::string_view pattern, char anyRun, char oneChar);

}  // namespace tallimo::dbf

