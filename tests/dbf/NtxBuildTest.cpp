// Building NTX files by sorting, and their layout: the page arithmetic, the placement of keys in
// leaves and interior pages, key encodings, unique and descending orders, splits on insert.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/ExpFunctions.h"
#include "dbf/NtxFile.h"
#include "dbf/NtxPager.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A table NAME C width with the given values, in record order.
std::string MakeTable(const test::TTempDir& dir, const std::vector<std::string>& values, uint32_t width = 10,
                      char type = 'C', uint32_t decimals = 0) {
  TDbfBuilder b(dir.File("T.DBF"));
  b.AddField("NAME", type, width, decimals);
  std::string name = b.Create();
  TDbfTable t;
  t.Open(name);
  for (const std::string& v : values) {
    t.Blank();
    t.PutString(1, v);
    t.Append();
  }
  return name;
}

std::string Key10(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%04d", i);
  return buf;
}

// Pages other than the root that hold no key.
int EmptyPagesBelowRoot(TNtxFile& ntx) {
  int empty = 0;
  std::vector<uint32_t> todo{ntx.Header().root};
  while (!todo.empty()) {
    TNtxPage p = ntx.ReadPage(todo.back());
    bool root = todo.back() == ntx.Header().root;
    todo.pop_back();
    if (!root && p.Count() == 0) ++empty;
    if (!p.IsLeaf())
      for (const TNtxItem& it : p.items) todo.push_back(it.child);
  }
  return empty;
}

TEST(NtxBuild, PageArithmetic) {
  const std::tuple<int, int, int> cases[] = {{10, 50, 25}, {8, 54, 27}, {18, 34, 17}, {20, 32, 16},
                                              {4, 70, 35}, {16, 38, 19}, {239, 2, 1}};
  for (auto [size, max, half] : cases) {
    EXPECT_EQ(NtxPageLimits(size).maxKeys, max) << size;
    EXPECT_EQ(NtxPageLimits(size).halfPage, half) << size;
  }
}

TEST(NtxBuild, EmptyTableGivesTheSameBytesAsThePeer) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  TDbfTable t;
  t.Open(dir.File("EMPTY.DBF"));
  TNtxFile::Create(t, dir.File("MINE.NTX"), "UPPER(NAME)", "", false, false);
  std::string mine = ReadFileBytes(dir.File("MINE.NTX"));
  ASSERT_EQ(mine.size(), 2048u);
  EXPECT_EQ(mine, ReadFileBytes(dir.File("EMPTY.NTX")));
}

TEST(NtxBuild, SmallTablesGiveTheSameBytesAsThePeer) {
  // One-page indexes whose page arithmetic agrees with the peer's.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"CLUB.DBF", "CLUB.NTX", "UPPER(CLUB)"}, {"NUMKEYS.DBF", "NUMDEC.NTX", "W"}};
  for (auto [table, ntx, expr] : cases) {
    test::TTempDir dir;
    CopyPeerFixtures(dir.Path());
    TDbfTable t;
    t.Open(dir.File(table));
    TNtxFile::Create(t, dir.File("MINE.NTX"), expr, "", false, false);
    EXPECT_EQ(ReadFileBytes(dir.File("MINE.NTX")), ReadFileBytes(dir.File(ntx))) << ntx;
  }
}

TEST(NtxBuild, HundredKeysWithMaximumFiftyArePlacedByTheThreshold) {
  test::TTempDir dir;
  std::vector<std::string> values;
  for (int i = 1; i <= 100; ++i) values.push_back(Key10(i));
  std::string name = MakeTable(dir, values);
  TDbfTable t;
  t.Open(name);
  TNtxFile::Create(t, dir.File("T.NTX"), "NAME", "", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("T.NTX"));
  EXPECT_EQ(ntx.Header().maxKeys, 50);
  EXPECT_EQ(ntx.Header().root, 4u * 1024);  // three leaves, then the root
  TNtxPage root = ntx.ReadPage(ntx.Header().root);
  ASSERT_EQ(root.Count(), 2);
  EXPECT_EQ(root.items[0].recno, 35u);
  EXPECT_EQ(root.items[1].recno, 70u);
  const int firsts[] = {1, 36, 71}, counts[] = {34, 34, 30};
  for (int i = 0; i < 3; ++i) {
    TNtxPage leaf = ntx.ReadPage(root.items[static_cast<size_t>(i)].child);
    EXPECT_TRUE(leaf.IsLeaf());
    ASSERT_EQ(leaf.Count(), counts[i]);
    EXPECT_EQ(leaf.items[0].recno, static_cast<uint32_t>(firsts[i]));
  }
  EXPECT_EQ(root.items[2].child, 3u * 1024);
  EXPECT_EQ(ntx.Check(), "");
}

