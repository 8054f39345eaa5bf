// SHOPPER SEQ (the purchase sequence number of an account) and SHOPPER OFFER (the offer item
// counts: one account's raised, or every account's reset or scaled), each one SQL transaction.
#include <optional>

#include "db/DM.h"
#include "db/SqlTransaction.h"
#include "net/Critical.h"
#include "net/Reply.h"
#include "shopper/Finally.h"
#include "shopper/SDM.h"
#include "shopper/ShopperHelpers.h"

namespace tallimo::shopper {

void TSDM::SHOPPER_Seq(net::TRxTx& rx) {
  if (!FieldCountFits(rx, "SHOPPER_Seq", 3, 3, "No Shopper ID")) return;
  const std::string account = rx.Parser->Field(3);
  // The tracker's name is taken once the transaction has started: a request that waits for
  // another till's on the same name has its transaction's start done meanwhile.
  std::optional<net::TTableLock> lock;
  TFinally close([&] {
    if (lock) ZTracker.Close();
  });
  try {
    net::AddReply(rx, net::JoinFields({"SHOPPER", "SEQ", account}));
    // Read and written in one transaction that locks the row from the read to the commit, so
    // that two servers on one database never hand out the same number.
    bool found = false;
    std::int64_t n = 0;
    db::RunTransaction(dm_->ZConnection, db::TIsolation::kReadCommitted, [&] {
      if (!lock) lock.emplace(kTrackerLock);
      ZTracker.SetSQL("select LST_PU_NUM from tracker where ACCOUNTNUM = ? with lock");
      ZTracker.Params = {account};
      ZTracker.Open();
      found = !ZTracker.Eof();
      if (!found) return;
      // NULL plus one stays NULL, which reads as 0.
      const db::TField& last = ZTracker.FieldByName("LST_PU_NUM");
      n = 0;
      if (!last.IsNull() && __builtin_add_overflow(last.AsInteger(), 1, &n))
        throw EConvertError("Sequence number out of range");
      ZTracker.Close();
      ZTracker.SetSQL("update tracker set LST_PU_NUM = ? where ACCOUNTNUM = ?");
      ZTracker.Params = {n, account};
      ZTracker.ExecSQL();
    });
    if (found) net::AddReply(rx, net::JoinFields({"SEQ", std::to_string(n)}));
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "SHOPPER_Seq", e.what());
  }
}

void TSDM::SHOPPER_Offer(net::TRxTx& rx) {
  std::string line = ArgumentsOf(rx);  // after SHOPPER OFFER
  const std::string mode = core::NextWord(line);
  if (mode != "SINGLE" && mode != "RESET" && mode != "ADJUST") {
    net::ReplyUnknown(rx, mode);
    return;
  }
  net::TTableLock lock(kTrackerLock);
  TFinally close([this] { ZTracker.Close(); });
  try {
    if (mode == "SINGLE") {
      const std::string account = core::NextWord(line);
      const std::int32_t count = ParseInteger(core::NextWord(line));
      ZTracker.SetSQL("update tracker set OFFRITEM = coalesce(OFFRITEM, 0) + ? where ACCOUNTNUM = ?");
      ZTracker.Params = {std::int64_t{count}, account};
    } else if (mode == "RESET") {
      // RESET and ADJUST name no account: they apply to every frequent shopper.
      ZTracker.SetSQL("update tracker set OFFRITEM = 0");
      ZTracker.Params.clear();
    } else {
      const TMoney ratio = TMoney::Parse(core::NextWord(line));  // rounded to four decimals
      ZTracker.SetSQL("update tracker set OFFRITEM = OFFRITEM * ?");
      ZTracker.Params = {SqlMoney(ratio)};
    }
    // One statement; run again when it meets another server's change of the same rows.
    db::RunTransaction(dm_->ZConnection, db::TIsolation::kReadCommitted, [this] { ZTracker.ExecSQL(); });
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "SHOPPER_Offer", e.what());
  }
}

}  // namespace tallimo::shopper
