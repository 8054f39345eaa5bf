// What start-up does after an unclean stop (DbfRepair.h), on copies of the peer TRACKLOG with its
// two indexes: each kind of damage a crash (or an older writer) can leave is mended, and sound
// files are left byte for byte as they were; temporary files of the engine are removed unless in
// use; a table in a read-only folder is still read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dbf/DbfCheck.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfError.h"
#include "dbf/DbfRepair.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Patch(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyPeerFixtures(dir_.Path()); }
  std::string F(const std::string& name) const { return dir_.File(name); }

  // "OK" when the table and both indexes check clean.
  std::string Check() {
    TDbfOpenOptions opt;
    opt.readOnly = true;
    opt.useDeleted = true;
    TDbfTable t;
    std::string problem;
    try {
      t.Open(F("TRACKLOG.DBF"), opt);
      problem = CheckTable(t);
      for (const char* name : {"TRACKLOG.NTX", "TRAKHIST.NTX"}) {
        if (!problem.empty()) break;
        TNtxFile ntx;
        ntx.Open(t, F(name));
        problem = ntx.Check();
      }
    } catch (const EDbfError& e) {
      problem = e.what();
    }
    return problem.empty() ? "OK" : problem;
  }
  TRepairReport Repair(bool withKeys = true) {
    TRepairReport report;
    RepairTable(F("TRACKLOG.DBF"), {{"TRACKLOG.NTX", withKeys ? "ACCOUNTNUM" : ""},
                                    {"TRAKHIST.NTX", withKeys ? "UPPER(ACCOUNTNUM)+DTOS(SALEDATE)" : ""}},
                report);
    return report;
  }
  static std::string Lines(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& l : lines) all += l + "\n";
    return all;
  }
  // Opens TRACKLOG with both indexes and runs change on them.
  void WithIndexes(const std::function<void(TDbfTable&, TNtxFile&, TNtxFile&)>& change) {
    TDbfTable t;
    t.Open(F("TRACKLOG.DBF"));
    TNtxFile a, b;
    a.Open(t, F("TRACKLOG.NTX"));
    b.Open(t, F("TRAKHIST.NTX"));
    change(t, a, b);
  }
  // An index entry of record recno with the key the index would give it.
  static void AddEntry(TDbfTable& t, TNtxFile& ntx, uint32_t recno, uint32_t as) {
    t.Read(recno);
    ntx.Insert(ntx.KeyOf(t.Record(), recno), as);
  }

  test::TTempDir dir_;
};

TEST_F(RepairTest, SoundFilesAreLeftAsTheyAre) {
  const std::string table = ReadFile(F("TRACKLOG.DBF")), a = ReadFile(F("TRACKLOG.NTX")),
                    b = ReadFile(F("TRAKHIST.NTX"));
  TRepairReport report = Repair();
  EXPECT_EQ(Lines(report.mended), "");
  EXPECT_EQ(Lines(report.problems), "");
  EXPECT_EQ(ReadFile(F("TRACKLOG.DBF")), table);
  EXPECT_EQ(ReadFile(F("TRACKLOG.NTX")), a);
  EXPECT_EQ(ReadFile(F("TRAKHIST.NTX")), b);
}

struct TDamage {
  const char* name;
  std::function<void()> make;
  const char* mended;  // the report's lines, with the table's record count 3000
};

