// The shopper data module TSDM: the SQL query on the account table TRACKER, the DBF datasets of
// the track log and the club table, the stock lookup, and the command families SHOPPER, CLUB and
// STOCK that the tills send about frequent-shopper accounts, clubs and stock levels.
//
// One instance is created after the data module TDM and lives to the end (the server,
// app/Server.h, owns both); every handler runs on a worker holding the handler lock
// (core/HandlerLock.h), takes its named locks through net::TTableLock and answers its own failures
// with a "STAT¦TSDM.<handler> - <message>" line. Handlers interleave only where they wait (SQL
// calls, byte-range locks, the rows of a listing); the components below are shared, so every
// handler that uses one holds the name that guards it: ZTracker the tracker's name, tTrackLog
// TRACKLOG.DBF, tClub CLUB.DBF, tStorList and qStockLookup the tracker's name.
#pragma once

#include <cstdint>
#include <string>

#include "db/SqlQuery.h"
#include "dbf/DbfDataSet.h"
#include "net/RxTx.h"
#include "shopper/ClubRulesCache.h"
#include "shopper/Deposits.h"
#include "shopper/Money.h"

namespace tallimo::db {
class TDM;
}

namespace tallimo::shopper {

// The named locks of the shopper commands. The first two are different names.
inline constexpr const char* kTrackerLock = "Tracker.TableName";    // reads and updates of TRACKER
inline constexpr const char* kAppendLock = "tTracker.TableName";    // SHOPPER APPEND
inline constexpr const char* kTrackLogTable = "TRACKLOG.DBF";       // also a lock name
inline constexpr const char* kClubTable = "CLUB.DBF";               // also a lock name

class TSDM {
 public:
  // dm: the data module whose connection the SQL components use (not owned, outlives this).
  // The DBF datasets start on the alias "POSPATH" until SetDataPath gives them the data folder.
  explicit TSDM(db::TDM* dm);
  TSDM(const TSDM&) = delete;
  TSDM& operator=(const TSDM&) = delete;

  db::TSqlQuery ZTracker;        // each handler sets its own statement and closes it when done
  dbf::TDbfDataSet tTrackLog;    // TRACKLOG.DBF with TRACKLOG.NTX and TRAKHIST.NTX
  dbf::TDbfDataSet tClub;        // CLUB.DBF with CLUB.NTX
  db::TSqlTable tStorList;       // the store list "storlist"
  db::TSqlQuery qStockLookup;    // stock of one item in one store (store1, store2, stokcode)

  // Points the DBF datasets at DataPath; a dataset found open is reported and closed first.
  void SetDataPath();

  // Selects every column of the TRACKER rows of the account (trimmed, upper case) into
  // ZTracker and leaves it open; true when there is a row.
  bool FindShopper(const std::string& account);
  // Puts the open tClub on the first record, in record order, whose CLUB (trimmed, upper case)
  // is the club name (trimmed, upper case); true when found.
  bool FindClub(const std::string& club);
  // The club's rules: as kept from an earlier read while CLUB.DBF and CLUB.NTX are unchanged
  // (ClubRulesCache.h), else read by opening tClub and closing it again.
  TClubRules GetClubRules(const std::string& club);
  // The rules kept between requests (for the tests).
  const TClubRulesCache& KeptClubRules() const { return clubRules_; }

  // Family entry points (registered by RegisterShopperCommands).
  void SHOPPER_Command(net::TRxTx& rx);
  void CLUB_Command(net::TRxTx& rx);
  void STOCK_Command(net::TRxTx& rx);

  // SHOPPER sub-commands.
  void SHOPPER_Read(net::TRxTx& rx);
  void SHOPPER_ReadEx(net::TRxTx& rx);
  void SHOPPER_Summary(net::TRxTx& rx);
  void SHOPPER_Dollars(net::TRxTx& rx);
  void SHOPPER_Seq(net::TRxTx& rx);
  void SHOPPER_Offer(net::TRxTx& rx);
  void SHOPPER_Append(net::TRxTx& rx);
  void SHOPPER_EditNumber(net::TRxTx& rx);
  void SHOPPER_History(net::TRxTx& rx);
  void CLUB_Summary(net::TRxTx& rx);
  void STOCK_Look(net::TRxTx& rx);

 private:
  db::TDM* dm_;
  TDeposits deposits_;  // the deposits of SHOPPER DOLLARS, on tTrackLog
  TClubRulesCache clubRules_;  // guarded by the name kClubTable, as tClub
};

// Registers the families SHOPPER, CLUB and STOCK with the dispatcher, served by `sdm`.
void RegisterShopperCommands(TSDM* sdm);

// Today's date on the engine's local clock (dbf::TEnv::LocalTime), the same day DBF dates use.
db::TSqlDate Today();

}  // namespace tallimo::shopper
