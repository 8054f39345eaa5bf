// The shopper data module: its components, the data folder of its DBF datasets, the account and
// club look-ups, the SHOPPER dispatcher and the read commands READ, READEX and SUMMARY.
#include "shopper/SDM.h"

#include <optional>
#include <string>
#include <vector>

#include "commands/HelpText.h"
#include "core/HandlerLock.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "db/DM.h"
#include "dbf/DbfIndexHook.h"
#include "dbf/DbfTable.h"
#include "dbf/DiskFile.h"
#include "dbf/Env.h"
#include "net/Critical.h"
#include "net/Dispatcher.h"
#include "net/Listing.h"
#include "net/Reply.h"
#include "shopper/Finally.h"
#include "shopper/ShopperHelpers.h"

namespace tallimo::shopper {

namespace {

// The settings every DBF dataset of the data modules carries.
void SetUpDataSet(dbf::TDbfDataSet& t, const std::string& table, const std::vector<std::string>& indexes) {
  t.SetDatabaseName("POSPATH");
  t.SetTableName(table);
  t.SetIndexFiles(indexes);
  // With exclusive off, the DBF files can be open elsewhere at the same time as here.
  t.exclusive = false;
  t.lockProtocol = dbf::TLockProtocol::ClipLock;
  t.translateAscii = true;
  t.useDeleted = false;
  t.autoFlush = false;
  t.largeIntegerAs = dbf::TLargeIntegerAs::asInteger;
  t.userId = 0;
}

// TITLE, FIRSTNAME and SURNAME as one name: the parts trimmed, one blank between parts.
std::string DisplayName(const std::string& title, const std::string& first, const std::string& surname) {
  // Example: title " Mr ", empty first name and surname "Smith" give "Mr Smith". All three blank
  // give an empty name.
  std::string name = core::Trim(title);
  if (!core::IsBlank(name)) name += ' ';
  name += core::Trim(first);
  // The check on back() prevents a double blank when the first name is empty after a title.
  if (!core::IsBlank(name) && name.back() != ' ') name += ' ';
  name += core::Trim(surname);
  return name;
}

}  // namespace

db::TSqlDate Today() {
  const dbf::TLocalTime now = dbf::CurrentEnv().LocalTime();
  return db::TSqlDate{now.year, now.month, now.day};
}

TSDM::TSDM(db::TDM* dm) : ZTracker(&dm->ZConnection), tStorList(&dm->ZConnection),
                          qStockLookup(&dm->ZConnection), dm_(dm), deposits_(*dm, tTrackLog) {
  SetUpDataSet(tTrackLog, kTrackLogTable, {"TRACKLOG.NTX", "TRAKHIST.NTX"});
  SetUpDataSet(tClub, kClubTable, {"CLUB.NTX"});
  tStorList.TableName = "storlist";
  // The three parameters, in order, are the store for stock_, the store for plu__ and the stock
  // code.
  qStockLookup.SetSQL(
      "select qtypersale, TotalStock, s.stokcode from stock_ s\n"
      "join plu__ p on p.stokcode = s.stokcode\n"
      "where s.store = ? and p.store = ? and s.STOKCODE = ?");
}

void TSDM::SetDataPath() {
  core::AssertHandlerLockHeld();
  // Rules kept from the previous folder's CLUB.DBF are dropped before the datasets move.
  clubRules_.Clear();
  for (dbf::TDbfDataSet* t : {&tTrackLog, &tClub}) {
    // A dataset must be closed before its database name changes, so one found open is closed here.
    if (t->Active()) {
      core::ShowMessageBox("Table unexpectedly found open : " + t->TableName(), "SetDataPath in DATA");
      t->Close();
    }
    t->SetDatabaseName(core::DataPath);
  }
}

bool TSDM::FindShopper(const std::string& accountIn) {
  // The account goes into the SQL only as a bound parameter. ZTracker is left open, and each
  // caller closes it through its own TFinally.
  const std::string account = core::UpperCase(core::Trim(accountIn));
  ZTracker.SetSQL("select * from tracker where ACCOUNTNUM = ?");
  ZTracker.Params = {account};
  ZTracker.Open();
  return !ZTracker.Eof();
}

bool TSDM::FindClub(const std::string& club) {
  const std::string want = core::UpperCase(core::Trim(club));
  // This is a scan in record order without an index seek. On a match it leaves tClub on that
  // record for the field reads that follow; on no match it ends at Eof.
  for (tClub.First(); !tClub.Eof(); tClub.Next())
    if (core::UpperCase(core::Trim(tClub.FieldText("CLUB"))) == want) return true;
  return false;
}

TClubRules TSDM::GetClubRules(const std::string& club) {
  const std::string name = core::UpperCase(core::Trim(club));
  // The cache key is the trimmed, upper-case name, so "gold " and "GOLD" share one entry.
  if (std::optional<TClubRules> kept = clubRules_.Find(name)) return *kept;
  TClubRules rules;
  tClub.Open();
  // Closes tClub on every exit, including an exception from Parse below.
  TFinally close([this] { tClub.Close(); });
  // The table file and each of its index files are handed to BeginRead, so the kept rules are tied
  // to those files.
  std::vector<std::string> files{tClub.Table()->FileName()};
  for (dbf::TDbfIndexHook* index : tClub.Table()->Indexes()) files.push_back(index->IndexDiskFile().FileName());
  clubRules_.BeginRead(files);
  if (FindClub(club)) {
    // A numeric field gives its integer directly. Other text is parsed as money and truncated
    // toward zero, so "12.9" gives 12; empty text gives 0.
    auto whole = [this](const char* field) -> std::int64_t {
      const dbf::TDbfValue v = tClub.FieldValue(field);
      if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
      const std::string text = tClub.FieldText(field);
      return text.empty() ? 0 : TMoney::Parse(text).Whole();
    };
    rules.pointsDivisor = whole("CLUBPTS");
    rules.threshold = whole("CLUBREWRD");
    const std::string dollars = tClub.FieldText("CLUBDOLL");
    rules.dollars = dollars.empty() ? TMoney() : TMoney::Parse(dollars);
  }
  // Also reached for a club that was not found, so its default rules are kept under the name as
  // well.
  clubRules_.EndRead(name, rules);
  return rules;
}

void TSDM::SHOPPER_Command(net::TRxTx& rx) {
  core::AssertHandlerLockHeld();
  // Field 1 is the family and field 2 the sub-command, so a single field has no sub-command to
  // dispatch.
  if (rx.Parser->FieldCount() <= 1) {
    net::ReplyIncomplete(rx, net::CurrentLine(rx));
    return;
  }
  const std::string sub = rx.Parser->Field(2);
  // Sub-commands match exactly and are case-sensitive; anything unmatched gets ReplyUnknown.
  if (sub == "SEQ") SHOPPER_Seq(rx);
  else if (sub == "DOLLARS") SHOPPER_Dollars(rx);
  else if (sub == "SUMMARY") SHOPPER_Summary(rx);
  else if (sub == "READ") SHOPPER_Read(rx);
  else if (sub == "READEX") SHOPPER_ReadEx(rx);
  else if (sub == "APPEND") SHOPPER_Append(rx);
  else if (sub == "EDIT") return;  // accepted; the tills expect no reply
  else if (sub == "HISTORY") SHOPPER_History(rx);
  else if (sub == "HELP") commands::HelpShopper(rx);
  else if (sub == "OFFER") SHOPPER_Offer(rx);
  else if (sub == "EDIT_NUMBER") SHOPPER_EditNumber(rx);
  else net::ReplyUnknown(rx, sub);
}

void TSDM::SHOPPER_Read(net::TRxTx& rx) {
  // The lock is declared before the TFinally, so ZTracker is closed while the lock is still held,
  // since destructors run in reverse order.
  net::TTableLock lock(kTrackerLock);
  TFinally close([this] { ZTracker.Close(); });
  try {
    const std::string filter = db::OptionValue(rx, "FILTER");
    // A blank filter lists every row of TRACKER.
    if (core::IsBlank(filter)) {
      ZTracker.SetSQL("select * from tracker");
      ZTracker.Params.clear();
    } else {
      // The client's condition only restricts the rows: checked against TRACKER's columns,
      // its literals bound as parameters.
      std::unique_ptr<db::TSqlQuery> safe = dm_->SafeSelect("TRACKER", filter);
      ZTracker.SetSQL(safe->SQL());
      ZTracker.Params = safe->Params;
    }
    ZTracker.Open();
    net::AddReply(rx, net::JoinFields({"SHOPPER", "READ"}));
    net::AddReply(rx, "DATA");
    std::string descriptor, names;
    db::TDM::FieldsOf(ZTracker, "", descriptor, names);
    net::AddReply(rx, descriptor);
    // The listed fields are resolved once from the names line, and each row is then formatted from
    // them.
    const auto listed = db::TDM::ListedFields(ZTracker, net::TAwkParser(core::kFieldSep, names));
    net::TListingTurn listing(rx);
    for (ZTracker.First(); !ZTracker.Eof(); ZTracker.Next()) {
      net::AddReply(rx, db::TDM::RecordLine(listed));
      listing.Row();
    }
    // The DATA section is closed even when no row was listed.
    net::AddReply(rx, net::SectionEnd("DATA"));
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "SHOPPER_Read", e.what());
  }
}