TEST_F(RepairTest, EveryDamageIsMended) {
  const uint64_t end = 322 + 3000ull * 117;  // header length + records
  const TDamage cases[] = {
      {"half a record after the last",
       [&] { Patch(F("TRACKLOG.DBF"), end, std::string(50, 'x')); },
       "TRACKLOG.DBF: a half-written record (50 bytes) removed after record 3000\n"},
      {"record count in the header behind",
       [&] { Patch(F("TRACKLOG.DBF"), 4, std::string("\xB7\x0B\0\0", 4)); },  // 2999
       "TRACKLOG.DBF: record count in the header 2999 set to 3000\n"},
      {"the newest records without entries",
       [&] {
         TDbfTable table;
         table.Open(F("TRACKLOG.DBF"));  // no index open: appended without entries
         for (int i = 0; i < 2; ++i) {
           table.Read(10 + i);
           table.Append();
         }
       },
       "TRACKLOG.NTX: 2 missing entries added\nTRAKHIST.NTX: 2 missing entries added\n"},
      {"an entry twice and one beyond the table",
       [&] {
         WithIndexes([](TDbfTable& table, TNtxFile& a, TNtxFile& b) {
           AddEntry(table, a, 7, 7);
           AddEntry(table, b, 7, 3001);
         });
       },
       "TRACKLOG.NTX: 1 entry that did not belong removed\nTRAKHIST.NTX: 1 entry that did not belong removed\n"},
      {"an entry with the key of another record",
       [&] {
         WithIndexes([](TDbfTable& table, TNtxFile& a, TNtxFile&) {
           table.Read(8);
           a.Remove(a.KeyOf(table.Record(), 8), 8);
           AddEntry(table, a, 1500, 8);  // another account
         });
       },
       "TRACKLOG.NTX: 1 missing entry added, 1 entry that did not belong removed\n"},
      {"a branch page with a child of 0",
       [&] {
         TDbfTable table;
         table.Open(F("TRACKLOG.DBF"));
         TNtxFile a;
         a.Open(table, F("TRAKHIST.NTX"));
         TNtxPage root = a.ReadPage(a.Header().root);
         std::string page = ReadFile(F("TRAKHIST.NTX")).substr(root.offset, kNtxPageSize);
         uint16_t slot = static_cast<uint16_t>(static_cast<unsigned char>(page[2]) | static_cast<unsigned char>(page[3]) << 8);
         Patch(F("TRAKHIST.NTX"), root.offset + slot, std::string(4, '\0'));
       },
       nullptr},
      {"a header that cannot be read",
       [&] { Patch(F("TRACKLOG.NTX"), 12, std::string("\xFF\x7F", 2)); },
       nullptr},
  };
  for (const TDamage& c : cases) {
    SCOPED_TRACE(c.name);
    CopyPeerFixtures(dir_.Path());
    c.make();
    ASSERT_NE(Check(), "OK");
    TRepairReport report = Repair();
    EXPECT_EQ(Lines(report.problems), "");
    if (c.mended) {
      EXPECT_EQ(Lines(report.mended), c.mended);
    } else {
      ASSERT_EQ(report.mended.size(), 1u);
      EXPECT_NE(report.mended[0].find("built again"), std::string::npos) << report.mended[0];
    }
    EXPECT_EQ(Check(), "OK");
    EXPECT_EQ(Lines(Repair().mended), "") << "a second look finds nothing";
  }
}

TEST_F(RepairTest, AnIndexItCannotReadOrBuildIsReported) {
  Patch(F("TRACKLOG.NTX"), 12, std::string("\xFF\x7F", 2));
  TRepairReport report = Repair(/*withKeys=*/false);
  EXPECT_EQ(Lines(report.mended), "");
  ASSERT_EQ(report.problems.size(), 1u);
  EXPECT_EQ(report.problems[0], "TRACKLOG.NTX: Index file " + F("TRACKLOG.NTX") + " is corrupt at offset 0");
}

TEST_F(RepairTest, ATreeThatIsNotSoundIsBuiltAgainWithItsOwnLayout) {
  // The peer wrote TRACKLOG.NTX with its page limits; built again, it keeps them.
  TNtxHeader before;
  WithIndexes([&](TDbfTable&, TNtxFile& a, TNtxFile&) { before = a.Header(); });
  // The first leaf's first and last keys swapped in its offset table: out of order.
  TDbfTable table;
  table.Open(F("TRACKLOG.DBF"));
  TNtxFile a;
  a.Open(table, F("TRACKLOG.NTX"));
  uint32_t leaf = a.Header().root;
  for (TNtxPage p = a.ReadPage(leaf); !p.IsLeaf(); p = a.ReadPage(leaf)) leaf = p.items[0].child;
  a.Close();
  table.Close();
  std::string page = ReadFile(F("TRACKLOG.NTX")).substr(leaf, kNtxPageSize);
  const int n = static_cast<unsigned char>(page[0]) | static_cast<unsigned char>(page[1]) << 8;
  Patch(F("TRACKLOG.NTX"), leaf + 2, page.substr(2 + 2 * (n - 1), 2));   // slot 0: the last key
  Patch(F("TRACKLOG.NTX"), leaf + 2 + 2 * (n - 1), page.substr(2, 2));  // and the first last
  TRepairReport report = Repair(/*withKeys=*/false);
  ASSERT_EQ(report.mended.size(), 1u) << Lines(report.problems);
  EXPECT_NE(report.mended[0].find("is out of key order; built again"), std::string::npos) << report.mended[0];
  EXPECT_EQ(Check(), "OK");
  WithIndexes([&](TDbfTable&, TNtxFile& a2, TNtxFile&) {
    EXPECT_EQ(a2.Header().maxKeys, before.maxKeys);
    EXPECT_EQ(a2.Header().keyExpr, before.keyExpr);
  });
}

