// SHOPPER DOLLARS: frequent-shopper dollars used, refunded or deposited, reward points earned by
// the club's rules, and the deposit row of the track log.
#include <limits>

#include "db/DM.h"
#include "net/Critical.h"
#include "shopper/Finally.h"
#include "shopper/SDM.h"
#include "shopper/SaveData.h"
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
  const net::TAwkParser& p = *rx.Parser;
  if (p.FieldCount() < 6) {
    net::AddReply(rx, FailLine("SHOPPER_Dollars") + "Syntax Error - No Shopper ID or Dollar Amount");
    return;
  }
  if (p.FieldCount() > 7) {
    net::AddReply(rx, FailLine("SHOPPER_Dollars") + "Syntax Error - Excess parameters");
    return;
  }
  // The club's rules are read through tClub, shared with CLUB SUMMARY.
  net::TTableLock lock(std::string(kTrackerLock) + core::kFieldSep + kTrackLogTable + core::kFieldSep +
                       kClubTable);
  TFinally close([this] {
    ZTracker.Close();
    tTrackLog.Close();
  });
  try {
    const std::string account = p.Field(3);
    const TMoney amt = TMoney::Parse(p.Field(4));
    TMoney fs = TMoney::Parse(p.Field(5));
    const TMoney net = TMoney::Parse(p.Field(6));
    const std::string docket = p.FieldCount() == 7 ? p.Field(7) : std::string();

    ZTracker.SetSQL("select DOLLAVAIL, CLUB, TTL_PU_AMT from tracker where ACCOUNTNUM = ?");
    ZTracker.Params = {account};
    ZTracker.Open();
    net::AddReply(rx, std::string("SHOPPER") + core::kFieldSep + "DOLLARS" + core::kFieldSep + account);
    if (ZTracker.Eof()) {
      net::ReplyOK(rx);  // no such account: nothing changes
      return;
    }
    const TMoney avail = MoneyOf(ZTracker.FieldByName("DOLLAVAIL"));
    const TMoney total0 = MoneyOf(ZTracker.FieldByName("TTL_PU_AMT"));
    const std::string club = ZTracker.FieldByName("CLUB").AsString();
    ZTracker.Close();
    const TMoney balance = avail - fs;
    const db::TSqlDate today = Today();

    if (fs >= TMoney()) {
      // A sale: points by the club's rules, a reward for every full threshold of points.
      const TClubRules rules = GetClubRules(club);
      TMoney total;
      if (rules.pointsDivisor != 0) total = AddPoints(total0, amt, rules.pointsDivisor);
      if (rules.threshold > 0 && total >= TMoney::FromWhole(rules.threshold)) {
        const std::int64_t rewards = total.Whole() / rules.threshold;
        fs = fs - rules.dollars * rewards;
        total = total - TMoney::FromWhole(rules.threshold) * rewards;
        net::AddReply(rx, std::string("BONUS") + core::kFieldSep + "TRUE");
      }
      // The balance changes relative to the stored value, so a change made meanwhile by
      // another program is kept; an empty balance counts as 0.
      ZTracker.SetSQL(
          "update tracker set DOLLAVAIL = coalesce(DOLLAVAIL, 0) - ?, LST_PU_DTE = ?, "
          "LST_PU_AMT = ?, TTL_PU_AMT = ? where ACCOUNTNUM = ?");
      ZTracker.Params = {SqlMoney(fs), today, SqlMoney(net), SqlMoney(total), account};
      ZTracker.ExecSQL();
    } else {
      // A refund or a deposit: only the balance grows; no club rule applies.
      ZTracker.SetSQL("update tracker set DOLLAVAIL = coalesce(DOLLAVAIL, 0) - ? where ACCOUNTNUM = ?");
      ZTracker.Params = {SqlMoney(fs), account};
      ZTracker.ExecSQL();
      if (net.IsZero()) {
        tTrackLog.Open();
        tTrackLog.Append();
        SaveData(tTrackLog,
                 {"ACCOUNTNUM", "PRODCODE", "GROUP", "SALEDATE", "DESCRIPTIO", "DOCKET", "AMOUNT", "QTY"},
                 {account, std::string("DEPOSIT"), std::int64_t{99},
                  dbf::TDbfDate{dbf::JulianFromYmd(today.year, today.month, today.day)},
                  "Recvd - Balance $" + balance.Format(2), docket, fs.Text(), std::int64_t{1}});
        tTrackLog.Post();
        tTrackLog.Close();
      }
    }
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    ReplyFailure(rx, "SHOPPER_Dollars", e.what());
  }
}

}  // namespace tallimo::shopper
