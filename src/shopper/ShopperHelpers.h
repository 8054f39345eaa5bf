// Small helpers shared by the handlers of the shopper data module (not used elsewhere).
#pragma once

#include <string>

#include "core/TextHelpers.h"
#include "db/SqlQuery.h"
#include "net/RxTx.h"
#include "shopper/Money.h"

namespace tallimo::shopper {

// Adds the error line of a handler with the failure's text.
inline void ReplyFailure(net::TRxTx& rx, const char* handler, const std::string& message) {
  net::ReplyFailure(rx, std::string("TSDM.") + handler, message);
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
