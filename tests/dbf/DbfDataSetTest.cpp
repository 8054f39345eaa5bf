// TDbfDataSet over real table and index files: folders and aliases, field kinds, stepping with
// hidden records, Find, Append/Edit/Post/Delete with locks, CreateIndex with its progress reports,
// Pack, and the component's messages.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <tuple>
#include <vector>

#include "dbf/DbfAlias.h"
#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfMemo.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/LockProtocol.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

// SetUp copies the peer fixture tables into a fresh temporary folder. OpenTable sets folder,
// table, index files and tag, in that order, before Open. Visit walks from First to Eof and
// collects record numbers, so its result shows the order under the current tag, filter and
// useDeleted.
class DataSetTest : public ::testing::Test {
 protected:
  void SetUp() override { CopyPeerFixtures(dir_.Path()); }
  void OpenTable(TDbfDataSet& ds, const std::string& table, std::vector<std::string> indexes = {},
                 const std::string& indexName = "") {
    ds.SetDatabaseName(dir_.Path());
    ds.SetTableName(table);
    ds.SetIndexFiles(indexes);
    ds.SetIndexName(indexName);
    // Both sides use ClipLock, so a TDbfTable opened with the same protocol sees this dataset's
    // record locks.
    ds.lockProtocol = TLockProtocol::ClipLock;
    ds.Open();
  }
  std::vector<uint32_t> Visit(TDbfDataSet& ds) {
    std::vector<uint32_t> recs;
    for (ds.First(); !ds.Eof(); ds.Next()) recs.push_back(ds.RecNo());
    return recs;
  }
  test::TTempDir dir_;
};

TEST_F(DataSetTest, DatabaseNameResolvesThroughTheAliasFile) {
  test::TTempDir sys;
  {
    std::ofstream cfg(sys.File("DbfAlias.cfg"));
    // POSPATH appears in two sections. Only the [Alias] entry may decide the folder, and the
    // resolved folder gets a trailing '/'.
    cfg << "[Other]\nPOSPATH=/nowhere\n[Alias]\nPOSPATH=" << dir_.Path() << "\n";
  }
  LoadDbfAliases(sys.Path());
  TDbfDataSet ds;
  ds.SetDatabaseName("POSPATH");
  EXPECT_EQ(ds.DatabaseFolder(), dir_.Path() + "/");
  ds.SetTableName("club");
  ds.Open();
  // RecordCount counts all five records of CLUB, including the deleted one that stepping hides.
  EXPECT_EQ(ds.RecordCount(), 5u);
  ds.Close();

  // Reloading from a folder without an alias file forgets POSPATH, so the name is then taken as a
  // folder as it stands.
  LoadDbfAliases(dir_.Path());  // no alias file there
  TDbfDataSet other;
  other.SetDatabaseName("POSPATH");
  EXPECT_EQ(other.DatabaseFolder(), "POSPATH/");
  // A folder with a trailing delimiter is stored without it and becomes its own alias.
  other.SetDatabaseName(dir_.Path() + "/");
  EXPECT_EQ(other.DatabaseName(), dir_.Path());
  EXPECT_EQ(DbfAliasFolder(dir_.Path()).value_or(""), dir_.Path());
  EXPECT_EQ(other.DatabaseFolder(), dir_.Path() + "/");
}

