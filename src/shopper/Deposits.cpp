// See Deposits.h.
#include "shopper/Deposits.h"

#include <algorithm>

#include "db/DM.h"
#include "dbf/Values.h"
#include "shopper/SDM.h"
#include "shopper/SaveData.h"
#include "shopper/ShopperHelpers.h"

namespace tallimo::shopper {

namespace {

constexpr size_t kKeyWidth = 40;  // of ACCOUNTNUM and DOCKET in the SQL table

// Recorded and Record both cut the key to the columns' width, so they look up and insert the same
// text. Two accounts that differ only after the 40th character share records.
std::string Key(const std::string& text) { return text.substr(0, kKeyWidth); }

// The text as a C field of the track log holds it: cut to the field's width, without trailing
// spaces (as FieldText gives it).
std::string AsStored(dbf::TDbfDataSet& t, const char* field, const std::string& text) {
  const dbf::TDataField& f = t.FieldByName(field);
  // With a field 10 wide, "ABCDEFGHIJKL" becomes "ABCDEFGHIJ". Trailing spaces are dropped, so the
  // result compares equal with what FieldText returns for the stored row.
  return std::string(core::TrimRightSpaces(text.substr(0, static_cast<size_t>(f.size))));
}

}  // namespace

void TDeposits::EnsureTable() {
  if (tableChecked_) return;
  dm_.EnsureTable(kDepositTable, {"ACCOUNTNUM VARCHAR(40) NOT NULL", "DOCKET VARCHAR(40) NOT NULL",
                                  "AMOUNT NUMERIC(18,4) NOT NULL", "BALANCE NUMERIC(18,4)", "LOG_DATE DATE",
                                  "PRIMARY KEY (ACCOUNTNUM, DOCKET, AMOUNT)"});
  // The flag is set only after EnsureTable returns. If it throws, the next call tries again. The
  // flag belongs to this object only.
  tableChecked_ = true;
}

void TDeposits::CheckAmount(TMoney amount) {
  if (!trackLog_.Active()) trackLog_.Open();
  const dbf::TDbfField& field = trackLog_.Table()->Field(trackLog_.FieldByName("AMOUNT").fieldNo);
  // A field that is not numeric is not checked.
  if (!field.IsNumeric()) return;
  const int decimals = static_cast<int>(field.decimals);
  const std::string text = dbf::FormatNumber(static_cast<double>(amount.Units()) / TMoney::kScale, decimals);
  // The amount is formatted with the field's own decimals. An empty text, or one longer than the
  // field's width, is what could not be stored.
  if (text.empty() || text.size() > field.width)
    throw EConvertError("Amount " + amount.Format(std::min(decimals, TMoney::kDecimals)) +
                        " is too wide for field AMOUNT");
}

std::optional<TDeposit> TDeposits::Recorded(const std::string& account, const std::string& docket,
                                            TMoney amount) {
  auto q = dm_.OpenQuery(std::string("select BALANCE, LOG_DATE from ") + kDepositTable +
                             " where ACCOUNTNUM = ? and DOCKET = ? and AMOUNT = ?",
                         {Key(account), Key(docket), SqlMoney(amount)});
  if (q->Eof()) return std::nullopt;
  // The date starts as Today() and is then replaced by the stored LOG_DATE. The time parts read
  // with it are dropped.
  TDeposit d{account, docket, amount, MoneyOf(q->Fields(0)), Today()};
  int hour, minute, second;
  q->Fields(1).AsDateTime(&d.date.year, &d.date.month, &d.date.day, &hour, &minute, &second);
  return d;
}

void TDeposits::Record(const TDeposit& d) {
  // The key columns are cut with Key, as in Recorded. A second insert with the same account,
  // docket and amount is refused by the table's primary key.
  dm_.ZConnection.ExecuteDirect(std::string("insert into ") + kDepositTable +
                                    " (ACCOUNTNUM, DOCKET, AMOUNT, BALANCE, LOG_DATE) values (?, ?, ?, ?, ?)",
                                {Key(d.account), Key(d.docket), SqlMoney(d.amount), SqlMoney(d.balance), d.date});
}

bool TDeposits::HasRow(const TDeposit& d) {
  const std::string account = AsStored(trackLog_, "ACCOUNTNUM", d.account);
  const std::string docket = AsStored(trackLog_, "DOCKET", d.docket);
  const dbf::TDbfField& amountField = trackLog_.Table()->Field(trackLog_.FieldByName("AMOUNT").fieldNo);
  // The amount as stored with the field's decimals differs by at most half of its last digit.
  std::int64_t halfDigit = TMoney::kScale / 2;
  // The tolerance starts at half a unit of TMoney's scale and shrinks tenfold for each decimal of
  // the field. For a scale of 10000 and 2 decimals it goes 5000, 500, 50, which is half a cent.
  // Once it reaches 0, only an exact match counts.
  for (uint32_t i = 0; i < amountField.decimals && halfDigit > 0; ++i) halfDigit /= 10;
  trackLog_.SetIndexName("TRACKLOG");
  trackLog_.Find(account, false, true);
  // The scan starts where Find places the cursor in TRACKLOG order and stops at the first row of
  // another account. This relies on the index keeping each account's rows together.
  for (; !trackLog_.Eof() && trackLog_.FieldText("ACCOUNTNUM") == account; trackLog_.Next()) {
    if (trackLog_.FieldText("PRODCODE") != "DEPOSIT" || trackLog_.FieldText("DOCKET") != docket) continue;
    const std::string stored = trackLog_.FieldText("AMOUNT");
    // An AMOUNT stored as nothing can match no deposit.
    if (stored.empty()) continue;
    const std::int64_t difference = (TMoney::Parse(stored) - d.amount).Units();
    if (difference <= halfDigit && difference >= -halfDigit) return true;
  }
  return false;
}

void TDeposits::AppendRow(const TDeposit& d) {
  trackLog_.Append();
  // The row is written with PRODCODE "DEPOSIT", GROUP 99 and QTY 1, and its description carries
  // the balance after the deposit to 2 decimals. HasRow matches on this PRODCODE.
  SaveData(trackLog_, {"ACCOUNTNUM", "PRODCODE", "GROUP", "SALEDATE", "DESCRIPTIO", "DOCKET", "AMOUNT", "QTY"},
           {d.account, std::string("DEPOSIT"), std::int64_t{99},
            dbf::TDbfDate{dbf::JulianFromYmd(d.date.year, d.date.month, d.date.day)},
            "Recvd - Balance $" + d.balance.Format(2), d.docket, d.amount.Text(), std::int64_t{1}});
  trackLog_.Post();
  // On the disk before the credit is committed: a power cut after the commit keeps the row.
  trackLog_.Table()->Flush();
}

}  // namespace tallimo::shopper
