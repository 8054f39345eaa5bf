// The data module's data folder and table maintenance on copies of the peer tables and a
// generated TRACKER.DBF: SetDataPath, SafePack, ReindexGeneral and its progress lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "DbfFolder.h"
#include "db/Reindex.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

const std::vector<std::string> kIndexFiles = {"CLUB.NTX", "TRACKLOG.NTX", "TRAKHIST.NTX", "TRAKNUM.NTX",
                                              "TRAKNAME.NTX"};

// The PROGRESS texts the link received, in order.
std::vector<std::string> ProgressTexts(const std::string& sent) {
  std::vector<std::string> texts;
  // Scans the link's sent text for each PROGRESS head and keeps the text up to the next CRLF; for
  // example, the head followed by "Reindex General Data\r\n" yields "Reindex General Data".
  const std::string head = "PROGRESS\xA6";
  size_t at = 0;
  // If the last head has no CRLF after it, end is npos, substr keeps the rest of the text, and
  // find from npos ends the loop.
  while ((at = sent.find(head, at)) != std::string::npos) {
    const size_t end = sent.find("\r\n", at);
    texts.push_back(sent.substr(at + head.size(), end - at - head.size()));
    // The next search starts at the CRLF, already past this head, so no head is counted twice.
    at = end;
  }
  return texts;
}

// Live records of a table: recno order, the fields joined by "|", memo texts included.
std::vector<std::string> LiveRows(const TDataFolder& folder, const std::string& table, uint32_t* deleted = nullptr) {
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(folder.Path());
  ds.SetTableName(table);
  // The scan has to reach deleted records so the loop can count them in *deleted rather than list
  // them.
  ds.useDeleted = true;
  ds.Open();
  std::vector<std::string> rows;
  // The counter is reset here, so a caller that presets it to 1 can tell the count was really
  // taken.
  if (deleted) *deleted = 0;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (ds.Table()->Deleted()) {
      if (deleted) ++*deleted;
      continue;
    }
    std::string row;
    // Each field text is followed by "|"; a blank five-field record reads "||0|0|0.00|".
    for (const dbf::TDataField& f : ds.Fields()) row += ds.FieldText(f.name) + "|";
    rows.push_back(row);
  }
  return rows;
}

// The record numbers in the order of an index file.
std::vector<uint32_t> IndexOrder(const TDataFolder& folder, const std::string& table, const std::string& index) {
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(folder.Path());
  ds.SetTableName(table);
  ds.SetIndexFiles({index});
  // The index is chosen by file name without its extension: "CLUB.NTX" selects "CLUB".
  ds.SetIndexName(index.substr(0, index.find('.')));
  ds.lockProtocol = dbf::TLockProtocol::ClipLock;
  ds.Open();
  std::vector<uint32_t> order;
  // Record numbers are collected in the order the index visits them.
  for (ds.First(); !ds.Eof(); ds.Next()) order.push_back(ds.RecNo());
  return order;
}

class DbfMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    // TRACKER.DBF gets 12,000 records, with the three listed ones deleted, which leaves the 11,997
    // live rows the tests expect; the module is made last, once every file is in place.
    folder_.CopyPeer({"CLUB.DBF", "TRACKLOG.DBF", "TRACKLOG.DBT", "TRACKLOG.NTX", "TRAKHIST.NTX"});
    MakeTracker(folder_.Path(), 12000, {5, 6000, 12000});
    module_ = std::make_unique<TDbfModule>(folder_);
  }
  db::TDM& DM() { return module_->DM(); }
  // ReindexGeneral with a client context; the error text.
  std::string Reindex(bool quiet = false) {
    net::TRequestObjects objects;
    net::TRxTx rx = objects.Bind(&module_->link);
    const std::string error = DM().ReindexGeneral(rx, quiet);
    EXPECT_FALSE(DM().tWork.Active());
    EXPECT_FALSE(DM().ReindexRunning());
    return error;
  }

  TDataFolder folder_;
  TBoxRecorder boxes_;
  // Declared last so it is destroyed first, before the box recorder and the folder it works on.
  std::unique_ptr<TDbfModule> module_;
};