TEST_F(DataSetTest, MissingFilesAndComponentMessages) {
  TDbfDataSet ds;
  ds.SetDatabaseName(dir_.Path());
  EXPECT_EQ(ErrorOf([&] { ds.Open(); }), "Table name missing");
  ds.SetTableName("TRACKER");
  EXPECT_EQ(ErrorOf([&] { ds.Open(); }), "Cannot find file " + dir_.Path() + "/TRACKER.DBF");
  EXPECT_EQ(ErrorOf([&] { ds.First(); }), "Cannot perform this operation on a closed dataset");
  ds.SetTableName("CLUB");
  ds.SetIndexFiles({"TRAKNUM"});
  // An index name without an extension is looked for with ".ndx". The failed Open leaves the
  // dataset inactive, as the next line checks.
  EXPECT_EQ(ErrorOf([&] { ds.Open(); }), "Cannot find file " + dir_.Path() + "/TRAKNUM.ndx");
  EXPECT_FALSE(ds.Active());
  ds.SetIndexFiles({});
  ds.Open();
  EXPECT_EQ(ErrorOf([&] { ds.Find("GOLD", true, false); }), "No index is assigned for Find operation");
  EXPECT_EQ(ErrorOf([&] { ds.SetFieldValue("CLUB", std::string("X")); }), "Dataset not in edit or insert mode");
  // The bookmark "99" names a record the table does not have.
  EXPECT_EQ(ErrorOf([&] { ds.GotoBookmark("99"); }), "Bookmark is invalid for table " + dir_.File("CLUB.DBF"));
  EXPECT_EQ(ErrorOf([&] { ds.SetIndexName("NOPE"); }), "Cannot find index tag NOPE");
  EXPECT_EQ(ErrorOf([&] { ds.SetIndexFiles({"MISSING.NTX"}); }),
            "Index file not found: " + dir_.File("MISSING.NTX"));
  // Names that differ only in letter case refer to one file, so the second one is reported as
  // already open.
  EXPECT_EQ(ErrorOf([&] { ds.SetIndexFiles({"CLUB.NTX", "club.ntx"}); }),
            "Index file " + dir_.File("club.ntx") + " already open");
}

// N fields map by width and decimals: width 4 becomes SmallInt and 8 becomes Integer. Width 10
// becomes whatever largeIntegerAs selects, and any field with decimals becomes Float.
// FieldByName("a") shows that lookups ignore case.
TEST_F(DataSetTest, FieldKindsFollowTypeWidthAndLargeIntegerAs) {
  TDbfBuilder b(dir_.File("KINDS.DBF"));
  b.AddField("A", 'N', 4, 0);
  b.AddField("B", 'N', 8, 0);
  b.AddField("C", 'N', 10, 0);
  b.AddField("D", 'N', 8, 2);
  b.AddField("E", 'D');
  b.AddField("F", 'L');
  b.AddField("G", 'M');
  b.AddField("H", 'C', 12);
  b.Create();
  const std::tuple<TLargeIntegerAs, TFieldKind> large[] = {{TLargeIntegerAs::asInteger, TFieldKind::Integer},
                                                          {TLargeIntegerAs::asLargeInt, TFieldKind::LargeInt},
                                                          {TLargeIntegerAs::asFloat, TFieldKind::Float}};
  for (auto [as, kind] : large) {
    TDbfDataSet ds;
    ds.largeIntegerAs = as;
    OpenTable(ds, "KINDS");
    ASSERT_EQ(ds.Fields().size(), 8u);
    EXPECT_EQ(ds.FieldByName("a").kind, TFieldKind::SmallInt);
    EXPECT_EQ(ds.FieldByName("B").kind, TFieldKind::Integer);
    EXPECT_EQ(ds.FieldByName("C").kind, kind);
    EXPECT_EQ(ds.FieldByName("D").kind, TFieldKind::Float);
    EXPECT_EQ(ds.FieldByName("E").kind, TFieldKind::Date);
    EXPECT_EQ(ds.FieldByName("F").kind, TFieldKind::Boolean);
    EXPECT_EQ(ds.FieldByName("G").kind, TFieldKind::Memo);
    EXPECT_EQ(ds.FieldByName("H").kind, TFieldKind::String);
    EXPECT_EQ(ds.FieldByName("H").size, 12);
  }
  TDbfDataSet ds;
  OpenTable(ds, "KINDS");
  ds.Append();
  ds.SetFieldValue("A", int64_t{-12});
  ds.SetFieldValue("D", 3.25);
  ds.SetFieldValue("E", TDbfDate{JulianFromYmd(2014, 6, 15)});
  ds.SetFieldValue("F", true);
  ds.SetFieldValue("G", std::string("Caf\xE9 notes"));
  ds.SetFieldValue("H", std::string("Caf\xE9"));
  ds.Post();
  ds.First();
  EXPECT_EQ(ds.FieldValue("A"), TDbfValue(int64_t{-12}));
  EXPECT_EQ(ds.FieldValue("B"), TDbfValue(int64_t{0}));
  EXPECT_EQ(ds.FieldValue("D"), TDbfValue(3.25));
  EXPECT_EQ(ds.FieldValue("E"), TDbfValue(TDbfDate{JulianFromYmd(2014, 6, 15)}));
  EXPECT_EQ(ds.FieldValue("F"), TDbfValue(true));
  EXPECT_EQ(ds.FieldValue("G"), TDbfValue(std::string("Caf\xE9 notes")));
  EXPECT_EQ(ds.FieldValue("H"), TDbfValue(std::string("Caf\xE9")));
  // Field 8 is H. Its stored fourth byte differs from the value written and read back, so text is
  // translated when stored and translated back when read.
  EXPECT_EQ(ds.Table()->GetRaw(8).substr(0, 4), "Caf\x82");
}

