// Keeping NTX files in step with record writes: the update counter, FOR conditions, and an index
// file that another program holds locked.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"
#include "dbf/NtxFormat.h"
#include "dbf/Values.h"

namespace tallimo::dbf {
namespace {

std::vector<uint32_t> Records(TNtxFile& ntx) {
  std::vector<uint32_t> r;
  ntx.Walk([&](uint32_t recno, std::string_view) { r.push_back(recno); });
  return r;
}

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An insert into a leaf with room is made on the leaf's bytes; every other insert, and every
// insert into a unique index, goes through the decoded pages. Both must write the same bytes:
// over distinct keys a unique index and a plain one on the same key are the same file but for the
// unique flag. Ascending and descending, pages kept or not, keys of 10 and of 23 bytes.
TEST(NtxUpdate, InsertsIntoLeavesWriteWhatTheGeneralInsertWrites) {
  std::vector<int> numbers(2500);
  for (size_t i = 0; i < numbers.size(); ++i) numbers[i] = static_cast<int>(i);
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937(7));
  for (bool kept : {true, false}) {
    for (bool descending : {false, true}) {
      SCOPED_TRACE(std::string(kept ? "kept" : "not kept") + (descending ? ", descending" : ""));
      test::TTempDir dir;
      TDbfBuilder b(dir.File("KEYS.DBF"));
      b.AddField("KEY", 'C', 10);
      b.AddField("LONG", 'C', 23);
      TDbfOpenOptions o;
      o.lockProtocol = TLockProtocol::ClipLock;
      o.indexPageCache = kept;
      TDbfTable t;
      t.Open(b.Create(), o);
      const char* names[] = {"K", "KU", "L", "LU"};
      for (const char* name : names) {
        const bool unique = std::string(name).size() == 2;
        TNtxFile::Create(t, dir.File(std::string(name) + ".NTX"), name[0] == 'K' ? "KEY" : "LONG", "",
                         unique, descending);
      }
      {
        TNtxFile k, ku, l, lu;
        TNtxFile* files[] = {&k, &ku, &l, &lu};
        for (size_t i = 0; i < 4; ++i) files[i]->Open(t, dir.File(std::string(names[i]) + ".NTX"));
        for (int n : numbers) {
          char key[16];
          std::snprintf(key, sizeof key, "%04d", n * 7919 % 10007);
          t.Blank();
          t.PutString(1, key);
          t.PutString(2, std::string("L") + key + "-" + std::to_string(n));
          t.Append();
        }
        for (TNtxFile* f : files) ASSERT_EQ(f->Check(), "") << f->FileName();
      }
      for (const auto& [plain, unique] : {std::pair{"K.NTX", "KU.NTX"}, std::pair{"L.NTX", "LU.NTX"}}) {
        std::string a = FileBytes(dir.File(plain)), u = FileBytes(dir.File(unique));
        ASSERT_GT(a.size(), 20 * kNtxPageSize) << plain;  // many pages, many splits
        ASSERT_EQ(a.size(), u.size()) << plain;
        ASSERT_EQ(u[kNtxUniqueOffset], 1);
        u[kNtxUniqueOffset] = a[kNtxUniqueOffset];
        EXPECT_TRUE(a == u) << plain << " and " << unique << " differ";
      }
    }
  }
}

// The counter runs through all 16-bit values as the other programs count it: 32767 is followed by
// 32768, 65535 by 0.
TEST(NtxUpdate, CounterRunsThroughAllSixteenBitValues) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  auto setCounter = [&](const char* bytes) {
    std::fstream f(dir.File("CLUB.NTX"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2);
    f.write(bytes, 2);
  };
  auto counterOnDisk = [&] {
    std::ifstream in(dir.File("CLUB.NTX"), std::ios::binary);
    unsigned char head[4];
    in.read(reinterpret_cast<char*>(head), 4);
    return head[2] | head[3] << 8;
  };
  setCounter("\xFF\x7F");  // 32767
  TDbfTable t;
  t.Open(dir.File("CLUB.DBF"));
  TNtxFile ntx;
  ntx.Open(t, dir.File("CLUB.NTX"));
  t.Blank();
  t.PutString(1, "Platinum");
  t.Append();
  EXPECT_EQ(ntx.Header().counter, 32768);
  EXPECT_EQ(counterOnDisk(), 32768);
  setCounter("\xFF\xFF");  // 65535
  t.Read(1);
  t.PutString(1, "Iron");
  t.Write(1);
  EXPECT_EQ(ntx.Header().counter, 0);
  EXPECT_EQ(counterOnDisk(), 0);
  t.Read(2);
  t.PutString(1, "Tin");
  t.Write(2);
  EXPECT_EQ(counterOnDisk(), 1);
  EXPECT_EQ(ntx.Check(), "");
}

TEST(NtxUpdate, ForConditionDecidesWhichRecordsHaveEntries) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  TDbfTable t;
  t.Open(dir.File("NUMKEYS.DBF"));
  TNtxFile::Create(t, dir.File("POS.NTX"), "V", "V > 0", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("POS.NTX"));
  EXPECT_EQ(ntx.Header().signature, 7);
  EXPECT_EQ(ntx.Header().forExpr, "V > 0");
  EXPECT_EQ(Records(ntx), (std::vector<uint32_t>{4, 5, 6}));
  t.Blank();
  t.PutNumber(1, -3);
  t.Append();  // record 9: fails the condition
  t.Read(5);
  t.PutNumber(1, -1);
  t.Write(5);  // leaves the index
  t.Read(1);
  t.PutNumber(1, 2);
  t.Write(1);  // joins it
  EXPECT_EQ(Records(ntx), (std::vector<uint32_t>{1, 4, 6}));
  EXPECT_EQ(ntx.Check(), "");
}