TEST(NtxBuild, NumericKeysEncodeNegativeDigits) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {"0", "-5", "-9", "12"}, 4, 'N', 0);
  TDbfTable t;
  t.Open(name);
  TNtxFile::Create(t, dir.File("N.NTX"), "NAME", "", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("N.NTX"));
  std::vector<std::pair<uint32_t, std::string>> got;
  ntx.Walk([&](uint32_t r, std::string_view k) { got.emplace_back(r, std::string(k)); });
  std::vector<std::pair<uint32_t, std::string>> want = {
      {3, ",,,#"}, {2, ",,,'"}, {1, "0000"}, {4, "0012"}};
  EXPECT_EQ(got, want);
}

TEST(NtxBuild, EqualKeysByRecordNumberAndUniqueKeepsTheFirst) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {"B", "A", "B", "A"});
  TDbfTable t;
  t.Open(name);
  for (bool unique : {false, true}) {
    TNtxFile::Create(t, dir.File("U.NTX"), "NAME", "", unique, false);
    TNtxFile ntx;
    ntx.Open(t, dir.File("U.NTX"));
    EXPECT_EQ(ntx.Header().unique, unique);
    std::vector<uint32_t> recs;
    ntx.Walk([&](uint32_t r, std::string_view) { recs.push_back(r); });
    EXPECT_EQ(recs, unique ? std::vector<uint32_t>({2, 1}) : std::vector<uint32_t>({2, 4, 1, 3}));
    EXPECT_EQ(ntx.Check(), "");
    // An appended duplicate stays out of a unique index.
    t.Blank();
    t.PutString(1, "A");
    t.Append();
    EXPECT_EQ(ntx.Walk([](uint32_t, std::string_view) {}), unique ? 2u : 5u);
    EXPECT_EQ(ntx.Check(), "");
  }
}

TEST(NtxBuild, DescendingOrderReversesKeys) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {"B", "A", "C", "A"});
  TDbfTable t;
  t.Open(name);
  TNtxFile::Create(t, dir.File("D.NTX"), "NAME", "", false, true);
  TNtxFile ntx;
  ntx.Open(t, dir.File("D.NTX"));
  std::vector<uint32_t> recs;
  ntx.Walk([&](uint32_t r, std::string_view) { recs.push_back(r); });
  EXPECT_EQ(recs, std::vector<uint32_t>({3, 1, 2, 4}));
  t.Blank();
  t.PutString(1, "BB");
  t.Append();
  recs.clear();
  ntx.Walk([&](uint32_t r, std::string_view) { recs.push_back(r); });
  EXPECT_EQ(recs, std::vector<uint32_t>({3, 5, 1, 2, 4}));
  EXPECT_EQ(ntx.Check(), "");
}

TEST(NtxBuild, PartialAndExactSeek) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {"SMYTHE", "SMALL", "SMITH", "JONES"});
  TDbfTable t;
  t.Open(name);
  TNtxFile::Create(t, dir.File("S.NTX"), "NAME", "", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("S.NTX"));
  std::string key = ntx.SearchKeyOf("SMI");
  ASSERT_TRUE(ntx.Tag().Seek(key, false));
  EXPECT_TRUE(ntx.Tag().Matches(key, false));
  EXPECT_EQ(ntx.Tag().RecNo(), 3u);
  ASSERT_TRUE(ntx.Tag().Seek(key, true));
  EXPECT_FALSE(ntx.Tag().Matches(key, true));
  EXPECT_EQ(ntx.Tag().RecNo(), 3u);  // near: the first greater key
  key = ntx.SearchKeyOf("SMITH     ");
  ASSERT_TRUE(ntx.Tag().Seek(key, true));
  EXPECT_TRUE(ntx.Tag().Matches(key, true));
}