TEST_F(DataSetTest, SteppingInIndexOrderHidesDeletedRecords) {
  TDbfDataSet ds;
  OpenTable(ds, "CLUB", {"CLUB.NTX"}, "club");
  // In CLUB's tag order, deleted record 4 is skipped forwards and backwards. useDeleted shows it
  // between 1 and 5. With no tag the order is physical, and the filter keeps only records 2 and 3.
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{2, 3, 1, 5}));
  std::vector<uint32_t> back;
  for (ds.Last(); !ds.Bof(); ds.Prior()) back.push_back(ds.RecNo());
  EXPECT_EQ(back, (std::vector<uint32_t>{5, 1, 3, 2}));
  ds.useDeleted = true;
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{2, 3, 1, 4, 5}));
  ds.useDeleted = false;
  ds.SetIndexName("");
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{1, 2, 3, 5}));
  ds.SetFilter("CLUBPTS >= 20");
  ds.SetFiltered(true);
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{2, 3}));
}

TEST_F(DataSetTest, FindSeeksInTheSelectedTag) {
  TDbfDataSet ds;
  OpenTable(ds, "TRACKLOG", {"TRACKLOG.NTX", "TRAKHIST.NTX"}, "TRAKHIST");
  // The key is tried in both letter cases so the test holds whichever form the tag stores.
  EXPECT_TRUE(ds.Find("xa0010x5", false, false) || ds.Find("XA0010X5", false, false));
  EXPECT_EQ(ds.FieldText("ACCOUNTNUM").substr(0, 8) == "XA0010X5" ||
                ds.FieldText("ACCOUNTNUM").substr(0, 8) == "xa0010x5",
            true);
  EXPECT_FALSE(ds.Find("ZZZZ", false, false));
  // A failed Find with these flags leaves the dataset at Eof. Find("0", true, true) also returns
  // false but stays on a record.
  EXPECT_TRUE(ds.Eof());
  EXPECT_FALSE(ds.Find("0", true, true));
  EXPECT_FALSE(ds.Eof());
  // Deleted record 17 is stepped over.
  ds.SetIndexName("TRACKLOG");
  // SetRecNo reaches deleted record 17, so its key can be read from the table's current record.
  ds.SetRecNo(17);
  std::string acc17 = ds.Table()->GetString(1);
  ASSERT_TRUE(ds.Find(acc17, true, false));
  EXPECT_NE(ds.RecNo(), 17u);
}

TEST_F(DataSetTest, PostingAnAppendAddsOneKeyToEachIndex) {
  TDbfDataSet ds;
  OpenTable(ds, "TRACKLOG", {"TRACKLOG.NTX", "TRAKHIST.NTX"}, "TRAKHIST");
  ds.Append();
  ds.SetFieldValue("ACCOUNTNUM", std::string("0000000000000001"));
  ds.SetFieldValue("SALEDATE", TDbfDate{JulianFromYmd(2016, 1, 2)});
  ds.SetFieldValue("AMOUNT", 12.5);
  ds.SetFieldValue("NOTES", std::string("new memo"));
  ds.Post();
  // TRACKLOG holds 3000 records, so the appended one is 3001.
  EXPECT_EQ(ds.RecNo(), 3001u);
  ds.Close();
  TDbfTable t;
  t.Open(dir_.File("TRACKLOG.DBF"));
  for (const char* name : {"TRACKLOG.NTX", "TRAKHIST.NTX"}) {
    TNtxFile ntx;
    ntx.Open(t, dir_.File(name));
    // Walk counts the entries. Each index must hold one per record, and Check returns "" when the
    // tree is sound.
    EXPECT_EQ(ntx.Walk([](uint32_t, std::string_view) {}), 3001u) << name;
    EXPECT_EQ(ntx.Check(), "") << name;
  }
}

