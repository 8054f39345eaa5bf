// SHOPPER APPEND (a new account from name=value lines), EDIT_NUMBER (an account renumbered in
// every table in one transaction, with a change-log row) and HISTORY (the account's last
// purchases from TRACKLOG.DBF, found through the TRAKHIST index).
#include "db/DM.h"
#include "db/SqlTransaction.h"
#include "net/Critical.h"
#include "net/Listing.h"
#include "net/Reply.h"
#include "shopper/Finally.h"
#include "shopper/SDM.h"
#include "shopper/ShopperHelpers.h"

namespace tallimo::shopper {

void TSDM::SHOPPER_Append(net::TRxTx& rx) {
  if (rx.Parser->FieldCount() < 5) {
    ReplyFailure(rx, "SHOPPER_Append", "Syntax Error - No Shopper ID or name");
    return;
  }
  // ZTracker is shared with the handlers that take the tracker's name.
  net::TTableLock lock(std::string(kAppendLock) + core::kFieldSep + kTrackerLock);
  TFinally close([this] {
    ZTracker.Cancel();
    ZTracker.Close();
  });
  try {
    const std::string account = db::OptionValue(rx, "accountnum");
    net::AddReply(rx, net::JoinFields({"SHOPPER", "APPEND", account}));
    // The look-up and the new row in one transaction. Another server that adds the same number
    // at the same moment makes the insert fail on the table's key: the number is then found.
    bool used = false;
    auto lookUp = [&] {
      ZTracker.SetSQL("select * from tracker where ACCOUNTNUM = ?");
      ZTracker.Params = {account};
      ZTracker.Open();
      return !ZTracker.Eof();
    };
    db::RunTransaction(dm_->ZConnection, db::TIsolation::kReadCommitted, [&] {
      ZTracker.Cancel();
      ZTracker.Close();
      used = lookUp();
      if (used) return;
      ZTracker.Append();
      for (const std::string& line : *rx.Lines) {
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;  // no name: the command line, for one
        const std::string name = line.substr(0, eq);
        if (name.empty() || ZTracker.FindField(name) == nullptr) continue;
        // Converted to the column's kind by the SQL layer: numbers with ".", dates dd/mm/yyyy
        // (a two-digit year in the current century); an empty number or date is NULL.
        ZTracker.SetValue(name, line.substr(eq + 1));
      }
      try {
        ZTracker.Post();
      } catch (const db::ESqlError& e) {
        if (!db::IsDuplicateKey(e)) throw;
        ZTracker.Cancel();
        ZTracker.Close();
        if (!lookUp()) throw;  // another key of the table refused the row
        used = true;
      }
    });
    if (used) {
      ReplyFailure(rx, "SHOPPER_Append", "This F/S number is already used");
      return;
    }
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "SHOPPER_Append", e.what());
  }
}

void TSDM::SHOPPER_EditNumber(net::TRxTx& rx) {
  const std::string oldNumber = rx.Parser->Field(3);
  const std::string newNumber = rx.Parser->Field(4);
  const std::string clerk = rx.Parser->Field(5);
  db::TSqlConnection& c = dm_->ZConnection;
  // A transaction still open when the request ends (a failure) is rolled back: nothing stays.
  TFinally rollback([&c] { c.Rollback(); });
  auto refuse = [&](const char* text) {
    c.Commit();
    ReplyFailure(rx, "SHOPPER_EditNumber", text);
  };
  try {
    c.StartTransaction();
    if (dm_->OpenQuery("select count(*) from tracker where ACCOUNTNUM = ?", {newNumber})
            ->Fields(0).AsInteger() > 0)
      return refuse("This new F/S number is already used");
    const std::int64_t moved = c.ExecuteDirectCount(
        "update tracker set ACCOUNTNUM = ? where ACCOUNTNUM = ?", {newNumber, oldNumber});
    if (moved < 0) return refuse("Fail to execute SQL");
    if (moved == 0) return refuse("This F/S number is not found");
    c.ExecuteDirect("update PosHead set CUSTOMER = ? where CUSTOMER = ?", {newNumber, oldNumber});
    c.ExecuteDirect("update LaybyHed set CUSTOMER = ? where CUSTOMER = ?", {newNumber, oldNumber});
    c.ExecuteDirect("update TrackLog set ACCOUNTNUM = ? where ACCOUNTNUM = ?", {newNumber, oldNumber});
    c.ExecuteDirect(
        "insert into TrackerChangeLog (OLD_NUMBER, NEW_NUMBER, CLERK, LOG_DATE) values (?, ?, ?, ?)",
        {oldNumber, newNumber, clerk, Today()});
    // Committed before the OK line, so that a failing commit is not answered as a success.
    c.Commit();
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    c.Rollback();
    ReplyFailure(rx, "SHOPPER_EditNumber", e.what());
  }
}

