// The deposits of SHOPPER DOLLARS: the track-log row of a deposit, written inside the SQL
// transaction that credits it, and the SQL record of a deposit with a docket, by which a till's
// repeated request for the same deposit (on this server or another) credits once.
//
// What a till's retry finds, whatever moment stopped the first request:
// - nothing committed, no row: the deposit is made;
// - the row written, the credit not committed (a stop between the two): the credit is made and
//   the row kept (not written twice);
// - the credit committed with its record: nothing is credited again; a missing row is written
//   from the record.
// A deposit without a docket has nothing to be known by: each request credits.
#pragma once

#include <optional>
#include <string>

#include "db/SqlConnection.h"
#include "dbf/DbfDataSet.h"
#include "shopper/Money.h"

namespace tallimo::db {
class TDM;
}

namespace tallimo::shopper {

// The SQL table of the deposits made with a docket (made by EnsureTable when the database
// lacks it): ACCOUNTNUM, DOCKET and AMOUNT are its key; BALANCE and LOG_DATE are those of the
// track-log row.
inline constexpr const char* kDepositTable = "TRACKERDEPOSIT";

// One deposit, as its track-log row shows it.
struct TDeposit {
  std::string account;  // as sent
  std::string docket;   // as sent; empty: none
  TMoney amount;        // the dollars deposited, negative (the request's fs)
  TMoney balance;       // DOLLAVAIL after the deposit
  db::TSqlDate date;    // SALEDATE
};

class TDeposits {
 public:
  // dm: its connection holds the records; trackLog: the track log's dataset (both not owned).
  TDeposits(db::TDM& dm, dbf::TDbfDataSet& trackLog) : dm_(dm), trackLog_(trackLog) {}

  // Makes the SQL table when the database lacks it, once per run of the program. Outside a
  // transaction (its creation is committed at once). Throws ESqlError.
  void EnsureTable();
  // Opens the track log when it is closed, and throws EConvertError("Amount <amount> is too
  // wide for field AMOUNT") when the amount does not fit its AMOUNT field, where it would be
  // stored as nothing.
  void CheckAmount(TMoney amount);

  // In the crediting transaction. The deposit recorded with this account, docket and amount,
  // if any.
  std::optional<TDeposit> Recorded(const std::string& account, const std::string& docket, TMoney amount);
  // Records a deposit with a docket.
  void Record(const TDeposit& d);
  // True when the open track log holds the row of d: a "DEPOSIT" row of its account (found
  // through TRACKLOG.NTX) with its docket and amount as the fields hold them.
  bool HasRow(const TDeposit& d);
  // Appends the row of d to the open track log and syncs the table and its indexes to the disk.
  void AppendRow(const TDeposit& d);

 private:
  db::TDM& dm_;
  dbf::TDbfDataSet& trackLog_;
  bool tableChecked_ = false;
};

}  // namespace tallimo::shopper
