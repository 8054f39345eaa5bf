// The CLUB family (the list of clubs from CLUB.DBF) and the STOCK family (the stock of one item
// in every store).
#include "commands/HelpText.h"
#include "core/HandlerLock.h"
#include "net/Critical.h"
#include "net/Reply.h"
#include "shopper/Finally.h"
#include "shopper/SDM.h"
#include "shopper/ShopperHelpers.h"

namespace tallimo::shopper {

namespace {

// The sub-command of a CLUB or STOCK request: the second word of the command line, or the first
// word of the next non-blank line when the command line holds the family word alone. False (with
// the "Incomplete command" reply added) when there is none.
bool SubCommand(net::TRxTx& rx, std::string* sub) {
  const std::string first = net::CurrentLine(rx);
  std::string rest = first;
  core::NextWord(rest);
  if (rest.empty()) rest = net::NextLine(rx);
  if (rest.empty()) {
    net::ReplyIncomplete(rx, first);
    return false;
  }
  *sub = core::NextWord(rest);
  return true;
}

}  // namespace

void TSDM::CLUB_Command(net::TRxTx& rx) {
  core::AssertHandlerLockHeld();
  std::string sub;
  if (!SubCommand(rx, &sub)) return;
  if (sub == "SUMMARY") CLUB_Summary(rx);
  else if (sub == "HELP") commands::HelpClub(rx);
  else net::ReplyUnknown(rx, sub);
}

void TSDM::CLUB_Summary(net::TRxTx& rx) {
  net::TTableLock lock(kClubTable);
  TFinally close([this] { tClub.Close(); });
  try {
    tClub.Open();  // CLUB.NTX is kept up to date but selects no order: record order
    tClub.First();
    net::AddReply(rx, net::JoinFields({"CLUB", "SUMMARY"}));
    net::AddReply(rx, "DATA");
    for (; !tClub.Eof(); tClub.Next())
      net::AddReply(rx, net::JoinFields({core::Trim(tClub.FieldText("CLUB")), core::Trim(tClub.FieldText("CLUBDESC"))}));
    net::AddReply(rx, net::SectionEnd("DATA"));
    tClub.Close();
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "CLUB_Summary", e.what());
  }
}

void TSDM::STOCK_Command(net::TRxTx& rx) {
  core::AssertHandlerLockHeld();
  std::string sub;
  if (!SubCommand(rx, &sub)) return;
  if (sub == "LOOK") STOCK_Look(rx);
  else net::ReplyUnknown(rx, sub);
}

void TSDM::STOCK_Look(net::TRxTx& rx) {
  net::AddReply(rx, "DATA");
  const std::string stockCode = rx.Parser->Field(3);
  net::TTableLock lock(kTrackerLock);
  TFinally close([this] {
    qStockLookup.Close();
    tStorList.Close();
  });
  try {
    tStorList.Open();
    for (tStorList.First(); !tStorList.Eof(); tStorList.Next()) {
      const std::string storenum = tStorList.FieldByName("storenum").AsString();
      qStockLookup.Close();
      qStockLookup.Params = {storenum.substr(0, 2), storenum, stockCode};
      qStockLookup.Open();
      if (qStockLookup.Eof()) continue;  // the store does not carry the item
      const TMoney perSale = MoneyOf(qStockLookup.FieldByName("qtypersale"));
      const TMoney total = MoneyOf(qStockLookup.FieldByName("TotalStock"));
      const TMoney stock = perSale.IsZero() ? total : total.DividedBy(perSale);
      net::AddReply(rx, net::JoinFields({storenum, tStorList.FieldByName("STORE_ID").AsString(), stock.Format(2)}));
    }
    qStockLookup.Close();
    tStorList.Close();
    net::AddReply(rx, net::SectionEnd("DATA"));
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    // The lines so far, then the failure: the till is never left without an answer.
    net::AddReply(rx, net::SectionEnd("DATA"));
    ReplyFailure(rx, "STOCK_Look", e.what());
  }
}

}  // namespace tallimo::shopper