TEST_F(DbfMaintenance, ReindexPacksTheTablesAndRebuildsTheFiveIndexes) {
  const auto club = LiveRows(folder_, "CLUB.DBF");
  const auto tracklog = LiveRows(folder_, "TRACKLOG.DBF");
  const auto tracker = LiveRows(folder_, "TRACKER.DBF");
  // Baselines taken before the reindex; the deleted records are the three MakeTracker was given.
  ASSERT_EQ(tracklog.size(), 2998u);
  ASSERT_EQ(tracker.size(), 11997u);

  EXPECT_EQ(Reindex(), "");
  // The streamed front() is evaluated only when the check fails, that is, only when the list is
  // not empty.
  EXPECT_TRUE(boxes_.boxes.empty()) << boxes_.boxes.front();

  // Deleted records are gone; the others, memo texts included, are as they were.
  uint32_t deleted = 1;
  EXPECT_EQ(LiveRows(folder_, "CLUB.DBF", &deleted), club);
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(LiveRows(folder_, "TRACKLOG.DBF", &deleted), tracklog);
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(LiveRows(folder_, "TRACKER.DBF", &deleted), tracker);
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(CheckTable(folder_.Path(), "CLUB.DBF", {"CLUB.NTX"}), "OK");
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKER.DBF", {"TRAKNUM.NTX", "TRAKNAME.NTX"}), "OK");
  // CLUB after the pack: Gold, Silver, Bronze, staff; by UPPER(CLUB) "  SILVER" comes first.
  EXPECT_EQ(IndexOrder(folder_, "CLUB.DBF", "CLUB.NTX"), (std::vector<uint32_t>{2, 3, 1, 4}));
  EXPECT_EQ(IndexOrder(folder_, "TRACKER.DBF", "TRAKNUM.NTX").size(), 11997u);

  // The labels of the tables, then a percentage line every 5000 status reports; CLUB has too
  // few reports for one. TRACKER's first comes at its 5000th report: the pack's copy of record
  // 5000 (record 5 was deleted), 42 % of 12,000.
  const auto progress = ProgressTexts(module_->link.sent);
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress[0], "Reindex General Data");
  EXPECT_EQ(progress[1], "\tCLUB.DBF");
  EXPECT_EQ(progress[2], "\tTRACKLOG.DBF");
  std::map<std::string, int> percentLines;
  std::string table;
  // Starts after the title line; a tab line sets the current table, and every other line must be
  // "+\t", the table, then " - ". That prefix is table.size() + 5 long, so "+\tTRACKER.DBF - 42"
  // has a 16-character prefix and stoi reads 42.
  for (size_t i = 1; i < progress.size(); ++i) {
    if (progress[i][0] == '\t') {
      table = progress[i].substr(1);
      continue;
    }
    ASSERT_EQ(progress[i].substr(0, table.size() + 5), "+\t" + table + " - ") << progress[i];
    const int percent = std::stoi(progress[i].substr(table.size() + 5));
    EXPECT_TRUE(percent >= 0 && percent <= 100) << progress[i];
    // Only TRACKER's first percentage line has a known value.
    if (++percentLines[table] == 1 && table == "TRACKER.DBF") {
      EXPECT_EQ(percent, 42);
    }
  }
  EXPECT_EQ(percentLines.count("CLUB.DBF"), 0u);
  EXPECT_GE(percentLines["TRACKLOG.DBF"], 2);
  EXPECT_GE(percentLines["TRACKER.DBF"], 10);

  // Quiet: nothing is sent.
  module_->link.sent.clear();
  EXPECT_EQ(Reindex(true), "");
  EXPECT_EQ(module_->link.sent, "");
}

TEST_F(DbfMaintenance, EmptyClubGetsOneBlankRecordAndOneKey) {
  {
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(folder_.Path());
    ds.SetTableName("CLUB.DBF");
    ds.Open();
    // Each Delete is followed by a fresh First; the loop ends once First lands on Eof.
    for (ds.First(); !ds.Eof(); ds.First()) ds.Delete();
  }
  EXPECT_EQ(Reindex(), "");
  uint32_t deleted = 0;
  // The one blank record that the reindex leaves in an emptied CLUB.
  EXPECT_EQ(LiveRows(folder_, "CLUB.DBF", &deleted), std::vector<std::string>{"||0|0|0.00|"});
  EXPECT_EQ(deleted, 0u);
  EXPECT_EQ(IndexOrder(folder_, "CLUB.DBF", "CLUB.NTX"), std::vector<uint32_t>{1});
  EXPECT_EQ(CheckTable(folder_.Path(), "CLUB.DBF", {"CLUB.NTX"}), "OK");
}

