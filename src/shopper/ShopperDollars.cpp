// SHOPPER DOLLARS: frequent-shopper dollars used, refunded or deposited, reward points earned by
// the club's rules, and the deposit row of the track log, all in one SQL transaction.
#include <limits>
#include <optional>

#include "db/DM.h"
#include "db/SqlTransaction.h"
#include "net/Critical.h"
#include "net/Reply.h"
#include "shopper/Deposits.h"
#include "shopper/Finally.h"
#include "shopper/SDM.h"
#include "shopper/ShopperHelpers.h"

namespace tallimo::shopper {

namespace {

// total0 + amt ÷ divisor, the sum rounded to the nearest ten-thousandth, ties to even: the
// rounding looks at the sum, not at the quotient alone (0.0125 + 0.01 ÷ 8 = 0.01375 gives 0.0138).
// The quotient is kept exactly, as a fraction of ten-thousandths, so that a tie is seen as one.
TMoney AddPoints(TMoney total0, TMoney amt, std::int64_t divisor) {
  __int128 num = static_cast<__int128>(total0.Units()) * divisor + amt.Units();  // sum × divisor
  __int128 den = divisor;
  if (den < 0) {
    num = -num;
    den = -den;
  }
  const bool negative = num < 0;
  const __int128 mag = negative ? -num : num;
  __int128 q = mag / den;
  const __int128 twice = 2 * (mag % den);
  if (twice > den || (twice == den && (q & 1) != 0)) ++q;
  if (q > std::numeric_limits<std::int64_t>::max()) throw EConvertError("Money value out of range");
  return TMoney::FromUnits(static_cast<std::int64_t>(negative ? -q : q));
}

}  // namespace

void TSDM::SHOPPER_Dollars(net::TRxTx& rx) {
  if (!FieldCountFits(rx, "SHOPPER_Dollars", 6, 7, "No Shopper ID or Dollar Amount")) return;
  const net::TAwkParser& p = *rx.Parser;
  // The club's rules are read through tClub, shared with CLUB SUMMARY. The names are taken once
  // the transaction has started (for a deposit with a docket, before its table is made sure of):
  // a request that waits for another till's on the same names has its start done meanwhile.
  std::optional<net::TTableLock> lock;
  auto takeLock = [&] {
    if (!lock) lock.emplace(std::string(kTrackerLock) + core::kFieldSep + kTrackLogTable + core::kFieldSep + kClubTable);
  };
  TFinally close([&] {
    if (!lock) return;
    ZTracker.Close();
    tTrackLog.Close();
  });
  // What the last run of the transaction reached, for the reply lines.
  bool looked = false;  // the account was looked up: "SHOPPER¦DOLLARS¦<account>"
  bool bonus = false;  // a reward was earned: "BONUS¦TRUE"
  auto addLines = [&] {
    if (looked) net::AddReply(rx, net::JoinFields({"SHOPPER", "DOLLARS", p.Field(3)}));
    if (bonus) net::AddReply(rx, net::JoinFields({"BONUS", "TRUE"}));
  };
  try {
    const std::string account = p.Field(3);
    const TMoney amt = TMoney::Parse(p.Field(4));
    const TMoney fs = TMoney::Parse(p.Field(5));
    const TMoney net = TMoney::Parse(p.Field(6));
    const std::string docket = p.FieldCount() == 7 ? p.Field(7) : std::string();
    const bool deposit = fs < TMoney() && net.IsZero();
    if (deposit && !docket.empty()) {
      takeLock();
      deposits_.EnsureTable();
    }
    bool rowWritten = false;  // by an earlier run of this request

    // The account's row is locked from its read to the commit, so that no other server or
    // program changes it between the two; a run that meets a change of theirs runs again.
    db::RunTransaction(dm_->ZConnection, db::TIsolation::kReadCommitted, [&] {
      takeLock();
      looked = bonus = false;
      ZTracker.SetSQL("select DOLLAVAIL, CLUB, TTL_PU_AMT from tracker where ACCOUNTNUM = ? with lock");
      ZTracker.Params = {account};
      ZTracker.Open();
      looked = true;
      if (ZTracker.Eof()) return;  // no such account: nothing changes
      const TMoney avail = MoneyOf(ZTracker.FieldByName("DOLLAVAIL"));
      const TMoney total0 = MoneyOf(ZTracker.FieldByName("TTL_PU_AMT"));
      const std::string club = ZTracker.FieldByName("CLUB").AsString();
      ZTracker.Close();
      const TMoney balance = avail - fs;
      const db::TSqlDate today = Today();

      if (!(fs < TMoney())) {
        // A sale: points by the club's rules, a reward for every full threshold of points.
        TMoney spent = fs;
        const TClubRules rules = GetClubRules(club);
        TMoney total;
        if (rules.pointsDivisor != 0) total = AddPoints(total0, amt, rules.pointsDivisor);
        if (rules.threshold > 0 && total >= TMoney::FromWhole(rules.threshold)) {
          const std::int64_t rewards = total.Whole() / rules.threshold;
          spent = spent - rules.dollars * rewards;
          total = total - TMoney::FromWhole(rules.threshold) * rewards;
          bonus = true;
        }
        // The balance changes relative to the stored value; an empty balance counts as 0.
        ZTracker.SetSQL(
            "update tracker set DOLLAVAIL = coalesce(DOLLAVAIL, 0) - ?, LST_PU_DTE = ?, "
            "LST_PU_AMT = ?, TTL_PU_AMT = ? where ACCOUNTNUM = ?");
        ZTracker.Params = {SqlMoney(spent), today, SqlMoney(net), SqlMoney(total), account};
        ZTracker.ExecSQL();
        return;
      }
      // A refund or a deposit: only the balance grows; no club rule applies. A deposit's row is
      // written before the commit: when it cannot be, the credit is rolled back.
      std::optional<TDeposit> earlier;
      if (deposit) {
        deposits_.CheckAmount(fs);  // before anything changes
        if (!docket.empty()) earlier = deposits_.Recorded(account, docket, fs);
      }
      if (earlier) {
        // Credited by an earlier request for the same deposit: only its row, if that was lost.
        if (!deposits_.HasRow(*earlier)) deposits_.AppendRow(*earlier);
        return;
      }
      ZTracker.SetSQL("update tracker set DOLLAVAIL = coalesce(DOLLAVAIL, 0) - ? where ACCOUNTNUM = ?");
      ZTracker.Params = {SqlMoney(fs), account};
      ZTracker.ExecSQL();
      if (!deposit) return;
      const TDeposit made{account, docket, fs, balance, today};
      if (!docket.empty()) deposits_.Record(made);
      // The row of a request stopped between the row and the commit is kept, not written again.
      if (rowWritten || (!docket.empty() && deposits_.HasRow(made))) return;
      deposits_.AppendRow(made);
      rowWritten = true;
    });
    addLines();
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    addLines();
    ReplyFailure(rx, "SHOPPER_Dollars", e.what());
  }
}

}  // namespace tallimo::shopper