void TSDM::SHOPPER_History(net::TRxTx& rx) {
  const net::TAwkParser& p = *rx.Parser;
  if (p.FieldCount() != 4) {
    // Reported under the name the tills know for it.
    ReplyFailure(rx, "SHOPPER_Seq", "Syntax Error - " + p.Line());
    return;
  }
  net::TTableLock lock(kTrackLogTable);
  TFinally close([this] { tTrackLog.Close(); });
  try {
    const std::string account = p.Field(3).substr(0, 16);
    std::int64_t count = ParseInteger(p.Field(4));
    if (count == 0) count = 65535;
    tTrackLog.Open();
    tTrackLog.SetIndexName("TRAKHIST");
    net::AddReply(rx, net::JoinFields({"SHOPPER", "HISTORY", account}));
    net::AddReply(rx, "DATA");
    std::string descriptor, names;
    db::TDM::FieldsOf(tTrackLog, "", descriptor, names);
    net::AddReply(rx, descriptor);
    const net::TAwkParser listed(core::kFieldSep, names);

    // The key is UPPER(ACCOUNTNUM) + DTOS(SALEDATE): an account's records lie together, oldest
    // first, and its padded number sorts before the same number followed by "A".
    const std::string key = core::UpperCase(account);
    auto isAccount = [&] { return core::UpperCase(core::Trim(tTrackLog.FieldText("ACCOUNTNUM"))) == key; };
    // The whole listing under the index read lock: another program changing keys meanwhile
    // waits, instead of moving entries under the steps.
    dbf::TDbfDataSet::TReading reading(tTrackLog);
    tTrackLog.Find(key, false, true);
    if (!tTrackLog.Eof() && isAccount()) {
      // The account's last record: beyond its records, then back.
      tTrackLog.Find(key + "A", false, true);
      while (!isAccount() && !tTrackLog.Bof()) tTrackLog.Prior();
      // Back over the last `count` docket groups.
      std::string docket = tTrackLog.FieldText("DOCKET");
      while (!tTrackLog.Bof() && isAccount()) {
        --count;
        while (isAccount() && tTrackLog.FieldText("DOCKET") == docket) {
          tTrackLog.Prior();
          if (tTrackLog.Bof()) break;
        }
        if (count == 0) break;
        docket = tTrackLog.FieldText("DOCKET");
      }
      if (!tTrackLog.Bof()) tTrackLog.Next();
      net::TListingTurn listing(rx);
      for (; !tTrackLog.Eof() && isAccount(); tTrackLog.Next()) {
        net::AddReply(rx, db::TDM::RecordLine(tTrackLog, listed));
        listing.Row();
      }
    }
    net::AddReply(rx, net::SectionEnd("DATA"));
    tTrackLog.SetFilter("");
    tTrackLog.Close();
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    net::AddReply(rx, net::SectionEnd("DATA"));
    ReplyFailure(rx, "SHOPPER_Seq", e.what());
  }
}

}  // namespace tallimo::shopper
