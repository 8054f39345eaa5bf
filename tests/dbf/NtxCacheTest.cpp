// Index pages kept between operations: whatever another program (a second process here) or the
// other program's way of changing a file does to the index, a seek and an update see the file as
// it is now, never the kept pages of before.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"
#include "dbf/NtxPageCache.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

std::string KeyOfNumber(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%07d", n);
  return buf;
}

class NtxCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDbfBuilder b(dir_.File("KEPT.DBF"));
    b.AddField("KEY", 'C', 10);
    table_ = b.Create();
    TDbfOpenOptions ex;
    ex.exclusive = true;
    TDbfTable t;
    t.Open(table_, ex);
    for (int i = 0; i < 3000; i += 2) Append(t, i);  // the even numbers: room for the odd ones
    TNtxFile::Create(t, Ntx(), "KEY", "", false, false);
  }
  std::string Ntx() const { return dir_.File("KEPT.NTX"); }
  static TDbfOpenOptions Shared() {
    TDbfOpenOptions o;
    o.lockProtocol = TLockProtocol::ClipLock;
    return o;
  }
  static void Append(TDbfTable& t, int n) {
    t.Blank();
    t.PutRaw(1, KeyOfNumber(n));
    t.Append();
  }
  // A seek as the dataset makes it: under the index lock. Returns the record number or 0.
  static uint32_t Find(TDbfTable& t, TNtxFile& ntx, int n) {
    t.LockIndexFiles();
    std::string key = KeyOfNumber(n);
    bool found = ntx.Tag().Seek(key, true) && ntx.Tag().Matches(key, true);
    t.UnlockIndexFiles();
    return found ? ntx.Tag().RecNo() : 0;
  }
  // Appends the records of `numbers` from a second process, through the engine, and waits.
  void AppendFromAnotherProcess(const std::vector<int>& numbers) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 0;
      try {
        TDbfTable t;
        t.Open(table_, Shared());
        TNtxFile ntx;
        ntx.Open(t, Ntx());
        for (int n : numbers) Append(t, n);
      } catch (...) {
        rc = 1;
      }
      _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  test::TTempDir dir_;
  std::string table_;
};

TEST_F(NtxCacheTest, SeeksAndAppendsSeeWhatAnotherProcessAppended) {
  TDbfTable t;
  t.Open(table_, Shared());
  TNtxFile ntx;
  ntx.Open(t, Ntx());
  // Every move of the cursor holds the index read lock: the pages it reads cannot be in the
  // middle of another program's change, and are kept.
  ASSERT_TRUE(ntx.Tag().First());
  EXPECT_GT(ntx.CachedPages(), 0u);
  for (int n = 1; n < 3000; n += 2) ASSERT_EQ(Find(t, ntx, n), 0u) << n;
  EXPECT_GT(ntx.CachedPages(), 0u);

  // The other process fills the odd numbers in: leaves change and split under the kept pages.
  // Our next appends must go into the pages as it left them, or its entries are lost.
  std::vector<int> odd;
  for (int n = 1; n < 3000; n += 2) odd.push_back(n);
  AppendFromAnotherProcess(odd);
  for (int n = 3000; n < 3400; ++n) Append(t, n);
  EXPECT_EQ(ntx.Check(), "");
  for (int n = 0; n < 3400; ++n) {
    uint32_t recno = Find(t, ntx, n);
    ASSERT_NE(recno, 0u) << "key " << n << " not found";
    t.Read(recno);
    ASSERT_EQ(t.AsText(1), KeyOfNumber(n));
  }
}

// The end of the file as our last change left it is used again only while nobody else has
// changed the file since (the counter): the pages another process appended between two of our
// changes are kept, not written over by our next split. The clock stands still here, so the
// trust time alone cannot save them.
TEST_F(NtxCacheTest, PagesAnotherProcessAppendedBetweenOurChangesAreKept) {
  TFaultEnv clock;
  TScopedEnv use(clock);
  TDbfTable t;
  t.Open(table_, Shared());
  TNtxFile ntx;
  ntx.Open(t, Ntx());
  for (int n = 1; n < 1000; n += 2) Append(t, n);  // our splits: pages at the end of the file
  const auto before = std::filesystem::file_size(Ntx());
  std::vector<int> odd;
  for (int n = 1001; n < 3000; n += 2) odd.push_back(n);
  AppendFromAnotherProcess(odd);
  ASSERT_GT(std::filesystem::file_size(Ntx()), before) << "the other process appended no page";
  for (int n = 3000; n < 3600; ++n) Append(t, n);  // ours again: new pages after its pages
  EXPECT_EQ(ntx.Check(), "");
  for (int n = 0; n < 3600; ++n) ASSERT_NE(Find(t, ntx, n), 0u) << "key " << n << " not found";
}

