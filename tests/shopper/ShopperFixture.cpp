/*
 * Builds each shopper test's world: SetUp makes the embedded POS.fdb with its demo tables,
 * upgrades the schema, empties TRACKER, writes the demo DBF tables into a fresh data folder, then
 * creates a TSDM on that folder and registers the shopper commands. TearDown unregisters the
 * SHOPPER, CLUB and STOCK families and drops the TSDM before the base fixture's own tear-down. Run
 * sends request lines through the dispatcher with "|" swapped for '\xA6' and swaps the reply back.
 * Clubs and TrackLog rewrite a table together with its index files.
 */
#include "shopper/ShopperFixture.h"

#include <filesystem>
#include <regex>

#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/TextHelpers.h"
#include "net/Dispatcher.h"

namespace tallimo::test {

namespace fs = std::filesystem;

const std::vector<dbf::TDbfFieldDef> kTrackLogFields = {
    {"ACCOUNTNUM", 'C', 16, 0}, {"PRODCODE", 'C', 16, 0}, {"GROUP", 'N', 3, 0},
    {"SALEDATE", 'D', 8, 0},    {"DESCRIPTIO", 'C', 30, 0}, {"DOCKET", 'C', 10, 0},
    {"AMOUNT", 'N', 12, 2},     {"QTY", 'N', 6, 0}};

void ShopperDb::SetUp() {
  EmbeddedDb::SetUp();
  db::CreateDemoTables(dir_->File("POS.fdb"), "SYSDBA", "");
  dm_->UpgradeSchema();  // TRACKERCHANGELOG
  // The demo tables come with TRACKER rows, so they are removed and each test inserts exactly the
  // accounts it checks.
  Sql({"DELETE FROM TRACKER"});
  // The trailing "/" lets callers append a file name directly, as in data_ + "CLUB.DBF".
  data_ = dir_->File("data") + "/";
  fs::create_directories(data_);
  db::CreateDemoDataTables(data_);
  core::DataPath = data_;
  sdm_ = std::make_unique<shopper::TSDM>(dm_.get());
  sdm_->SetDataPath();
  shopper::RegisterShopperCommands(sdm_.get());
}

void ShopperDb::TearDown() {
  for (const char* family : {"SHOPPER", "CLUB", "STOCK"}) net::UnregisterFamily(family);
  // The TSDM was given dm_.get(), so it is dropped before the base fixture's tear-down runs.
  sdm_.reset();
  EmbeddedDb::TearDown();
}

// The swap goes both ways, so applying it twice gives back the input: "a|b" becomes "a\xA6b" and
// back again.
std::string Bars(std::string s) {
  for (char& c : s) {
    if (c == '|') c = '\xA6';
    else if (c == '\xA6') c = '|';
  }
  return s;
}

std::vector<std::string> Plain(const std::vector<std::string>& reply) {
  // Anchored at both ends, so only a line that is exactly "STAT|OK|" plus digits is shortened;
  // other status lines are left alone.
  static const std::regex ok("^STAT\\|OK\\|[0-9]+$");
  std::vector<std::string> out;
  for (const auto& line : reply) out.push_back(std::regex_replace(Bars(line), ok, "STAT|OK"));
  return out;
}

std::vector<std::string> ShopperDb::Run(const std::vector<std::string>& lines) {
  std::vector<std::string> request;
  for (const auto& l : lines) request.push_back(Bars(l));
  return Plain(Request(*dm_, request));
}

std::string ShopperDb::Column(const std::string& account, const std::string& column) {
  auto q = dm_->OpenQuery("SELECT " + column + " FROM TRACKER WHERE ACCOUNTNUM = ?", {account});
  // Kept distinct from "", which is what a NULL column reads as.
  if (q->Eof()) return "<no row>";
  return q->Fields(0).AsString();
}

void ShopperDb::Clubs(const std::vector<std::vector<std::string>>& rows) {
  // The index key upper-cases CLUB, so a club stored as "  Gold " is looked up in upper case.
  db::WriteDbfTable(data_, {"CLUB.DBF",
                            {{"CLUB", 'C', 10, 0},
                             {"CLUBDESC", 'C', 30, 0},
                             {"CLUBPTS", 'N', 4, 0},
                             {"CLUBREWRD", 'N', 6, 0},
                             {"CLUBDOLL", 'N', 10, 2}},
                            rows,
                            {{"CLUB.NTX", "UPPER(CLUB)"}}});
}

void ShopperDb::TrackLog(const std::vector<std::vector<std::string>>& rows) {
  // TRAKHIST's key is the upper-cased 16-wide account followed by the DTOS date, e.g. "D0",
  // fourteen spaces, then YYYYMMDD.
  db::WriteDbfTable(data_, {"TRACKLOG.DBF",
                            kTrackLogFields,
                            rows,
                            {{"TRACKLOG.NTX", "(ACCOUNTNUM)"},
                             {"TRAKHIST.NTX", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))"}}});
}

}  // namespace tallimo::test
