// NTX files written by another program: walking, seeking and updating them, and indexes we
// build over the same tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dbf/DbfTable.h"
#include "dbf/ExpFunctions.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

using Entries = std::vector<std::pair<uint32_t, std::string>>;

Entries WalkAll(TNtxFile& ntx) {
  Entries out;
  // Collects (record number, key) pairs in the order the walk visits them, which is the index
  // order.
  ntx.Walk([&](uint32_t r, std::string_view k) { out.emplace_back(r, std::string(k)); });
  return out;
}

std::string HeaderBytes(const std::string& file, std::streamoff at, size_t n) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes(n, '\0');
  in.seekg(at);
  in.read(bytes.data(), static_cast<std::streamsize>(n));
  return bytes;
}

struct FixtureIndex {
  const char* table;
  const char* ntx;
  const char* expr;
  // For these indexes only the key sequence must match exactly; record numbers under equal keys
  // are compared as a set.
  bool updatedByPeer;  // entries were inserted after the build: equal keys need not be in record order
  bool descending;
};

const FixtureIndex kFixtures[] = {
    {"CLUB.DBF", "CLUB.NTX", "UPPER(CLUB)", false, false},
    {"TRACKLOG.DBF", "TRACKLOG.NTX", "ACCOUNTNUM", true, false},
    {"TRACKLOG.DBF", "TRAKHIST.NTX", "UPPER(ACCOUNTNUM)+DTOS(SALEDATE)", true, false},
    {"NUMKEYS.DBF", "NUMKEYS.NTX", "V", false, false},
    {"NUMKEYS.DBF", "NUMDEC.NTX", "W", false, false},
    {"DATEKEYS.DBF", "DATEKEYS.NTX", "DATEVAL", false, false},
    {"BIG.DBF", "BIG.NTX", "KEY", false, false},
    {"EMPTY.DBF", "EMPTY.NTX", "UPPER(NAME)", false, false},
    {"PEOPLE.DBF", "PEOPLEUP.NTX", "UPPER(NAME)", false, false},
    {"PEOPLE.DBF", "PEOPLELO.NTX", "LOWER(NAME)", false, false},
    {"PEOPLE.DBF", "PEOPLEDT.NTX", "BORN", false, false},
    {"PEOPLE.DBF", "PEOPLEDS.NTX", "NAME", false, true},
    {"PEOPLE.DBF", "PEOPLEUD.NTX", "UPPER(NAME)+DTOS(BORN)", false, false},
};

class NtxFixtureTest : public ::testing::TestWithParam<FixtureIndex> {
 protected:
  test::TTempDir dir_;
};

TEST_P(NtxFixtureTest, WalkingThePeerIndexGivesWhatABuildGives) {
  const FixtureIndex& fx = GetParam();
  CopyPeerFixtures(dir_.Path());
  TDbfTable table;
  table.Open(dir_.File(fx.table));
  TNtxFile peer;
  peer.Open(table, dir_.File(fx.ntx));
  EXPECT_EQ(peer.Header().keyExpr, fx.expr);
  Entries theirs = WalkAll(peer);
  EXPECT_EQ(theirs.size(), table.RecordCount());
  EXPECT_EQ(peer.Check(), "");
  // Kept before the close, to compare it with our build's key size.
  uint16_t keySize = peer.Header().keySize;

  EXPECT_EQ(peer.Header().descending, fx.descending);
  peer.Close();

  // Our build: the same key bytes in the same order, and the same flag bytes 278-281.
  TNtxFile::Create(table, dir_.File("NEW.NTX"), fx.expr, "", false, fx.descending);
  TNtxFile ours;
  ours.Open(table, dir_.File("NEW.NTX"));
  EXPECT_EQ(ours.Header().keySize, keySize);
  EXPECT_EQ(ours.Header().maxKeys, NtxPageLimits(keySize).maxKeys);
  Entries mine = WalkAll(ours);
  EXPECT_EQ(ours.Check(), "");
  // Our build must write the same 4 bytes at offsets 278 to 281 as the other program's file.
  EXPECT_EQ(HeaderBytes(dir_.File("NEW.NTX"), 278, 4), HeaderBytes(dir_.File(fx.ntx), 278, 4));
  ASSERT_EQ(theirs.size(), mine.size());
  if (fx.updatedByPeer) {
    // Keys must match position by position. Sorting the pairs then compares record numbers as a
    // multiset, allowing a different order of records among equal keys.
    for (size_t i = 0; i < mine.size(); ++i) EXPECT_EQ(theirs[i].second, mine[i].second) << i;
    std::sort(theirs.begin(), theirs.end());
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(theirs, mine);
  } else {
    EXPECT_EQ(theirs, mine);
  }
}