// Far more leaves than are kept decoded: the rest are kept as bytes and decoded again when needed.
// Another process changes every leaf (its appends fill the odd numbers in, with splits); the
// counter tells, so that neither decoded nor bytes-only pages of before are used afterwards. The
// clock stands still: the trust time cannot be what gives them up.
TEST_F(NtxCacheTest, LeavesKeptAsBytesAreReadAgainAfterAnotherProcessChangedThem) {
  constexpr int kKeys = 16000;  // 8,000 even keys: 160 full leaves
  {
    TDbfTable t;
    TDbfOpenOptions ex;
    ex.exclusive = true;
    t.Open(table_, ex);
    for (int i = 3000; i < kKeys; i += 2) Append(t, i);
    TNtxFile::Create(t, Ntx(), "KEY", "", false, false);
  }
  TFaultEnv clock;
  TScopedEnv use(clock);
  TDbfTable t;
  t.Open(table_, Shared());
  TNtxFile ntx;
  ntx.Open(t, Ntx());
  for (int n = 0; n < kKeys; n += 2) ASSERT_NE(Find(t, ntx, n), 0u) << n;
  EXPECT_GT(ntx.CachedPages(), 150u);  // every leaf, most of them as bytes alone
  std::vector<int> odd;
  for (int n = 1; n < kKeys; n += 2) odd.push_back(n);
  AppendFromAnotherProcess(odd);
  for (int n = 0; n < kKeys; ++n) ASSERT_NE(Find(t, ntx, n), 0u) << "key " << n << " not found";
  // Our appends go into the leaves as the other process left them.
  for (int n = kKeys; n < kKeys + 400; ++n) Append(t, n);
  for (int n = 1; n < 800; n += 2) Append(t, kKeys + 400 + n);
  EXPECT_EQ(ntx.Check(), "");
  for (int n = 0; n < kKeys + 400; ++n) ASSERT_NE(Find(t, ntx, n), 0u) << "key " << n << " not found";
}

// The other program's way: it changes a page, counts the change in the header and may move the
// root elsewhere. Here the root is copied to the end of the file, the old root page emptied, and
// the counter changed; a seek must go by the new root.
TEST_F(NtxCacheTest, AMovedRootAndAChangedCounterAreSeen) {
  TDbfTable t;
  t.Open(table_, Shared());
  TNtxFile ntx;
  ntx.Open(t, Ntx());
  ASSERT_NE(Find(t, ntx, 1000), 0u);
  uint32_t root = ntx.Header().root;
  {
    std::fstream f(Ntx(), std::ios::binary | std::ios::in | std::ios::out);
    std::string page(kNtxPageSize, '\0');
    f.seekg(root);
    f.read(page.data(), kNtxPageSize);
    f.seekp(0, std::ios::end);
    uint32_t moved = static_cast<uint32_t>(f.tellp());
    f.write(page.data(), kNtxPageSize);
    std::string empty(kNtxPageSize, '\0');
    empty[2] = static_cast<char>(2 * ntx.Header().maxKeys + 4);  // slot 0 where it belongs
    f.seekp(root);
    f.write(empty.data(), kNtxPageSize);
    char prefix[6];
    uint16_t counter = static_cast<uint16_t>(ntx.Header().counter + 1);
    std::memcpy(prefix, &counter, 2);
    std::memcpy(prefix + 2, &moved, 4);
    f.seekp(2);
    f.write(prefix, sizeof prefix);
  }
  EXPECT_NE(Find(t, ntx, 1000), 0u);
  EXPECT_NE(ntx.Header().root, root);
  EXPECT_EQ(ntx.Check(), "");
}

