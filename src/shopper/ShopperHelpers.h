// Small helpers shared by the handlers of the shopper data module (not used elsewhere).
#pragma once

#include <string>

#include "core/TextHelpers.h"
#include "db/SqlQuery.h"
#include "net/AwkParser.h"
#include "net/RxTx.h"
#include "shopper/Money.h"

namespace tallimo::shopper {

// Adds the error line of a handler with the failure's text.
inline void ReplyFailure(net::TRxTx& rx, const char* handler, const std::string& message) {
  net::ReplyFailure(rx, std::string("TSDM.") + handler, message);
}

// Checks the number of fields of the request line: fewer than `least` is answered "Syntax Error -
// <missing>", more than `most` "Syntax Error - Excess parameters". False when it answered.
inline bool FieldCountFits(net::TRxTx& rx, const char* handler, int least, int most, const char* missing) {
  const int count = rx.Parser->FieldCount();
  if (count >= least && count <= most) return true;
  ReplyFailure(rx, handler, count < least ? std::string("Syntax Error - ") + missing : "Syntax Error - Excess parameters");
  return false;
}

// The request line after its first two words (the family and the command), read word by word
// with core::NextWord.
inline std::string ArgumentsOf(const net::TRxTx& rx) {
  std::string line = net::CurrentLine(rx);
  core::NextWord(line);
  core::NextWord(line);
  return line;
}

// A field read as a money value: NULL gives 0, exact decimals stay exact.
inline TMoney MoneyOf(const db::TField& f) {
  if (f.IsNull()) return {};
  if (f.DataType() == db::TFieldType::Float) return TMoney::FromDouble(f.AsFloat());
  return TMoney::Parse(f.AsString());
}

// A money value for a statement parameter (a NUMERIC with four decimals).
inline db::TSqlDecimal SqlMoney(TMoney m) { return db::TSqlDecimal{m.Units(), TMoney::kDecimals}; }

}  // namespace tallimo::shopper