TEST(NtxBuild, KeyTooLongForTheSorter) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {"X"}, 240);
  TDbfTable t;
  t.Open(name);
  try {
    TNtxFile::Create(t, dir.File("L.NTX"), "NAME", "", false, false);
    FAIL() << "no error";
  } catch (const EDbfError& e) {
    EXPECT_STREQ(e.what(), "Sort key length must be 1-240 bytes, is 241");
  }
}

TEST(NtxBuild, StatusReportsOfABuild) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {"C", "A", "B"});
  TDbfTable t;
  t.Open(name);
  std::vector<std::tuple<int, int, int>> got;
  TNtxFile::Create(t, dir.File("R.NTX"), "NAME", "", false, false,
                   [&](int a, int b, int c) { got.emplace_back(a, b, c); });
  std::vector<std::tuple<int, int, int>> want = {{-1, 1, 3}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {0, 0, 0},
                                                 {-1, 2, 3}, {2, 1, 0}, {2, 2, 0}, {2, 3, 0}, {0, 0, 0}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(t.RecNo(), 1u);
  EXPECT_TRUE(t.Indexes().empty());
}

TEST(NtxUpdate, FullRootLeafSplitsAndTheRootKeepsItsPlace) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {Key10(2)});
  TDbfTable t;
  t.Open(name);
  TNtxFile::Create(t, dir.File("T.NTX"), "NAME", "", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("T.NTX"));
  for (int i = 2; i <= 50; ++i) {
    t.Blank();
    t.PutString(1, Key10(2 * i));
    t.Append();
  }
  ASSERT_EQ(ntx.ReadPage(1024).Count(), 50);
  t.Blank();
  t.PutString(1, Key10(51));
  t.Append();
  EXPECT_EQ(ntx.Header().root, 1024u);
  TNtxPage root = ntx.ReadPage(1024);
  ASSERT_EQ(root.Count(), 1);
  EXPECT_EQ(ntx.ReadPage(root.items[0].child).Count(), 25);
  EXPECT_EQ(ntx.ReadPage(root.items[1].child).Count(), 25);
  EXPECT_EQ(ntx.Check(), "");
}

TEST(NtxUpdate, ManyInsertsAndRemovalsStaySound) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {});
  TDbfTable t;
  t.Open(name);
  TNtxFile::Create(t, dir.File("T.NTX"), "NAME", "", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("T.NTX"));
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    t.Blank();
    t.PutString(1, Key10(static_cast<int>(rng() % 5000)));
    t.Append();
  }
  EXPECT_EQ(ntx.Header().root, 1024u);
  EXPECT_EQ(ntx.Check(), "");
  // Rewrites remove entries from leaves and interior pages alike; emptying whole leaves too.
  for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
    if (r % 3 == 0) continue;
    t.Read(r);
    t.PutString(1, "ZZ" + Key10(static_cast<int>(rng() % 5000)));
    t.Write(r);
  }
  EXPECT_EQ(ntx.Check(), "");
  EXPECT_EQ(EmptyPagesBelowRoot(ntx), 0);
  uint16_t counter = ntx.Header().counter;
  EXPECT_GT(counter, 1u);

  // Taking every entry out again, in random order, never leaves an empty page in the tree.
  std::vector<std::pair<uint32_t, std::string>> all;
  ntx.Walk([&](uint32_t r, std::string_view k) { all.emplace_back(r, std::string(k)); });
  std::shuffle(all.begin(), all.end(), rng);
  for (size_t i = 0; i < all.size(); ++i) {
    ASSERT_TRUE(ntx.Remove(all[i].second, all[i].first)) << i;
    if (i % 500 == 0) {
      EXPECT_EQ(ntx.Walk([](uint32_t, std::string_view) {}), all.size() - i - 1);
      EXPECT_EQ(EmptyPagesBelowRoot(ntx), 0) << i;
    }
  }
  EXPECT_EQ(ntx.Walk([](uint32_t, std::string_view) {}), 0u);
  EXPECT_EQ(ntx.ReadPage(ntx.Header().root).Count(), 0);
  EXPECT_EQ(ntx.Header().root, 1024u);
}

