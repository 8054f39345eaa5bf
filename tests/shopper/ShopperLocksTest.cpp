// After a failing request of each kind its named locks are free again and its transaction is
// closed, so the next request that needs them is served.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "shopper/ShopperFixture.h"
#include "net/Critical.h"

using namespace tallimo::test;
using Lines = std::vector<std::string>;

namespace {

using Locks = ShopperDb;

// Each case breaks one command, checks that its failure leaves no table lock held and no
// transaction open, then mends the cause and runs a request that needs the same locks.
TEST_F(Locks, FailedRequestsReleaseEverything) {
  namespace fs = std::filesystem;
  // BIG starts at the largest 32-bit value, which is how the "seq" case makes SHOPPER SEQ fail.
  Sql({"INSERT INTO TRACKER (ACCOUNTNUM, CLUB, LST_PU_NUM) VALUES ('A1', 'GOLD', 1)",
       "INSERT INTO TRACKER (ACCOUNTNUM, LST_PU_NUM) VALUES ('BIG', 2147483647)"});
  // before and after are null where the failing request is bad input on its own and there is
  // nothing to break or mend.
  struct Case {
    const char* what;
    std::function<void()> before;  // makes the request fail
    const char* failing;
    std::function<void()> after;   // mends the cause
    const char* next;              // needs the same locks
    const char* nextFirstLine;
  } cases[] = {
      {"read", nullptr, "SHOPPER|READ\nFILTER=NOSUCH = 1", nullptr, "SHOPPER|SEQ|A1", "SHOPPER|SEQ|A1"},
      {"readex", [&] { Sql({"ALTER TABLE TRACKER ADD X BLOB"}); }, "SHOPPER|READEX|A1",
       [&] { Sql({"ALTER TABLE TRACKER DROP X"}); }, "SHOPPER|READEX|A1", "SHOPPER|DETAIL|A1"},
      {"summary", [&] { Sql({"ALTER TABLE TRACKER ALTER TITLE TO TITEL"}); }, "SHOPPER|SUMMARY",
       [&] { Sql({"ALTER TABLE TRACKER ALTER TITEL TO TITLE"}); }, "SHOPPER|HISTORY|A1|1", "SHOPPER|HISTORY|A1"},
      {"dollars", nullptr, "SHOPPER|DOLLARS|A1|abc|0|1", nullptr, "SHOPPER|DOLLARS|A1|1|0|1", "SHOPPER|DOLLARS|A1"},
      {"deposit", [&] { fs::rename(data_ + "TRACKLOG.DBF", data_ + "T.DBF"); }, "SHOPPER|DOLLARS|A1|0|-1|0",
       [&] { fs::rename(data_ + "T.DBF", data_ + "TRACKLOG.DBF"); }, "SHOPPER|HISTORY|A1|1", "SHOPPER|HISTORY|A1"},
      {"seq", nullptr, "SHOPPER|SEQ|BIG", nullptr, "SHOPPER|SEQ|A1", "SHOPPER|SEQ|A1"},
      {"offer", nullptr, "SHOPPER|OFFER|SINGLE|A1|x", nullptr, "SHOPPER|OFFER|RESET", "STAT|OK"},
      {"append", nullptr, "SHOPPER|APPEND|1|2|3\nACCOUNTNUM=A2\nJOINDATE=31/02/2026", nullptr,
       "SHOPPER|APPEND|1|2|3\nACCOUNTNUM=A2", "SHOPPER|APPEND|A2"},
      {"edit number", nullptr, "SHOPPER|EDIT_NUMBER|A1|A3|A CLERK NAME OF MORE THAN TWENTY", nullptr,
       "SHOPPER|EDIT_NUMBER|A1|A3|KIM", "STAT|OK"},
      {"history", nullptr, "SHOPPER|HISTORY|A3|x", nullptr, "SHOPPER|HISTORY|A3|1", "SHOPPER|HISTORY|A3"},
      {"club", [&] { fs::rename(data_ + "CLUB.NTX", data_ + "C.NTX"); }, "CLUB|SUMMARY",
       [&] { fs::rename(data_ + "C.NTX", data_ + "CLUB.NTX"); }, "CLUB|SUMMARY", "CLUB|SUMMARY"},
      {"stock", [&] { Sql({"ALTER TABLE PLU__ ALTER QTYPERSALE TO Q"}); }, "STOCK|LOOK|TEA100",
       [&] { Sql({"ALTER TABLE PLU__ ALTER Q TO QTYPERSALE"}); }, "STOCK|LOOK|TEA100", "DATA"},
  };
  // Splits a case's text on '\n' into request lines; the piece after the last '\n' is always kept,
  // so text without one gives a single line.
  auto lines = [](const char* text) {
    Lines out;
    std::string s = text;
    for (size_t at; (at = s.find('\n')) != std::string::npos; s.erase(0, at + 1)) out.push_back(s.substr(0, at));
    out.push_back(s);
    return out;
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    const Lines failed = Run(lines(c.failing));
    ASSERT_FALSE(failed.empty()) << c.what;
    // Only the last reply line has to be the error, because some commands send an echo or "|DATA"
    // before it.
    EXPECT_EQ(failed.back().rfind("STAT|TSDM.", 0), 0u) << c.what << ": " << failed.back();
    // The message after << is only built when the assertion fails, so front() is only called on a
    // non-empty list.
    ASSERT_TRUE(tallimo::net::TableLocks.Held().empty()) << c.what << " kept " << tallimo::net::TableLocks.Held().front();
    EXPECT_FALSE(dm_->ZConnection.InTransaction()) << c.what;
    // The mend runs after the checks, so those checks see the state the failure left behind.
    if (c.after) c.after();
    const Lines next = Run(lines(c.next));
    ASSERT_FALSE(next.empty()) << c.what;
    // The first line depends on the command: READEX answers with "SHOPPER|DETAIL|A1", OFFER RESET
    // and EDIT_NUMBER only with the status.
    EXPECT_EQ(next.front(), c.nextFirstLine) << c.what;
    EXPECT_EQ(next.back(), "STAT|OK") << c.what;
  }
}

}  // namespace
