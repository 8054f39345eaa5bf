// Damaged NTX files give the corrupt-index message, never a crash, a hang or a read outside the
// file; and two processes appending through the same indexes keep them sound.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

// Opens the file for both reading and writing so that only the given bytes change and the rest of
// the file stays as it was; the stream's state is not checked, so a failed open or seek shows only
// as the test's later expectations.
void Patch(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Little-endian byte strings as the header and page fields are patched: U16(0x1234) gives the
// bytes 0x34 0x12, and U32 writes the low byte first in the same way.
std::string U16(uint32_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
std::string U32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}

class NtxCorruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TDbfBuilder b(dir_.File("T.DBF"));
    b.AddField("NAME", 'C', 10);
    table_ = b.Create();
    TDbfTable t;
    t.Open(table_);
    for (int i = 0; i < 300; ++i) {
      t.Blank();
      // 7919 and 1000 share no factor, so the 300 keys are distinct and out of order: i=1 gives
      // "K919", i=2 gives 15838 % 1000, "K838".
      t.PutString(1, "K" + std::to_string(i * 7919 % 1000));
      t.Append();
    }
    TNtxFile::Create(t, dir_.File("T.NTX"), "NAME", "", false, false);
    TNtxFile ntx;
    ntx.Open(t, dir_.File("T.NTX"));
    root_ = ntx.Header().root;
    // The tests patch the child of the root's first item, so they rely on the 300 keys filling
    // more than one page, with the root a branch.
    firstChild_ = ntx.ReadPage(root_).items[0].child;
  }

  // Every use of the damaged index fails with an engine error.
  void ExpectOnlyErrors() {
    TDbfTable t;
    t.Open(table_);
    TNtxFile ntx;
    // A failure at open is enough, but only with the corrupt-index message; any other exception
    // escapes and fails the test.
    try {
      ntx.Open(t, dir_.File("T.NTX"));
    } catch (const EDbfError& e) {
      EXPECT_NE(std::string(e.what()).find("is corrupt"), std::string::npos) << e.what();
      return;
    }
    // When the file opens, the check must report a problem and a full walk must throw, since both
    // visit every page.
    std::string problem = ntx.Check();
    EXPECT_NE(problem, "");
    EXPECT_THROW(ntx.Walk([](uint32_t, std::string_view) {}), EDbfError);
    // Cursor moves and the append may either finish or throw the engine's error. Any other
    // exception passes through and fails the test, and a crash or endless loop fails it as well.
    auto tryOp = [](const std::function<void()>& op) {
      try {
        op();
      } catch (const EDbfError&) {
      }
    };
    tryOp([&] { for (bool ok = ntx.Tag().First(); ok; ok = ntx.Tag().Next()) {} });
    tryOp([&] { for (bool ok = ntx.Tag().Last(); ok; ok = ntx.Tag().Prior()) {} });
    tryOp([&] { ntx.Tag().Seek(ntx.SearchKeyOf("K5"), false); });
    tryOp([&] {
      t.Blank();
      t.PutString(1, "K500");
      t.Append();
    });
  }

  test::TTempDir dir_;
  std::string table_;
  uint32_t root_ = 0;
  uint32_t firstChild_ = 0;
};

TEST_F(NtxCorruptTest, RootOutsideTheFile) {
  Patch(dir_.File("T.NTX"), 4, U32(50 * 1024 * 1024));
  ExpectOnlyErrors();
}

TEST_F(NtxCorruptTest, KeyCountBeyondThePage) {
  Patch(dir_.File("T.NTX"), root_, U16(0xFFFF));
  ExpectOnlyErrors();
}

TEST_F(NtxCorruptTest, ChildPointingBackAtTheRoot) {
  // The first leaf's slot 0 becomes a child reference to the root: a cycle.
  Patch(dir_.File("T.NTX"), firstChild_ + 2 * 50 + 4, U32(root_));
  ExpectOnlyErrors();
}

TEST_F(NtxCorruptTest, ChildOutsideTheFile) {
  Patch(dir_.File("T.NTX"), root_ + 2 * 50 + 4, U32(0x7FFFFC00));
  ExpectOnlyErrors();
}