TEST_F(RepairTest, AnUnfinishedPackIsFinished) {
  // A pack that wrote its journal and died before the switch.
  {
    TFaultEnv env;
    TScopedEnv use(env);
    TDbfDataSet ds;
    ds.SetDatabaseName(dir_.Path());
    ds.SetTableName("TRACKLOG");
    ds.exclusive = true;
    ds.Open();
    // The journal's rename is the first, the switch begins with the second.
    env.FaultAt(TFaultEnv::TFault::kCrash, 2, kEnvRename);
    try {
      ds.Pack({{"TRACKLOG.NTX", "ACCOUNTNUM"}, {"TRAKHIST.NTX", "UPPER(ACCOUNTNUM)+DTOS(SALEDATE)"}});
    } catch (const EDbfError&) {
    }
    ds.Close();
  }
  ASSERT_TRUE(fs::exists(F("TRACKLOG.pck")));
  TRepairReport report;
  FinishPackJournals(dir_.Path() + "/", report);
  RemoveTemporaryFiles(dir_.Path() + "/", report);
  EXPECT_EQ(Lines(report.problems), "");
  ASSERT_FALSE(report.mended.empty());
  EXPECT_EQ(report.mended[0], "TRACKLOG.pck: the pack it records was finished");
  EXPECT_EQ(Check(), "OK");
  TDbfTable t;
  t.Open(F("TRACKLOG.DBF"));
  EXPECT_EQ(t.RecordCount(), 2998u) << "packed";
  for (const auto& e : fs::directory_iterator(dir_.Path()))
    EXPECT_FALSE(IsEngineTemporaryName(e.path().filename().string())) << e.path();
}

TEST_F(RepairTest, TemporaryFilesAreRemovedUnlessInUse) {
  for (const char* name : {"~a1b2c3d.dbf", "~a1b2c3d.DBT", "~0000000.ntx", "~zzzzzzz.old", "~k9k9k9k.tmp",
                           "~inuse00.ntx", "~ABCDEFG.ntx", "~short.ntx", "~a1b2c3d.txt", "keep.ntx"})
    std::ofstream(F(name)) << "x";
  const int held = ::open(F("~inuse00.ntx").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_SH), 0);  // another program's open
  TRepairReport report;
  RemoveTemporaryFiles(dir_.Path() + "/", report);
  ::close(held);
  EXPECT_EQ(Lines(report.problems), "");
  EXPECT_EQ(report.mended.size(), 5u) << Lines(report.mended);
  for (const char* gone : {"~a1b2c3d.dbf", "~a1b2c3d.DBT", "~0000000.ntx", "~zzzzzzz.old", "~k9k9k9k.tmp"})
    EXPECT_FALSE(fs::exists(F(gone))) << gone;
  for (const char* kept : {"~inuse00.ntx", "~ABCDEFG.ntx", "~short.ntx", "~a1b2c3d.txt", "keep.ntx"})
    EXPECT_TRUE(fs::exists(F(kept))) << kept;
}

// A table in a folder the program may only read serves every read: stepping, seeks through both
// indexes, memo texts; a write is refused with the write message and changes nothing.
TEST_F(RepairTest, ATableInAReadOnlyFolderIsStillRead) {
  TFaultEnv env;
  env.ReadOnlyDisk(true);
  TScopedEnv use(env);
  TDbfDataSet ds;
  ds.SetDatabaseName(dir_.Path());
  ds.SetTableName("TRACKLOG");
  ds.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
  ds.SetIndexName("TRACKLOG");
  ds.lockProtocol = TLockProtocol::ClipLock;
  ds.Open();
  EXPECT_TRUE(ds.Table()->Options().readOnly);
  EXPECT_TRUE(ds.Find("XA0010X5", false, false));
  EXPECT_EQ(ds.RecNo(), 1069u);
  ds.SetRecNo(37);
  EXPECT_EQ(ds.FieldText("NOTES").size(), 1500u);
  uint32_t n = 0;
  for (ds.First(); !ds.Eof(); ds.Next()) ++n;
  EXPECT_EQ(n, 2998u);
  ds.Append();
  ds.SetFieldValue("ACCOUNTNUM", std::string("1"));
  EXPECT_EQ(ErrorOf([&] { ds.Post(); }), "Error writing to " + F("TRACKLOG.DBF"));
  ds.Close();
  env.ReadOnlyDisk(false);
  EXPECT_EQ(Check(), "OK");
}

}  // namespace
}  // namespace tallimo::dbf