// Keys and conditions that read RECNO() see the record being written, not record 0.
TEST(NtxUpdate, RecnoInKeyAndConditionFollowsTheWrittenRecord) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  TDbfTable t;
  t.Open(dir.File("NUMKEYS.DBF"));
  TNtxFile::Create(t, dir.File("BYREC.NTX"), "STR(V,4)+STR(RECNO(),5)", "RECNO() > 2", false, false);
  TNtxFile ntx;
  ntx.Open(t, dir.File("BYREC.NTX"));
  t.Blank();
  t.PutNumber(1, 7);
  EXPECT_EQ(t.Append(), 9u);
  t.Read(3);
  t.PutNumber(1, 8);
  t.Write(3);
  t.Read(1);
  t.PutNumber(1, 6);
  t.Write(1);  // record 1 stays out: the condition fails for it
  std::vector<std::pair<uint32_t, std::string>> got;
  ntx.Walk([&](uint32_t recno, std::string_view key) { got.emplace_back(recno, std::string(key)); });
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[2], (std::pair<uint32_t, std::string>{9, "   7    9"}));
  EXPECT_EQ(got[3], (std::pair<uint32_t, std::string>{3, "   8    3"}));
  EXPECT_EQ(ntx.Check(), "");
}

// Other programs key an empty date as spaces; rewriting such a record must not add a second entry.
TEST(NtxUpdate, RewriteOfAPeerEmptyDateKeepsOneEntry) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  TDbfTable t;
  t.Open(dir.File("DATEKEYS.DBF"));
  TNtxFile ntx;
  ntx.Open(t, dir.File("DATEKEYS.NTX"));
  t.Read(2);
  t.PutString(2, "changed");
  t.Write(2);
  t.Read(10);
  t.PutDate(1, JulianFromYmd(2001, 2, 3));
  t.Write(10);
  EXPECT_EQ(Records(ntx), (std::vector<uint32_t>{2, 3, 4, 6, 5, 10, 7, 1, 8, 9, 11}));
  EXPECT_EQ(ntx.Check(), "");
}

TEST(NtxUpdate, AnIndexLockedElsewhereStopsTheWriteAndReleasesTheOthers) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  TDbfOpenOptions opt;
  opt.lockProtocol = TLockProtocol::ClipLock;
  TDbfTable t;
  t.Open(dir.File("TRACKLOG.DBF"), opt);
  TNtxFile first, second;
  first.Open(t, dir.File("TRACKLOG.NTX"));
  second.Open(t, dir.File("TRAKHIST.NTX"));
  TDiskFile other;
  other.Open(dir.File("TRAKHIST.NTX"), TOpenMode::kReadWriteShared);
  ASSERT_TRUE(other.Lock(IndexUpdateLockRange(TLockProtocol::ClipLock)));
  t.Blank();
  t.PutString(1, "1234");
  TFaultEnv clock;  // the lock wait passes on a clock of its own
  {
    TScopedEnv use(clock);
    try {
      t.Append();
      FAIL() << "appended";
    } catch (const EDbfError& e) {
      EXPECT_EQ(std::string(e.what()), "Can not Lock file " + second.FileName());
    }
  }
  EXPECT_EQ(clock.SleptMs(), 99u * 50u);
  EXPECT_EQ(t.RecordCount(), 3000u);
  EXPECT_EQ(first.IndexDiskFile().LockCount(), 0);
  TDiskFile probe;
  probe.Open(dir.File("TRACKLOG.NTX"), TOpenMode::kReadWriteShared);
  EXPECT_TRUE(probe.Lock(IndexUpdateLockRange(TLockProtocol::ClipLock)));
  probe.Unlock();
  other.Unlock();
  EXPECT_EQ(first.Check(), "");
  EXPECT_EQ(second.Check(), "");
}

}  // namespace
}  // namespace tallimo::dbf