TEST_P(NtxFixtureTest, AppendingAThousandRecordsKeepsTheIndexSound) {
  const FixtureIndex& fx = GetParam();
  CopyPeerFixtures(dir_.Path());
  TDbfTable table;
  table.Open(dir_.File(fx.table));
  TNtxFile ntx;
  ntx.Open(table, dir_.File(fx.ntx));
  uint32_t before = table.RecordCount();
  // The fixed seed makes the 1000 random records the same on every run.
  std::mt19937 rng(12345);
  for (int i = 0; i < 1000; ++i) {
    table.Blank();
    FillRandomRecord(table, rng);
    table.Append();
  }
  EXPECT_EQ(table.RecordCount(), before + 1000);
  EXPECT_EQ(ntx.Check(), "");
  EXPECT_EQ(WalkAll(ntx).size(), before + 1000u);
  // Rewrites move entries as well.
  for (uint32_t r = 1; r <= table.RecordCount(); r += 97) {
    table.Read(r);
    FillRandomRecord(table, rng);
    table.Write(r);
  }
  EXPECT_EQ(ntx.Check(), "");
}

INSTANTIATE_TEST_SUITE_P(Peer, NtxFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& param) {
                           std::string n = param.param.ntx;
                           return n.substr(0, n.find('.'));
                         });

struct SeekCase {
  const char* table;
  const char* ntx;
  const char* text;
  bool exact;
  bool found;
  // A case may be positioned without a match. For example, the exact seek of "GO" finds no match
  // but still stands on record 1, while the partial seek of "GO" matches record 1.
  uint32_t recno;  // record reached (0: end of the index)
};

const SeekCase kSeeks[] = {
    {"CLUB.DBF", "CLUB.NTX", "BRONZE", true, true, 3},
    {"CLUB.DBF", "CLUB.NTX", "GO", false, true, 1},
    {"CLUB.DBF", "CLUB.NTX", "GO", true, false, 1},
    {"CLUB.DBF", "CLUB.NTX", "  SILVER", true, true, 2},
    {"CLUB.DBF", "CLUB.NTX", "ZZZ", false, false, 0},
    {"NUMKEYS.DBF", "NUMKEYS.NTX", "-5", true, true, 2},
    {"NUMKEYS.DBF", "NUMKEYS.NTX", "-999", true, true, 8},
    {"NUMKEYS.DBF", "NUMKEYS.NTX", "0", true, true, 3},
    {"NUMKEYS.DBF", "NUMKEYS.NTX", "6", true, false, 5},
    {"NUMKEYS.DBF", "NUMDEC.NTX", "-12.34", true, true, 6},
    {"DATEKEYS.DBF", "DATEKEYS.NTX", "20140615", true, true, 1},
    {"DATEKEYS.DBF", "DATEKEYS.NTX", "15/06/2014", true, true, 1},
    {"BIG.DBF", "BIG.NTX", "VLRJ6VJU6R", true, true, 1},
    {"BIG.DBF", "BIG.NTX", "8HJBA9VWT6", true, true, 100000},
    {"TRACKLOG.DBF", "TRAKHIST.NTX", "XA0010X5", false, true, 0},
    {"EMPTY.DBF", "EMPTY.NTX", "A", false, false, 0},
};

class NtxSeekTest : public ::testing::TestWithParam<SeekCase> {
 protected:
  test::TTempDir dir_;
};

TEST_P(NtxSeekTest, SeekFindsTheFirstMatchingEntry) {
  const SeekCase& sc = GetParam();
  CopyPeerFixtures(dir_.Path());
  TDbfTable table;
  table.Open(dir_.File(sc.table));
  TNtxFile ntx;
  ntx.Open(table, dir_.File(sc.ntx));
  std::string key = ntx.SearchKeyOf(sc.text);
  bool positioned = ntx.Tag().Seek(key, sc.exact);
  // A seek may stop on an entry that does not match, so a match counts only when the positioned
  // entry matches the key under the same exactness.
  EXPECT_EQ(positioned && ntx.Tag().Matches(key, sc.exact), sc.found);
  if (sc.recno != 0) {
    ASSERT_TRUE(positioned);
    EXPECT_EQ(ntx.Tag().RecNo(), sc.recno);
  } else if (!sc.found) {
    EXPECT_FALSE(positioned);
  }
}

INSTANTIATE_TEST_SUITE_P(Peer, NtxSeekTest, ::testing::ValuesIn(kSeeks));

TEST(NtxFixture, SteppingBothWaysVisitsEveryEntryOnce) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  TDbfTable table;
  table.Open(dir.File("TRACKLOG.DBF"));
  TNtxFile ntx;
  ntx.Open(table, dir.File("TRAKHIST.NTX"));
  // The walk is the reference; stepping forward, and stepping backward then reversed, must both
  // give the same pairs in the same order.
  Entries walked = WalkAll(ntx);
  Entries forward, backward;
  for (bool ok = ntx.Tag().First(); ok; ok = ntx.Tag().Next())
    forward.emplace_back(ntx.Tag().RecNo(), ntx.Tag().Key());
  for (bool ok = ntx.Tag().Last(); ok; ok = ntx.Tag().Prior())
    backward.emplace_back(ntx.Tag().RecNo(), ntx.Tag().Key());
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, walked);
  EXPECT_EQ(backward, walked);
}

}  // namespace
}  // namespace tallimo::dbf