TEST_F(DataSetTest, EditTakesTheRecordLock) {
  TDbfDataSet ds;
  OpenTable(ds, "CLUB", {"CLUB.NTX"}, "CLUB");
  ds.SetRecNo(1);
  TDbfOpenOptions opt;
  opt.lockProtocol = TLockProtocol::ClipLock;
  TDbfTable other;
  other.Open(dir_.File("CLUB.DBF"), opt);
  ASSERT_TRUE(other.LockRecord(1));
  // While the other table holds record 1's lock, Edit fails and the dataset stays in Browse.
  EXPECT_EQ(ErrorOf([&] { ds.Edit(); }), "Record is locked by another user");
  EXPECT_EQ(ds.State(), TDataSetState::Browse);
  other.UnlockRecord();
  ds.Edit();
  ds.SetFieldValue("CLUB", std::string("Aardvark"));
  // Edit holds the record lock until Post releases it.
  EXPECT_FALSE(other.LockRecord(1));
  ds.Post();
  EXPECT_TRUE(other.LockRecord(1));
  other.UnlockRecord();
  // "Aardvark" moves record 1 ahead of 3 in CLUB's order.
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{2, 1, 3, 5}));
  ds.SetRecNo(3);
  ds.Delete();
  // Delete moves on to the next visible record in tag order, 5 after 3.
  EXPECT_EQ(ds.RecNo(), 5u);
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{2, 1, 5}));
}

TEST_F(DataSetTest, CreateIndexReportsItsProgressAndIsBusy) {
  TDbfBuilder b(dir_.File("THREE.DBF"));
  b.AddField("NAME", 'C', 8);
  b.Create();
  TDbfDataSet ds;
  OpenTable(ds, "THREE");
  for (const char* n : {"c", "a", "b"}) {
    ds.Append();
    ds.SetFieldValue("NAME", std::string(n));
    ds.Post();
  }
  std::vector<std::tuple<int, int, int>> got;
  std::string busy;
  // Calling Next from inside the callback must fail, because the build makes the dataset busy.
  ds.onStatus = [&](int a, int b2, int c) {
    got.emplace_back(a, b2, c);
    if (busy.empty()) busy = ErrorOf([&] { ds.Next(); });
  };
  ds.CreateIndex(dir_.File("THREE.NTX"), "", "UPPER(NAME)", "", 1, 0);
  // Each of two phases opens with (-1, phase, 3 records). It reports (phase, n, 0) for records 1
  // to 3 and closes with (0, 0, 0).
  std::vector<std::tuple<int, int, int>> want = {{-1, 1, 3}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {0, 0, 0},
                                                 {-1, 2, 3}, {2, 1, 0}, {2, 2, 0}, {2, 3, 0}, {0, 0, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(busy, "Table is busy building an index");
  // CreateIndex leaves the new file closed and puts the dataset back on record 1.
  EXPECT_TRUE(ds.IndexFiles().empty());
  EXPECT_EQ(ds.RecNo(), 1u);
  ds.onStatus = nullptr;
  EXPECT_EQ(ds.OpenIndexFile("THREE.NTX"), 0);
  // A second open of the same file under another letter case returns -1.
  EXPECT_EQ(ds.OpenIndexFile("three.ntx"), -1);
  ds.SetIndexName("THREE");
  // UPPER(NAME) orders a, b, c, which are records 2, 3 and 1. SetIndexList("", "") drops the order
  // again.
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{2, 3, 1}));
  ds.SetIndexList("", "");
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{1, 2, 3}));
  // Order 8: descending with upper-cased keys; duplicates 0: unique.
  ds.CreateIndex("DOWN.NTX", "", "NAME", "", 0, 8);
  ds.SetIndexList("\"DOWN.NTX\"", "down");
  EXPECT_EQ(Visit(ds), (std::vector<uint32_t>{1, 3, 2}));
  TNtxFile down;
  down.Open(*ds.Table(), "DOWN.NTX");
  // The header stores the key upper-cased, as order 8 asks.
  EXPECT_EQ(down.Header().keyExpr, "UPPER(NAME)");
  EXPECT_TRUE(down.Header().descending);
  EXPECT_TRUE(down.Header().unique);
}

