// Condition safety for the filters that clients send with DBF READ (and SHOPPER READ).
//
// A filter (after FilterToWhere) is accepted only when it is one condition over the columns
// of the named table: column names, text and number literals, comparisons (= <> != < > <= >=),
// [NOT] LIKE, IS [NOT] NULL, AND, OR, NOT, parentheses, and the functions UPPER, LOWER, TRIM,
// CHAR_LENGTH and ABS applied to columns. Every predicate names a column. Column names are
// written into the statement in their catalogue spelling (quoted); every literal becomes a
// "?" parameter. Everything else (other tables' columns, quotes left open, comments,
// semicolons, sub-selects, unions, functions on literals, ...) raises EFilterRefused.
//
// Literals keep the type they are written in: a number is a number parameter (BIGINT, exact
// NUMERIC, or DOUBLE beyond 18 digits), so that "OFFRITEM > 1.5" compares with 1.5 itself. A
// text literal compared (= <> < > <= >=) with a number or date column is read here, by the
// engine's one reading of numbers and dates ("dd/mm/yyyy", a two-digit year in the current
// century), and bound as that number or date; a text that is none is refused.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "db/SqlConnection.h"

namespace tallimo::db {

class EFilterRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a column holds, as far as the filter's literals care.
enum class TColumnKind { kText, kNumber, kDate, kOther };

struct TFilterColumn {
  std::string name;  // as the catalogue keeps it
  TColumnKind kind = TColumnKind::kOther;
};

struct TSafeCondition {
  std::string sql;     // the condition with "?" markers, e.g. UPPER("SURNAME") like ?
  TSqlParams params;   // the literals, in marker order
};

// The most comparisons, LIKE and NULL tests one filter may hold. The database engine walks a
// condition recursively, so a very long chain of ORs would exhaust its stack.
constexpr int kMaxFilterConditions = 256;

// columns: the table's columns. Throws EFilterRefused with a message naming the problem and its
// position.
TSafeCondition ParseCondition(const std::string& condition, const std::vector<TFilterColumn>& columns);
// The same over columns of unknown kinds (text literals stay text).
TSafeCondition ParseCondition(const std::string& condition, const std::vector<std::string>& columns);

}  // namespace tallimo::db
