// Keeping NTX files in step with record writes: the update counter, FOR conditions, and an index
// file that another program holds locked.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"
#include "dbf/Values.h"

namespace tallimo::dbf {
namespace {

std::vector<uint32_t> Records(TNtxFile& ntx) {
  std::vector<uint32_t> r;
  ntx.Walk([&](uint32_t recno, std::string_view) { r.push_back(recno); });
  return r;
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
