// The data folder after a crash: REINDEX killed (and the power cut) at every call that changes a
// file, then what start-up does after an unclean stop (MendDataFolder); the mending of a table DBF
// APPEND wrote to; and DBF APPEND refusing an index of another table before it writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "DbfFolder.h"
#include "dbf/DbfCheck.h"
#include "db/UncleanStop.h"
#include "dbf/DbfRepair.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

namespace fs = std::filesystem;

// Live records of a table in record order (fields joined by "|", memo texts included) and the
// number of deleted ones.
std::pair<std::vector<std::string>, uint32_t> Rows(const std::string& folder, const std::string& table) {
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(folder);
  ds.SetTableName(table);
  ds.useDeleted = true;
  ds.Open();
  std::pair<std::vector<std::string>, uint32_t> rows;
  for (ds.First(); !ds.Eof(); ds.Next()) {
    if (ds.Table()->Deleted()) {
      ++rows.second;
      continue;
    }
    std::string row;
    for (const dbf::TDataField& f : ds.Fields()) row += ds.FieldText(f.name) + "|";
    rows.first.push_back(row);
  }
  return rows;
}

// Copies every file of `from` into `to` (emptied first).
void CopyFolder(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& e : fs::directory_iterator(from))
    if (e.is_regular_file()) fs::copy_file(e.path(), fs::path(to) / e.path().filename());
}

class DbfRecovery : public ::testing::Test {
 protected:
  // Small general tables with deleted records and all five indexes: CLUB (the peer's), TRACKLOG
  // (12 records with memo texts, 3 deleted), TRACKER (10 records, 2 deleted).
  void SetUp() override {
    master_ = dir_.File("master/");
    work_ = dir_.File("work/");
    fs::create_directories(master_);
    for (const char* name : {"CLUB.DBF", "CLUB.NTX"}) {
      fs::copy_file(std::string(TALLIMO_PEER_FIXTURES) + "/" + name, master_ + name);
      fs::permissions(master_ + name, fs::perms::owner_read | fs::perms::owner_write);
    }
    {
      dbf::TDbfBuilder b(master_ + "TRACKLOG.DBF");
      b.AddField("ACCOUNTNUM", 'C', 16);
      b.AddField("SALEDATE", 'D', 8);
      b.AddField("DOCKET", 'C', 10);
      b.AddField("NOTES", 'M');
      b.Create();
      dbf::TDbfTable t;
      t.Open(master_ + "TRACKLOG.DBF");
      for (int i = 1; i <= 12; ++i) {
        t.Blank();
        t.PutString(1, "A" + std::to_string(i * 7 % 11));
        t.PutDate(2, dbf::JulianFromYmd(2024, 1 + i % 12, 1 + i % 28));
        t.PutString(3, "D" + std::to_string(i));
        if (i % 4 == 0) t.PutMemo(4, std::string(static_cast<size_t>(200 * i), 'm'));
        t.Append();
      }
      for (uint32_t r : {3u, 10u, 12u}) {
        t.Read(r);
        t.Delete();
      }
    }
    MakeTracker(master_, 10, {4, 7});
    for (const db::TGeneralIndex& g : db::kGeneralIndexes) {
      if (std::string(g.table) == "CLUB.DBF") continue;
      dbf::TDbfTable t;
      t.Open(master_ + g.table);
      dbf::TNtxFile::Create(t, master_ + g.index, g.key, "", false, false);
    }
  }

  // Every general table: "OK" when it and its indexes check clean (the checks of dbftool check,
  // in this process: the tool's start-up would dominate the loop).
  static std::string CheckAll(const std::string& folder) {
    std::string all;
    for (const char* table : {"CLUB.DBF", "TRACKLOG.DBF", "TRACKER.DBF"}) {
      dbf::TDbfOpenOptions opt;
      opt.readOnly = true;
      opt.useDeleted = true;
      dbf::TDbfTable t;
      std::string problem;
      try {
        t.Open(folder + table, opt);
        problem = dbf::CheckTable(t);
        for (const db::TGeneralIndex& g : db::kGeneralIndexes) {
          if (!problem.empty() || std::string(g.table) != table || !fs::exists(folder + g.index)) continue;
          dbf::TNtxFile ntx;
          ntx.Open(t, folder + g.index);
          problem = ntx.Check();
        }
      } catch (const std::exception& e) {
        problem = e.what();
      }
      if (!problem.empty()) all += std::string(table) + ": " + problem + "\n";
    }
    return all.empty() ? "OK" : all;
  }

