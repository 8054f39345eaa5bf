// Values of the SQL layer: the statement text that types every parameter by its value, text
// turned into what a column holds, and the text of a parameter value.
#pragma once

#include <string>

#include "db/SqlConnection.h"

namespace tallimo::db {

class TField;

// The statement with every "?" marker (outside literals, quoted names and comments) written as
// CAST(? AS <type of its value>) — BIGINT, DOUBLE PRECISION, NUMERIC(18, scale), DATE,
// TIMESTAMP, VARCHAR(length) CHARACTER SET WIN1252 — so that the database types each parameter
// by its value, never by the column or expression it meets; a NULL stays a bare "?". Throws
// ESqlError when markers and values differ in number, for a decimal scale outside 0..18 and a
// text longer than 32765 bytes.
std::string TypedStatement(const std::string& sql, const TSqlParams& params);

// A value for column f. Text for a number or date column is converted here, by the engine's
// one reading of numbers and dates (dbf/Values.h), so that the database never reads it by rules
// of its own:
// - blank text is NULL (no value, as an empty field of a DBF table);
// - integer columns take whole numbers ("'1.5' is not a valid integer value"); NUMERIC/DECIMAL
//   columns numbers with at most their own decimals ("'1.23456' has more decimals than column
//   X keeps (4)"), as exact TSqlDecimal; floating point columns the nearest double; a text that
//   is no number: "'x' is not a valid integer value" / "... floating point value"; beyond the
//   column's range: "'x' is out of range for column X";
// - date columns "dd/mm/yyyy" (a two-digit year in the current century) or yyyymmdd, TIMESTAMP
//   columns the same with an optional time "hh:nn[:ss]" after a blank; else "'x' is not a valid
//   date".
// Other values, and text for other columns, are returned as they are. Throws ESqlError.
TSqlValue ValueForColumn(const TField& f, const TSqlValue& value);

// The text of a parameter value: integers in decimal, floating point and BCD as FormatFloat and
// FormatScaled write them, dates "dd/mm/yyyy", timestamps "dd/mm/yyyy hh:nn:ss" (no time at
// midnight), text as it is, NULL empty.
std::string SqlValueText(const TSqlValue& v);

}  // namespace tallimo::db