void TSDM::SHOPPER_ReadEx(net::TRxTx& rx) {
  // The account is the first word of what follows the sub-command.
  std::string line = ArgumentsOf(rx);  // after SHOPPER READEX
  const std::string account = core::NextWord(line);
  net::TTableLock lock(kTrackerLock);
  TFinally close([this] { ZTracker.Close(); });
  try {
    if (!FindShopper(account)) {
      ReplyFailure(rx, "SHOPPER_ReadEx", "NOT FOUND Shopper:" + account);
      return;
    }
    // The reply echoes the account as given, although FindShopper looks it up trimmed and
    // upper-cased.
    net::AddReply(rx, net::JoinFields({"SHOPPER", "DETAIL", account}));
    net::AddReply(rx, "DATA");
    std::string descriptor, names;
    db::TDM::FieldsOf(ZTracker, "", descriptor, names);
    net::AddReply(rx, descriptor);
    // Only the first matching row is sent.
    ZTracker.First();
    net::AddReply(rx, db::TDM::RecordLine(ZTracker, net::TAwkParser(core::kFieldSep, names)));
    net::AddReply(rx, net::SectionEnd("DATA"));
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "SHOPPER_ReadEx", e.what());
  }
}

void TSDM::SHOPPER_Summary(net::TRxTx& rx) {
  // ZTracker is shared with the handlers that take the tracker's name.
  net::TTableLock lock(std::string(kTrackLogTable) + core::kFieldSep + kTrackerLock);
  TFinally close([this] { ZTracker.Close(); });
  try {
    ZTracker.SetSQL("select * from tracker");
    ZTracker.Params.clear();
    ZTracker.Open();
    ZTracker.First();
    net::AddReply(rx, net::JoinFields({"SHOPPER", "SUMMARY"}));
    net::AddReply(rx, "DATA");
    // The fields are looked up only when a row exists, so an empty table gives an empty DATA
    // section.
    if (!ZTracker.Eof()) {
      // The field references are bound once and read on each row as the cursor moves.
      db::TField& account = ZTracker.FieldByName("ACCOUNTNUM");
      db::TField& title = ZTracker.FieldByName("TITLE");
      db::TField& first = ZTracker.FieldByName("FIRSTNAME");
      db::TField& surname = ZTracker.FieldByName("SURNAME");
      net::TListingTurn listing(rx);
      for (; !ZTracker.Eof(); ZTracker.Next()) {
        net::AddReply(rx, net::JoinFields({core::Trim(account.AsString()),
                                          DisplayName(title.AsString(), first.AsString(), surname.AsString())}));
        listing.Row();
      }
    }
    net::AddReply(rx, net::SectionEnd("DATA"));
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "SHOPPER_Summary", e.what());
  }
}

void RegisterShopperCommands(TSDM* sdm) {
  constexpr net::TRunOn kWorker = net::TRunOn::kWorker;
  // sdm is captured as a raw pointer, so it must stay alive while these families can be
  // dispatched.
  net::RegisterFamily("SHOPPER", [sdm](net::TRxTx& rx) { sdm->SHOPPER_Command(rx); }, kWorker);
  net::RegisterFamily("CLUB", [sdm](net::TRxTx& rx) { sdm->CLUB_Command(rx); }, kWorker);
  net::RegisterFamily("STOCK", [sdm](net::TRxTx& rx) { sdm->STOCK_Command(rx); }, kWorker);
}

}  // namespace tallimo::shopper