// A branch page with a child reference of 0 reads as corrupt wherever the 0 stands: in slot 0 it
// would otherwise pass for a leaf holding the branch's keys (a seek answering with no rows).
TEST_F(NtxCorruptTest, BranchWithAChildReferenceOfZero) {
  const std::string path = dir_.File("T.NTX");
  std::string page(kNtxPageSize, '\0');
  std::ifstream(path, std::ios::binary).seekg(root_).read(page.data(), kNtxPageSize);
  for (int slot : {0, 2}) {
    SCOPED_TRACE(slot);
    // Reads the slot's entry in the page's table of item offsets, two little-endian bytes starting
    // at byte 2. The zero is then written over the first 4 bytes of that item, its child
    // reference.
    const uint16_t at = static_cast<uint16_t>(static_cast<unsigned char>(page[2 + 2 * slot]) |
                                              static_cast<unsigned char>(page[3 + 2 * slot]) << 8);
    Patch(path, root_ + at, U32(0));
    // The message names the branch page (the root) as the damaged page, not the child that the
    // zero would point to.
    const std::string expected = "Index file " + path + " is corrupt at offset " + std::to_string(root_);
    TDbfTable t;
    t.Open(table_);
    TNtxFile ntx;
    ntx.Open(t, path);
    EXPECT_EQ(ErrorOf([&] { ntx.Tag().Seek(ntx.SearchKeyOf("K5"), false); }), expected);
    EXPECT_EQ(ErrorOf([&] { ntx.Tag().First(); }), expected);
    EXPECT_EQ(ErrorOf([&] { ntx.Tag().Last(); }), expected);
    EXPECT_EQ(ntx.Check(), expected);
    t.Blank();
    t.PutString(1, "K500");
    EXPECT_EQ(ErrorOf([&] { t.Append(); }), expected);
    // The failed append must leave the table at its 300 records.
    EXPECT_EQ(t.RecordCount(), 300u) << "nothing written";
    // Puts the original 4 bytes back, so the next slot starts from a sound file and the check
    // passes again.
    Patch(path, root_ + at, page.substr(at, 4));
    EXPECT_EQ(ntx.Check(), "");
  }
}

TEST_F(NtxCorruptTest, OffsetTableEntryPastThePage) {
  Patch(dir_.File("T.NTX"), firstChild_ + 2, U16(1020));
  ExpectOnlyErrors();
}

TEST_F(NtxCorruptTest, HeaderWithImpossibleSizes) {
  // The first case puts 300 in the header field at offset 12. The second case sets that field to
  // 18 and puts 200 at offset 18, damaging two size fields at once.
  Patch(dir_.File("T.NTX"), 12, U16(300));
  ExpectOnlyErrors();
  Patch(dir_.File("T.NTX"), 12, U16(18));
  Patch(dir_.File("T.NTX"), 18, U16(200));
  ExpectOnlyErrors();
}

TEST_F(NtxCorruptTest, FileCutAfterTheHeader) {
  // The header survives but the pages it points to are cut off, so a read would reach past the end
  // of the file.
  std::filesystem::resize_file(dir_.File("T.NTX"), 1500);
  ExpectOnlyErrors();
}

TEST(NtxConcurrency, TwoProcessesAppendThroughTwoIndexes) {
  test::TTempDir dir;
  TDbfBuilder b(dir.File("T.DBF"));
  b.AddField("NAME", 'C', 10);
  b.AddField("NUM", 'N', 8, 0);
  std::string name = b.Create();
  {
    TDbfTable t;
    t.Open(name);
    TNtxFile::Create(t, dir.File("A.NTX"), "NAME", "", false, false);
    TNtxFile::Create(t, dir.File("B.NTX"), "NUM", "", false, false);
  }
  // Both processes append 2000 records under ClipLock locking. The 500 values of (i * 37) % 500
  // make each NAME key occur four times per process, so the indexes must hold duplicate keys
  // written by both sides.
  auto appendMany = [&](int who) {
    TDbfOpenOptions opt;
    opt.lockProtocol = TLockProtocol::ClipLock;
    TDbfTable t;
    t.Open(name, opt);
    TNtxFile a, c;
    a.Open(t, dir.File("A.NTX"));
    c.Open(t, dir.File("B.NTX"));
    for (int i = 0; i < 2000; ++i) {
      t.Blank();
      t.PutString(1, "P" + std::to_string(who) + "-" + std::to_string((i * 37) % 500));
      t.PutNumber(2, who * 100000 + (i * 7919) % 5000);
      t.Append();
    }
  };
  // The child appends as process 2 while the parent appends as process 1, so their appends overlap
  // in time. The child ends with _exit, skipping the test framework's teardown, and reports any
  // exception through its exit code of 1.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      appendMany(2);
    } catch (...) {
      code = 1;
    }
    _exit(code);
  }
  appendMany(1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  TDbfTable t;
  t.Open(name);
  // Every append of both processes must be in the table, and both indexes must check clean
  // afterwards.
  EXPECT_EQ(t.RecordCount(), 4000u);
  TNtxFile a, c;
  a.Open(t, dir.File("A.NTX"));
  c.Open(t, dir.File("B.NTX"));
  EXPECT_EQ(a.Check(), "");
  EXPECT_EQ(c.Check(), "");
}

}  // namespace
}  // namespace tallimo::dbf