// The pages a change wrote are the tree as it will be, save a page that left the tree during the
// change: the root that takes over its only child's contents leaves that child behind, holding
// the references the change gave it. The changed leaf below reaches the file whatever the order
// the change wrote the pages in (here the root before the child, the other way round from a
// removal's usual order).
TEST(NtxUpdate, ALeafBelowAChildTheRootTookOverIsWritten) {
  test::TTempDir dir;
  std::vector<std::string> values;
  for (int i = 0; i < 200; ++i) values.push_back(Key10(i));
  std::string name = MakeTable(dir, values, 100);  // at most 8 keys a page: three levels
  {
    TDbfTable t;
    t.Open(name);
    TNtxFile::Create(t, dir.File("T.NTX"), "NAME", "", false, false);
  }
  TNtxPager pager;
  pager.Open(dir.File("T.NTX"), TOpenMode::kReadWriteExclusive, false);
  const uint32_t root = pager.Header().root;
  pager.BeginUpdate();
  std::shared_ptr<const TNtxPage> c, l;
  {
    TNtxPager::TChange change(pager);  // the pages are reached within it, as a change reaches them
    const std::shared_ptr<const TNtxPage> r = pager.Page(root);
    ASSERT_FALSE(r->IsLeaf());
    const uint32_t childOffset = r->items[0].child;
    c = pager.ChildPage(root, childOffset);
    ASSERT_FALSE(c->IsLeaf()) << "three levels wanted";
    l = pager.ChildPage(childOffset, c->items[0].child);
    ASSERT_TRUE(l->IsLeaf());
    TNtxPage leaf = *l;
    leaf.items.erase(leaf.items.begin());  // its first entry goes
    pager.WritePage(*r);  // the root first, as it is
    pager.WritePage(leaf);
    pager.WritePage(*c);  // the child, as it is
    TNtxPage top = *c;    // the root takes the child's contents over
    top.offset = root;
    pager.WritePage(top);
    change.Commit();
  }
  const TNtxPage nowRoot = pager.ReadPage(pager.Header().root);
  ASSERT_EQ(nowRoot.items.size(), c->items.size());
  const TNtxPage nowLeaf = pager.ReadPage(nowRoot.items[0].child);
  ASSERT_EQ(nowLeaf.Count(), l->Count() - 1) << "the leaf's change was lost";
  EXPECT_EQ(nowLeaf.items[0].key, l->items[1].key);
}

// Random inserts into a tree of several levels (100-byte keys: at most 8 a page): a full page
// gives keys to a sibling with room before it splits, at the leaves and above. The tree stays
// sound and every level below the root is kept fuller than splits alone keep it (about 70%).
TEST(NtxUpdate, RandomInsertsFillPagesThroughTheirSiblings) {
  test::TTempDir dir;
  std::string name = MakeTable(dir, {}, 100);
  TDbfTable t;
  t.Open(name);
  TNtxFile::Create(t, dir.File("T.NTX"), "NAME", "", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("T.NTX"));
  ASSERT_EQ(ntx.Header().maxKeys, 8);
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    t.Blank();
    t.PutString(1, Key10(static_cast<int>(rng() % 100000)));
    t.Append();
  }
  EXPECT_EQ(ntx.Check(), "");
  std::vector<std::pair<int, int>> levels;  // pages and keys per level, the root's first
  std::vector<std::pair<uint32_t, size_t>> todo{{ntx.Header().root, 0}};
  while (!todo.empty()) {
    auto [offset, level] = todo.back();
    todo.pop_back();
    TNtxPage p = ntx.ReadPage(offset);
    if (levels.size() <= level) levels.resize(level + 1);
    levels[level].first += 1;
    levels[level].second += p.Count();
    if (!p.IsLeaf())
      for (const TNtxItem& it : p.items) todo.push_back({it.child, level + 1});
  }
  ASSERT_GE(levels.size(), 4u);
  for (size_t level = 1; level < levels.size(); ++level) {
    if (levels[level].first < 4) continue;
    double fill = levels[level].second / (8.0 * levels[level].first);
    EXPECT_GE(fill, 0.78) << "level " << level;
  }
}

}  // namespace
}  // namespace tallimo::dbf
