// The deposits of SHOPPER DOLLARS kept with their track-log row: a row that cannot be written
// (a held append lock, a read-only folder, a failing write) leaves the balance as it was and
// answers with an error; the till's retry, and any repeat of a deposit with the same docket,
// credits once; what a stop between the row and the commit leaves is mended by the retry; an
// amount the track log cannot hold is refused before anything changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "dbf/FaultEnv.h"
#include "dbf/LockProtocol.h"
#include "shopper/ShopperFixture.h"

using namespace tallimo::test;
using namespace tallimo;
using Lines = std::vector<std::string>;

namespace {

const Lines kOk = {"SHOPPER|DOLLARS|D1", "STAT|OK"};

class Deposits : public ShopperDb {
 protected:
  void SetUp() override {
    ShopperDb::SetUp();
    Sql({"INSERT INTO TRACKER (ACCOUNTNUM, CLUB, DOLLAVAIL) VALUES ('D1', 'GOLD', 10)"});
  }
  std::string Balance() { return Column("D1", "DOLLAVAIL"); }
  // The DEPOSIT rows of D1 in record order (not through an index): "DOCKET AMOUNT DESCRIPTIO".
  Lines Rows() {
    dbf::TDbfDataSet log;
    log.SetDatabaseName(data_);
    log.SetTableName("TRACKLOG.DBF");
    log.readOnly = true;
    log.Open();
    Lines rows;
    for (log.First(); !log.Eof(); log.Next())
      if (log.FieldText("ACCOUNTNUM") == "D1" && log.FieldText("PRODCODE") == "DEPOSIT")
        rows.push_back(log.FieldText("DOCKET") + " " + log.FieldText("AMOUNT") + " " + log.FieldText("DESCRIPTIO"));
    return rows;
  }
  // Appends a DEPOSIT row of D1 as the server writes it.
  void AppendRow(const std::string& docket, const std::string& amount, const std::string& balance) {
    dbf::TDbfDataSet log;
    log.SetDatabaseName(data_);
    log.SetTableName("TRACKLOG.DBF");
    log.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
    log.lockProtocol = dbf::TLockProtocol::ClipLock;
    log.Open();
    log.Append();
    const auto t = shopper::Today();
    const std::vector<std::pair<std::string, dbf::TDbfValue>> values = {
        {"ACCOUNTNUM", std::string("D1")}, {"PRODCODE", std::string("DEPOSIT")}, {"GROUP", int64_t{99}},
        {"SALEDATE", dbf::TDbfDate{dbf::JulianFromYmd(t.year, t.month, t.day)}},
        {"DESCRIPTIO", "Recvd - Balance $" + balance}, {"DOCKET", docket}, {"AMOUNT", amount}, {"QTY", int64_t{1}}};
    for (const auto& [name, value] : values) log.SetFieldValue(name, value);
    log.Post();
  }
};

// Opens with write access fail as on a folder mounted read-only.
class TReadOnlyEnv : public dbf::TFaultEnv {
 public:
  int Open(const std::string& path, int flags, int& fd) override {
    if ((flags & O_ACCMODE) != O_RDONLY) return EROFS;
    return TFaultEnv::Open(path, flags, fd);
  }
};

TEST_F(Deposits, ARowThatCannotBeWrittenLeavesTheBalanceAndTheRetryCreditsOnce) {
  struct Case {
    const char* what;
    const char* docket;  // "" for a deposit without one
    std::function<void(dbf::TFaultEnv&)> fail;
  } cases[] = {
      {"held append lock", "L1", nullptr},  // the lock is taken below, by another open of the table
      {"read-only folder", "R1", nullptr},
      {"failing write", "W1", [](dbf::TFaultEnv& env) { env.FailAt(1, true, dbf::kEnvWrite); }},
      {"failing write, no docket", "", [](dbf::TFaultEnv& env) { env.FailAt(1, true, dbf::kEnvWrite); }},
  };
  int credited = 10;
  Lines rows;
  for (const auto& c : cases) {
    const std::string request = std::string("SHOPPER|DOLLARS|D1|0|-5|0") + (*c.docket ? "|" : "") + c.docket;
    {
      TReadOnlyEnv readOnly;
      dbf::TFaultEnv faults;  // its lock waits take no time
      dbf::TScopedEnv use(c.what == std::string("read-only folder") ? readOnly : faults);
      int holder = -1;
      if (c.what == std::string("held append lock")) {
        // Another program holds the append lock of the track log.
        holder = ::open((data_ + "TRACKLOG.DBF").c_str(), O_RDWR);
        const dbf::TLockRange r = dbf::AppendLockRange(dbf::TLockProtocol::ClipLock);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = static_cast<off_t>(r.offset);
        lock.l_len = static_cast<off_t>(r.length);
        ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
      }
      if (c.fail) c.fail(faults);
      const Lines failed = Run({request});
      if (holder >= 0) ::close(holder);
      ASSERT_EQ(failed.size(), 2u) << c.what;
      EXPECT_EQ(failed[0], "SHOPPER|DOLLARS|D1") << c.what;
      EXPECT_EQ(failed[1].rfind("STAT|TSDM.SHOPPER_Dollars - ", 0), 0u) << c.what << ": " << failed[1];
      EXPECT_EQ(Balance(), std::to_string(credited)) << c.what;
      EXPECT_EQ(Rows(), rows) << c.what;
    }
    // The till tries again once the cause is gone, and then once more.
    EXPECT_EQ(Run({request}), kOk) << c.what;
    credited += 5;
    rows.push_back(std::string(c.docket) + " -5.00 Recvd - Balance $" + std::to_string(credited) + ".00");
    EXPECT_EQ(Balance(), std::to_string(credited)) << c.what;
    EXPECT_EQ(Rows(), rows) << c.what;
  }
}

TEST_F(Deposits, ADepositWithADocketIsCreditedOnce) {
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0|A1"}), kOk);
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0|a1"}), kOk);  // the same docket (the line is upper-cased)
  EXPECT_EQ(Balance(), "15");
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-7|0|A1"}), kOk);  // the same docket, another amount
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0|A2"}), kOk);
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0"}), kOk);  // without a docket each request credits
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0"}), kOk);
  EXPECT_EQ(Balance(), "37");
  EXPECT_EQ(Rows(), (Lines{"A1 -5.00 Recvd - Balance $15.00", "A1 -7.00 Recvd - Balance $22.00",
                           "A2 -5.00 Recvd - Balance $27.00", " -5.00 Recvd - Balance $32.00",
                           " -5.00 Recvd - Balance $37.00"}));
  // Refunds and sales are not deposits: each request counts.
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|10|-1|10|A1"}), kOk);
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|10|-1|10|A1"}), kOk);
  EXPECT_EQ(Balance(), "39");
}

// What a server stopped at each moment of a deposit leaves, and what the till's retry makes of it.
TEST_F(Deposits, TheRetryMendsWhatAStopLeft) {
  // Stopped after the row, before the commit: a row without its credit. The retry credits and
  // keeps that row.
  AppendRow("K1", "-5", "15.00");
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0|K1"}), kOk);
  EXPECT_EQ(Balance(), "15");
  EXPECT_EQ(Rows(), Lines{"K1 -5.00 Recvd - Balance $15.00"});
  // Committed, but the row lost afterwards (the reply never reached the till): nothing is
  // credited again and the row is written again as it was.
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0|K2"}), kOk);
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-1|7"}), kOk);  // a refund meanwhile
  {
    dbf::TDbfDataSet log;
    log.SetDatabaseName(data_);
    log.SetTableName("TRACKLOG.DBF");
    log.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
    log.lockProtocol = dbf::TLockProtocol::ClipLock;
    log.Open();
    log.Last();
    ASSERT_EQ(log.FieldText("DOCKET"), "K2");
    log.Delete();
  }
  EXPECT_EQ(Rows(), Lines{"K1 -5.00 Recvd - Balance $15.00"});
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-5|0|K2"}), kOk);
  EXPECT_EQ(Balance(), "21");
  EXPECT_EQ(Rows(), (Lines{"K1 -5.00 Recvd - Balance $15.00", "K2 -5.00 Recvd - Balance $20.00"}));
}

TEST_F(Deposits, AnAmountTheTrackLogCannotHoldIsRefusedBeforeAnythingChanges) {
  for (const char* request : {"SHOPPER|DOLLARS|D1|0|-1000000000|0|B1", "SHOPPER|DOLLARS|D1|0|-1000000000|0"}) {
    EXPECT_EQ(Run({request}), (Lines{"SHOPPER|DOLLARS|D1",
                                     "STAT|TSDM.SHOPPER_Dollars - Amount -1000000000.00 is too wide for field AMOUNT"}))
        << request;
  }
  EXPECT_EQ(Balance(), "10");
  EXPECT_TRUE(Rows().empty());
  // The widest amount the field holds is deposited; a refund of any amount writes no row.
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-99999999.99|0|B1"}), kOk);
  EXPECT_EQ(Run({"SHOPPER|DOLLARS|D1|0|-1000000000|5"}), kOk);
  EXPECT_EQ(Balance(), "1100000009.99");
  EXPECT_EQ(Rows(), Lines{"B1 -99999999.99 Recvd - Balance $100000009.99"});
}

}  // namespace