TEST_F(DataSetTest, PackRemovesDeletedRecordsMovesMemosAndRebuildsIndexes) {
  std::vector<std::pair<uint32_t, std::string>> memos;
  {
    TDbfTable t;
    t.Open(dir_.File("TRACKLOG.DBF"));
    for (uint32_t r = 37; r <= 3000; r += 37) {
      t.Read(r);
      // Samples the memo text of every 37th record before the pack.
      memos.emplace_back(r, t.GetMemoRaw(9));
    }
  }
  TDbfDataSet ds;
  ds.exclusive = true;
  OpenTable(ds, "TRACKLOG", {"TRACKLOG.NTX", "TRAKHIST.NTX"}, "TRAKHIST");
  // ErrorOf returns "no error" when its function does not throw.
  EXPECT_EQ(ErrorOf([] {}), "no error");
  std::vector<std::tuple<int, int, int>> got;
  ds.onStatus = [&](int a, int b, int c) { got.emplace_back(a, b, c); };
  ds.Pack();
  EXPECT_EQ(ds.IndexName(), "TRAKHIST");
  EXPECT_EQ(ds.Table()->RecordCount(), 2998u);
  ASSERT_FALSE(got.empty());
  // Pack reports phase 6 over 3000 records, then one phase-6 report for each of the 2998 records
  // it keeps.
  EXPECT_EQ(got.front(), std::make_tuple(-1, 6, 3000));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& x) { return std::get<0>(x) == 6; }), 2998);
  EXPECT_EQ(Visit(ds).size(), 2998u);
  ds.Close();

  TDbfTable t;
  t.Open(dir_.File("TRACKLOG.DBF"));
  for (auto [r, text] : memos) {
    // Each record moves up once for every removed record before it: once past 17 and again past
    // 2750. For example, 2775 becomes 2773.
    uint32_t now = r - (r > 17 ? 1 : 0) - (r > 2750 ? 1 : 0);
    t.Read(now);
    EXPECT_EQ(t.GetMemoRaw(9), text) << r;
  }
  for (const char* name : {"TRACKLOG.NTX", "TRAKHIST.NTX"}) {
    TNtxFile ntx;
    ntx.Open(t, dir_.File(name));
    EXPECT_EQ(ntx.Check(), "") << name;
  }
  std::set<std::string> leftovers;
  // Neither a '~' temporary file nor a .pck file may be left.
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
    if (e.path().filename().string()[0] == '~' || e.path().extension() == ".pck")
      leftovers.insert(e.path().filename().string());
  EXPECT_TRUE(leftovers.empty());
}