TEST_F(DbfMaintenance, TableOpenElsewhereIsIndexedWithoutItsPack) {
  dbf::TDbfDataSet other;  // a shared open, as a terminal's
  other.SetDatabaseName(folder_.Path());
  other.SetTableName("TRACKER.DBF");
  other.Open();
  EXPECT_EQ(Reindex(), "");
  // The pack is refused with a box, yet the reindex still returns no error.
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Safe Pack Failed: Could not get exclusive access to TRACKER.DBF"});
  other.Close();
  uint32_t deleted = 0;
  EXPECT_EQ(LiveRows(folder_, "TRACKER.DBF", &deleted).size(), 11997u);
  // The three deleted records of SetUp are still there because TRACKER was not packed.
  EXPECT_EQ(deleted, 3u);
  EXPECT_EQ(IndexOrder(folder_, "TRACKER.DBF", "TRAKNUM.NTX").size(), 11997u);
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKER.DBF", {"TRAKNUM.NTX", "TRAKNAME.NTX"}), "OK");
  LiveRows(folder_, "CLUB.DBF", &deleted);
  EXPECT_EQ(deleted, 0u) << "the other tables are packed";
}

TEST_F(DbfMaintenance, FailedBuildStopsAtItsTable) {
  std::filesystem::remove(folder_.File("TRACKER.DBF"));
  EXPECT_EQ(Reindex(), "Failed to re-build index : TRACKER.DBF");
  // TRACKLOG comes before TRACKER, so its indexes are already rebuilt when the build stops.
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");

  // A table whose fields do not fit the key stops there; the tables before it are done.
  dbf::TDbfBuilder builder(folder_.File("TRACKER.DBF"));
  builder.AddField("ACCOUNTNUM", 'C', 16);
  builder.Create();
  std::filesystem::remove(folder_.File("CLUB.NTX"));
  EXPECT_EQ(Reindex(), "Failed to re-build index : TRACKER.DBF");
  // CLUB.NTX was removed above, so its existence shows the tables before TRACKER were rebuilt on
  // this run.
  EXPECT_TRUE(std::filesystem::exists(folder_.File("CLUB.NTX")));
  EXPECT_TRUE(std::filesystem::exists(folder_.File("TRAKNUM.NTX")));

  // A plain 3-record TRACKER lets the next reindex pass, which shows the failed runs left nothing
  // open.
  MakeTracker(folder_.Path(), 3, {});
  EXPECT_EQ(Reindex(), "") << "a failed reindex leaves nothing open";
}

TEST_F(DbfMaintenance, ReindexInsideARunningOneIsRefused) {
  std::vector<std::string> nested;
  DM().LetEventsRun = [&] {
    net::TRequestObjects objects;
    net::TRxTx rx = objects.Bind(&module_->link);
    const std::string error = DM().ReindexGeneral(rx, false);
    // Each nested call records its error along with tWork's state and table name; the expected
    // lines show one call per table, each while tWork is closed and named for that table.
    nested.push_back(error + " / " + (DM().tWork.Active() ? "open" : "closed") + " " + DM().tWork.TableName());
  };
  EXPECT_EQ(Reindex(), "");
  EXPECT_EQ(nested, (std::vector<std::string>{"Reindex already running / closed CLUB.DBF",
                                              "Reindex already running / closed TRACKLOG.DBF",
                                              "Reindex already running / closed TRACKER.DBF"}));
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKER.DBF", {"TRAKNUM.NTX", "TRAKNAME.NTX"}), "OK");
}