  test::TTempDir dir_;
  std::string master_, work_;
};

// REINDEX meets a fault at every call that changes a file: it fails once, the process is killed
// there, the power is cut there (a full disk and short writes are for the engine's fault loops).
// After a failure each table has its live rows, packed or not, with indexes that describe it.
// After a crash the same holds right away (once the next open has finished a pack's journal), and
// after what start-up does, which leaves no temporary file either.
TEST_F(DbfRecovery, ReindexCutShortAtEveryChange) {
  using F = dbf::TFaultEnv::TFault;
  std::map<std::string, std::vector<std::string>> live;
  std::map<std::string, uint32_t> deleted;
  for (const char* table : {"CLUB.DBF", "TRACKLOG.DBF", "TRACKER.DBF"})
    std::tie(live[table], deleted[table]) = Rows(master_, table);
  auto tablesAsBeforeOrPacked = [&](bool noTemporaryFiles) {
    for (const char* table : {"CLUB.DBF", "TRACKLOG.DBF", "TRACKER.DBF"}) {
      auto [rows, gone] = Rows(work_, table);
      EXPECT_EQ(rows, live[table]) << table;
      EXPECT_TRUE(gone == deleted[table] || gone == 0) << table;
    }
    if (!noTemporaryFiles) return;  // a failed delete may leave one: the start after a crash removes them
    for (const auto& e : fs::directory_iterator(work_))
      EXPECT_FALSE(dbf::IsEngineTemporaryName(e.path().filename().string())) << e.path();
  };
  TBoxRecorder boxes;
  const struct {
    F fault;
    const char* name;
  } modes[] = {{F::kError, "fails at call "}, {F::kCrash, "killed at call "}, {F::kPowerCut, "power cut at call "}};
  int crashes = 0;
  for (const auto& mode : modes) {
    for (uint64_t n = 1;; ++n) {
      SCOPED_TRACE(mode.name + std::to_string(n));
      CopyFolder(master_, work_);
      dbf::TFaultEnv env;
      std::string error;
      {
        dbf::TScopedEnv use(env);
        core::DataPath = work_;
        db::TDM dm(nullptr, work_);
        dm.SetDataPath();
        env.FaultAt(mode.fault, n, mode.fault == F::kError ? dbf::TFaultEnv::kChangeKinds : 0);
        net::TRequestObjects objects;
        net::TRxTx rx = objects.Bind(nullptr);
        error = dm.ReindexGeneral(rx, true);
        env.Disarm();
      }
      if (!env.Fired()) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(CheckAll(work_), "OK");
        break;
      }
      if (!env.Crashed()) {
        EXPECT_EQ(CheckAll(work_), "OK");
        tablesAsBeforeOrPacked(false);
        if (HasFailure()) return;
        continue;
      }
      ++crashes;
      // Right away, before anything is mended (the next open of a table finishes its pack): each
      // table with indexes that describe it.
      EXPECT_EQ(CheckAll(work_), "OK") << "right after the crash";
      // The next start: every line says what was mended, none that something could not be.
      const std::vector<std::string> lines = db::MendDataFolder(work_, {});
      for (const std::string& line : lines) EXPECT_EQ(line.find("not mended"), std::string::npos) << line;
      EXPECT_EQ(CheckAll(work_), "OK");
      tablesAsBeforeOrPacked(true);
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(crashes, 100);
}

// A table DBF APPEND wrote to is mended when the running marker lists it.
TEST_F(DbfRecovery, TablesOfDbfAppendAreMendedWhenListed) {
  CopyFolder(master_, work_);
  {
    dbf::TDbfBuilder b(work_ + "OTHER.DBF");
    b.AddField("CODE", 'C', 8);
    b.Create();
    dbf::TDbfTable t;
    t.Open(work_ + "OTHER.DBF");
    for (int i = 0; i < 5; ++i) {
      t.Blank();
      t.PutString(1, "C" + std::to_string(i));
      t.Append();
    }
    dbf::TNtxFile::Create(t, work_ + "OTHER.NTX", "CODE", "", false, false);
    t.Blank();
    t.PutString(1, "NEW");
    t.Append();  // without its entry, as a kill leaves it
  }
  ASSERT_NE(CheckTable(work_, "OTHER.DBF", {"OTHER.NTX"}), "OK");
  EXPECT_EQ(db::MendDataFolder(work_, {}), std::vector<std::string>{}) << "not listed: not looked at";
  EXPECT_EQ(db::MendDataFolder(work_, {{work_ + "OTHER.DBF", {"OTHER.ntx"}}}),
            std::vector<std::string>{"OTHER.NTX: 1 missing entry added"});
  EXPECT_EQ(CheckTable(work_, "OTHER.DBF", {"OTHER.NTX"}), "OK");
}

class DbfAppendIndexOfAnotherTable : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.CopyPeer({"TRACKLOG.DBF", "TRACKLOG.DBT", "TRACKLOG.NTX", "TRAKHIST.NTX"});
    MakeTracker(folder_.Path(), 7, {});
    dbf::TDbfTable t;
    t.Open(folder_.File("TRACKER.DBF"));
    dbf::TNtxFile::Create(t, folder_.File("TRAKNUM.NTX"), "UPPER(ACCOUNTNUM)", "", false, false);
    dbf::TNtxFile::Create(t, folder_.File("TRAKNAME.NTX"), "UPPER(SURNAME)", "", false, false);
    module_ = std::make_unique<TDbfModule>(folder_);
  }
  std::string ReadFile(const std::string& name) {
    std::ifstream in(folder_.File(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  TDataFolder folder_;
  std::unique_ptr<TDbfModule> module_;
};

// TRACKER's indexes named for TRACKLOG: one whose key compiles against TRACKLOG's fields but whose
// entries are TRACKER's, one whose key does not compile. Each is refused with a line naming both
// files, and nothing is written to the table or to any index.
TEST_F(DbfAppendIndexOfAnotherTable, IsRefusedBeforeAnythingIsWritten) {
  const std::string table = ReadFile("TRACKLOG.DBF"), own = ReadFile("TRACKLOG.NTX"),
                    traknum = ReadFile("TRAKNUM.NTX");
  struct {
    const char* indexLine;
    std::string reply;
  } cases[] = {
      {"INDEX=TRACKLOG,TRAKNUM",
       TDbfModule::Bar("STAT|TDM.DBF_Append - Index file ") + folder_.File("TRAKNUM.NTX") +
           " is not an index of " + folder_.File("TRACKLOG.DBF") +
           ": its first entry is for record 1, whose key differs"},
      {"INDEX=TRAKNAME",
       TDbfModule::Bar("STAT|TDM.DBF_Append - Index file TRAKNAME.ntx is not an index of TRACKLOG.dbf: ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.indexLine);
    const auto reply = module_->Request({"DBF|APPEND|TRACKLOG", c.indexLine, "DATA", "ACCOUNTNUM|DOCKET",
                                         "A000000000000003|X1", "|DATA"});
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].substr(0, c.reply.size()), c.reply) << reply[0];
  }
  EXPECT_EQ(ReadFile("TRACKLOG.DBF"), table);
  EXPECT_EQ(ReadFile("TRACKLOG.NTX"), own);
  EXPECT_EQ(ReadFile("TRAKNUM.NTX"), traknum);
  // Its own indexes are taken.
  const auto reply = module_->Request({"DBF|APPEND|TRACKLOG", "INDEX=TRACKLOG,TRAKHIST", "DATA",
                                       "ACCOUNTNUM|DOCKET", "A000000000000003|X1", "|DATA"});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].rfind(TDbfModule::Bar("STAT|OK|"), 0), 0u) << reply[0];
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");
}

}  // namespace