// Memo texts of several megabytes in all, written in the opposite order of their records, and of
// lengths around the block size: the pack reads and writes them in steps of a megabyte, so texts
// lie across the steps' edges and are looked for behind the one read last. Every text keeps its
// bytes, and the new memo file holds the texts of the records kept one after another from block 1.
TEST_F(DataSetTest, PackMovesMemoTextsOfManyMegabytes) {
  TDbfBuilder b(dir_.File("NOTES.DBF"));
  b.AddField("ID", 'N', 5);
  b.AddField("NOTE", 'M');
  b.Create();
  const int records = 600;
  // Multiples of 7 get no text, and other multiples of 5 get 509 to 512 bytes, near one block. The
  // rest get 1 to 20000 bytes; for example, i = 1 gets 1 + 7919 = 7920. The letters change every
  // 100 bytes, so misplaced bytes show.
  auto lengthOf = [](int i) { return i % 7 == 0 ? 0 : i % 5 == 0 ? 509 + i % 4 : 1 + (i * 7919) % 20000; };
  auto textOf = [&](int i) {
    std::string text(static_cast<size_t>(lengthOf(i)), ' ');
    for (size_t k = 0; k < text.size(); ++k) text[k] = static_cast<char>('a' + (i + k / 100) % 26);
    return text;
  };
  {
    TDbfTable t;
    t.Open(dir_.File("NOTES.DBF"));
    for (int i = 1; i <= records; ++i) {
      t.Blank();
      t.PutNumber(1, i);
      t.Append();
    }
    // Memos are written from record 600 down, so their blocks lie in the opposite order of the
    // records.
    for (int i = records; i >= 1; --i) {
      t.Read(i);
      t.PutMemoRaw(2, textOf(i));
      // Writing '*' into the flag byte deletes every third record together with its new memo.
      if (i % 3 == 0) t.Record()[0] = '*';
      t.Write(i);
    }
  }
  TDbfDataSet ds;
  ds.exclusive = true;
  OpenTable(ds, "NOTES");
  ds.Pack();
  ds.Close();
  TDbfTable t;
  t.Open(dir_.File("NOTES.DBF"));
  // 600 records less the 200 deleted ones.
  ASSERT_EQ(t.RecordCount(), static_cast<uint32_t>(records - records / 3));
  uint64_t blocks = 1;
  for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
    t.Read(r);
    const int i = static_cast<int>(t.GetNumber(1));
    SCOPED_TRACE(i);
    EXPECT_NE(i % 3, 0);
    EXPECT_EQ(t.GetMemoRaw(2), textOf(i));
    // Empty texts keep block 0 and take no blocks.
    const uint32_t block = t.Field(2).MemoBlock(t.Record());
    if (lengthOf(i) == 0) {
      EXPECT_EQ(block, 0u);
      continue;
    }
    EXPECT_EQ(block, blocks);
    // A text takes its bytes plus two, rounded up to whole blocks. So a text of kBlockSize − 2
    // bytes fills one block, and one of kBlockSize − 1 bytes needs two.
    blocks += (static_cast<uint64_t>(lengthOf(i)) + 2 + TDbfMemo::kBlockSize - 1) / TDbfMemo::kBlockSize;
  }
  EXPECT_EQ(t.Memo().NextFreeBlock(), blocks);
  EXPECT_EQ(t.Memo().File().Size(), blocks * TDbfMemo::kBlockSize);
  // The memo file ends at the last block it uses and spans more than two megabytes.
  EXPECT_GT(t.Memo().File().Size(), 2u << 20);
}

// Another program takes the memo name that belongs to the first temporary table name Pack draws.
class TMemoNameTaken : public TFaultEnv {
 public:
  std::string taken;
  // After the first successful exclusive open of a '~' name ending in ".dbf", it writes a file at
  // the matching ".DBT" name. That forces Pack to draw another name.
  int Open(const std::string& path, int flags, int& fd) override {
    int rc = TFaultEnv::Open(path, flags, fd);
    std::string name = std::filesystem::path(path).filename().string();
    if (rc == 0 && taken.empty() && (flags & O_EXCL) && name[0] == '~' && name.ends_with(".dbf")) {
      taken = path.substr(0, path.size() - 4) + ".DBT";
      std::ofstream(taken) << "theirs";
    }
    return rc;
  }
};

TEST_F(DataSetTest, PackDrawsAnotherNameWhenTheNewMemoNameIsTaken) {
  TMemoNameTaken env;
  TScopedEnv scoped(env);
  TDbfDataSet ds;
  ds.exclusive = true;
  OpenTable(ds, "TRACKLOG", {"TRACKLOG.NTX"});
  ds.Pack();
  EXPECT_EQ(ds.Table()->RecordCount(), 2998u);
  ds.Close();
  ASSERT_FALSE(env.taken.empty());
  std::set<std::string> leftovers;
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path()))
    if (e.path().filename().string()[0] == '~') leftovers.insert(e.path().string());
  // Pack removes its own temporary files but leaves the planted one.
  EXPECT_EQ(leftovers, std::set<std::string>{env.taken});  // the other program's file only
}

// Opened without exclusive, the table is shared, so Pack is refused with a message naming it.
TEST_F(DataSetTest, PackNeedsAnExclusiveTable) {
  TDbfDataSet ds;
  OpenTable(ds, "CLUB");
  EXPECT_EQ(ErrorOf([&] { ds.Pack(); }), "Pack requires full access to file " + dir_.File("CLUB.DBF"));
}

}  // namespace
}  // namespace tallimo::dbf