TEST_F(DbfMaintenance, RunnerCommandAndMenuReportAndRefuseWhileOneRuns) {
  TRecordingObserver observer;
  net::SetServerObserver(&observer);
  int cleared = 0, panel = 0;
  // The two view callbacks count their calls; a run is expected to call each once.
  db::SetReindexView({[&] { ++cleared; }, [&] { ++panel; }});
  std::vector<std::string> nested;
  DM().LetEventsRun = [&] {
    net::TRequestObjects objects;
    TFakeLink link;
    net::TRxTx inner = objects.Bind(&link);
    // The inner command replies through its own fake link, so its reply cannot mix with the outer
    // one.
    db::REINDEX_Command(DM(), inner);
    nested.insert(nested.end(), objects.Reply.begin(), objects.Reply.end());
    nested.push_back(db::ReindexWithoutClient(DM()));
  };
  net::TRequestObjects objects;
  net::TRxTx rx = objects.Bind(&module_->link);
  db::REINDEX_Command(DM(), rx);
  ASSERT_EQ(objects.Reply.size(), 1u);
  // rfind at position 0 is a starts-with check on the reply.
  EXPECT_EQ(objects.Reply[0].rfind("STAT\xA6OK\xA6", 0), 0u) << objects.Reply[0];
  // The nested results come in pairs: the command's refusal reply, then the menu call's error
  // text.
  for (size_t i = 0; i < nested.size(); i += 2) {
    EXPECT_EQ(nested[i], "STAT\xA6" "fMain.Reindex - Reindex already running");
    EXPECT_EQ(nested[i + 1], "Reindex already running");
  }
  // One pair for each of the three tables makes six.
  EXPECT_EQ(nested.size(), 6u) << "one of each per table";
  EXPECT_TRUE(boxes_.boxes.empty());
  ASSERT_GE(observer.progress.size(), 3u);
  EXPECT_EQ(observer.progress.front(), "Start Reindex");
  EXPECT_EQ(observer.progress[1], "Reindex General Data");
  EXPECT_EQ(observer.progress.back(), "End Reindex");
  EXPECT_EQ(cleared, 1);
  EXPECT_EQ(panel, 1);

  // The menu: no client, the error text returned.
  DM().LetEventsRun = nullptr;
  module_->link.sent.clear();
  EXPECT_EQ(db::ReindexWithoutClient(DM()), "");
  std::filesystem::remove(folder_.File("TRACKER.DBF"));
  EXPECT_EQ(db::ReindexWithoutClient(DM()), "Failed to re-build index : TRACKER.DBF");
  // The menu route has no client, so nothing is sent even on failure.
  EXPECT_EQ(module_->link.sent, "");
  objects.Reply.clear();
  db::REINDEX_Command(DM(), rx);
  // By now the box list holds two of the same line.
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>(2, "Safe Pack Failed: Could not get exclusive access to TRACKER.DBF"));
  EXPECT_EQ(objects.Reply, std::vector<std::string>{"STAT\xA6" "Failed to re-build index : TRACKER.DBF"});
  // The observer and the view are process-wide, so they are reset for the tests that follow.
  net::SetServerObserver(nullptr);
  db::SetReindexView({});
}

TEST_F(DbfMaintenance, SafePackRefusesAnOpenDataset) {
  dbf::TDbfDataSet& work = DM().tWork;
  work.SetTableName("CLUB.DBF");
  work.Open();
  // Passing an open dataset is refused, with a box naming the table.
  EXPECT_FALSE(DM().SafePack(work, true));
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"Safe Pack Failed: Open table can not be packed - Table CLUB.DBF"});
  work.Close();
  EXPECT_TRUE(DM().SafePack(work, true));
  EXPECT_FALSE(work.Active());
  // After a successful pack the dataset is left closed and not exclusive.
  EXPECT_FALSE(work.exclusive);
  uint32_t deleted = 1;
  // The four live CLUB records remain, and no deleted ones.
  EXPECT_EQ(LiveRows(folder_, "CLUB.DBF", &deleted).size(), 4u);
  EXPECT_EQ(deleted, 0u);
}

TEST_F(DbfMaintenance, SetDataPathClosesAndMovesTheDatasets) {
  DM().tGeneric.SetTableName("CLUB.DBF");
  DM().tGeneric.Open();
  TDataFolder other;
  // SetDataPath takes the new folder from core::DataPath.
  core::DataPath = other.Path();
  DM().SetDataPath();
  // The dataset still open is reported in a box and closed, and both datasets move to the new
  // folder.
  EXPECT_EQ(boxes_.boxes, std::vector<std::string>{"SetDataPath in DATA: Table unexpectedly found open : CLUB.DBF"});
  EXPECT_FALSE(DM().tGeneric.Active());
  EXPECT_EQ(DM().tGeneric.DatabaseFolder(), other.Path());
  EXPECT_EQ(DM().tWork.DatabaseFolder(), other.Path());
}

}  // namespace