// A change that leaves the counter as it was (a writer that does not count, or the counter come
// round to the same value) is seen once the last look at the header is older than the trust time.
TEST_F(NtxCacheTest, KeptPagesAreGivenUpWhenTheLastLookIsOld) {
  TFaultEnv clock;
  TScopedEnv use(clock);
  TDbfTable t;
  t.Open(table_, Shared());
  TNtxFile ntx;
  ntx.Open(t, Ntx());
  uint32_t recno = Find(t, ntx, 0);
  ASSERT_EQ(recno, 1u);
  // Record 1's key in the index becomes "K0000001" on the disk, behind the counter's back.
  {
    std::ifstream in(Ntx(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    size_t at = bytes.find(KeyOfNumber(0));
    ASSERT_NE(at, std::string::npos);
    std::fstream f(Ntx(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(KeyOfNumber(1).data(), 8);
  }
  EXPECT_EQ(Find(t, ntx, 1), 0u);  // still the kept page
  clock.SleepMs(kNtxCacheTrustMs + 1);
  EXPECT_EQ(Find(t, ntx, 1), 1u);
}

// A failed append puts the pages of every index back on the disk (also those of an index whose
// part had gone through); what was kept of them must not outlive it.
TEST_F(NtxCacheTest, AFailedAppendLeavesNoKeptPageBehind) {
  TFaultEnv env;  // its clock stands still: the kept pages are never too old here
  TScopedEnv use(env);
  TDbfTable t;
  t.Open(table_, Shared());
  TNtxFile::Create(t, dir_.File("DESC.NTX"), "KEY", "", false, true);
  TNtxFile ntx, desc;
  ntx.Open(t, Ntx());
  desc.Open(t, dir_.File("DESC.NTX"));
  int n = 3001;
  for (int round = 0; round < 4; ++round) {  // six writes an append without a split
    for (uint64_t failAt = 1; failAt <= 6; ++failAt) {
      SCOPED_TRACE("write " + std::to_string(failAt));
      env.FailAt(failAt, false, kEnvWrite);
      EXPECT_NE(ErrorOf([&] { Append(t, n); }), "no error");
      env.Disarm();
      Append(t, n + 1);  // through whatever pages are kept now
      ASSERT_EQ(ntx.Check(), "");
      ASSERT_EQ(desc.Check(), "");
      ASSERT_NE(Find(t, ntx, n + 1), 0u);
      n += 2;
    }
  }
}

// The kept pages stay within their bound, and a stream of leaves does not push out the interior
// pages that every descent passes through.
TEST(NtxPageCache, LeavesDoNotPushOutInteriorPages) {
  TNtxPageCache cache(4, 8);
  const std::string bytes(kNtxPageSize, '\0');
  auto page = [](uint32_t offset, bool leaf) {
    auto p = std::make_shared<TNtxPage>();
    p->offset = offset;
    p->items.push_back(TNtxItem{leaf ? 0u : 99u, 0, "K"});
    return p;
  };
  for (uint32_t i = 1; i <= 4; ++i) cache.Put(page(i * kNtxPageSize, false), bytes.data());
  for (uint32_t i = 100; i < 1100; ++i) {
    cache.Put(page(i * kNtxPageSize, true), bytes.data());
    ASSERT_LE(cache.Size(), 12u);
  }
  for (uint32_t i = 1; i <= 4; ++i) EXPECT_NE(cache.Find(i * kNtxPageSize), nullptr) << i;
  EXPECT_NE(cache.Find(1099 * kNtxPageSize), nullptr);  // the newest leaf stays
  // A page that became a leaf is kept once, as a leaf.
  cache.Put(page(2 * kNtxPageSize, true), bytes.data());
  EXPECT_TRUE(cache.Find(2 * kNtxPageSize)->page->IsLeaf());
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  TNtxPageCache one(1, 1);  // the smallest bound holds too
  for (uint32_t i = 1; i <= 5; ++i) one.Put(page(i * kNtxPageSize, true), bytes.data());
  EXPECT_EQ(one.Size(), 1u);
}

// The bytes of pages stay within their bound, the most recently used kept, each as it was put.
TEST(NtxPageCache, PageBytesStayWithinTheirBound) {
  TNtxPageBytes kept(16);
  std::string bytes(kNtxPageSize, '\0');
  for (uint32_t i = 1; i <= 1000; ++i) {
    std::memcpy(bytes.data(), &i, sizeof i);
    kept.Put(i * kNtxPageSize, bytes.data());
    ASSERT_LE(kept.Size(), 16u);
    if (i % 4 == 0) {
      ASSERT_NE(kept.Find(kNtxPageSize), nullptr);  // the first one, used often, stays
    }
  }
  for (uint32_t i : {1u, 1000u}) {
    const char* got = kept.Find(i * kNtxPageSize);
    ASSERT_NE(got, nullptr) << i;
    uint32_t stamp = 0;
    std::memcpy(&stamp, got, sizeof stamp);
    EXPECT_EQ(stamp, i);
  }
  EXPECT_EQ(kept.Find(2 * kNtxPageSize), nullptr);
  kept.Erase(1000 * kNtxPageSize);
  EXPECT_EQ(kept.Find(1000 * kNtxPageSize), nullptr);
  kept.Clear();
  EXPECT_EQ(kept.Size(), 0u);
  TNtxPageBytes none(0);  // kept pages switched off
  none.Put(kNtxPageSize, bytes.data());
  EXPECT_EQ(none.Size(), 0u);
}

}  // namespace
}  // namespace tallimo::dbf
