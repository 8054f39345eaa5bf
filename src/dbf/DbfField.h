// One field of a DBF table and the value rules of each field type, applied to a record buffer.
// The functions take the record buffer explicitly, so that key and filter expressions and index
// code can read old and new record images alike. The values themselves (dates, numbers, logicals)
// are read and written by the engine's one set of rules (Values.h). No code-page translation
// happens here: text is the field's bytes as stored (OEM); TDbfTable adds the translation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/Values.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Field descriptor as held in memory.
struct TDbfField {
  std::string name;        // as stored: upper case, at most 10 characters, no padding
  char type = 'C';         // type letter, upper case
  uint32_t width = 0;      // full width in the record (type C: width byte + 256 × decimals byte)
  uint32_t decimals = 0;   // decimals byte (0 for type C, whose byte is part of the width)
  uint32_t offset = 0;     // offset inside the record (the first field is at 1)
  int number = 0;          // 1-based field number

  bool IsNumeric() const { return type == 'N' || type == 'F'; }
  bool IsMemo() const { return type == 'M' || type == 'B' || type == 'G'; }
  bool IsText() const { return type == 'C'; }

  // The field's bytes in the record buffer (width bytes).
  std::string_view Raw(const char* record) const { return {record + offset, width}; }
  // The raw text store: fills the field with spaces and copies the text in, from the start for
  // C, D and L fields, right-aligned for all others; a longer text keeps its first width bytes.
  void PutRaw(char* record, std::string_view text) const;

  // N, F (and memo block numbers): NumberOfFieldBytes; an empty or unreadable text reads 0.
  double GetNumber(const char* record) const;
  // Stores v formatted per the field (FormatNumber); when the text does not fit, or v is not
  // finite, the field keeps its old content and false is returned.
  bool PutNumber(char* record, double v) const;
  // Trailing spaces removed; empty stores 0; otherwise a number (ParseNumber) or EDbfError
  // "Invalid %s value for field %s" ("Number", field name). Returns PutNumber's result.
  bool PutNumberText(char* record, std::string_view text) const;

  // D: only 8 characters other than "00000000" forming a valid yyyymmdd date give a date.
  TJulianDay GetDate(const char* record) const;
  void PutDate(char* record, TJulianDay jd) const;  // 8 digits, or 8 spaces for no date
  // Trailing spaces removed; empty or "00000000" stores no date; 8 digits are yyyymmdd (an
  // impossible one stores no date); other text is read by ParseDateText, else EDbfError
  // "Invalid %s value for field %s" ("Date", field name).
  void PutDateText(char* record, std::string_view text) const;

  // L: true for one of "TtYyJj".
  bool GetLogical(const char* record) const;
  // Writes "T" / "F"; on a field of another type EDbfError "Invalid %s value for field %s"
  // ("Logical", field name).
  void PutLogical(char* record, bool v) const;
  // Empty stores "F"; "TtYyJj" first → "T"; "FfNn" → "F"; else a number, non-zero "T"; not a
  // number: "Invalid %s value for field %s" ("Logical").
  void PutLogicalText(char* record, std::string_view text) const;

  // Memo fields: first block number, 0 when none.
  uint32_t MemoBlock(const char* record) const;

  // The "as text" form (no translation): C the text without trailing spaces; N/F trimmed, an empty
  // field giving 0 in the field's format; D dd/mm/yyyy or ""; L "T"/"F"; M the block number text
  // (the table gives memo texts); B "--BINARY--"/"--binary--"; G "-GENERAL--"/"-general--";
  // other types the trimmed text.
  std::string AsText(const char* record) const;

  // Stores a text by the field's type: C raw, N/F PutNumberText, D PutDateText, L PutLogicalText,
  // others raw. Throws as those do.
  void PutText(char* record, std::string_view text) const;
};

}  // namespace tallimo::dbf

