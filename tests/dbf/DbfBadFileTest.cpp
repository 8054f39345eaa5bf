// Damaged tables and memo files give the engine's messages, never a crash or a read outside them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/Values.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace tallimo::dbf;

namespace {

class BadFileTest : public ::testing::Test {
 protected:
  // Builds GOOD.DBF with one 10-character field and one memo field, then appends one record whose
  // memo goes to the table's memo file. It reads the whole table back into bytes_ only after
  // Close, so the copy includes the appended record, and each test damages a copy of those bytes.
  void SetUp() override {
    TDbfBuilder b(dir_.Path() + "/GOOD");
    b.AddField("NAME", 'C', 10);
    b.AddField("NOTES", 'M');
    good_ = b.Create();
    TDbfTable t;
    t.Open(good_);
    t.Blank();
    t.PutString(1, "one");
    t.PutMemo(2, "memo text");
    t.Append();
    t.Close();
    std::ifstream in(good_, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
  }

  // Writes the given bytes as BAD.DBF and truncates any earlier copy, so every case of a loop
  // starts from its own bytes. It returns the path that the engine's messages must name.
  std::string Write(const std::string& bytes) {
    std::string path = dir_.Path() + "/BAD.DBF";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  tallimo::test::TTempDir dir_;
  std::string good_, bytes_;
};

// Each case damages a copy of the good table and expects Open to throw EDbfError whose text is the
// case's template filled with the BAD.DBF path. The offsets are the header's fixed fields: byte 0
// the version, bytes 8–9 the header length and 10–11 the record length (low byte first), and byte
// 15 the flag that makes Open ask for a password.
TEST_F(BadFileTest, DamagedHeadersGiveTheirMessages) {
  struct Case {
    const char* what;
    std::function<std::string(std::string)> damage;
    const char* message;  // %s is the file name
  } cases[] = {
      {"empty file", [](std::string) { return std::string(); }, "Error on Read of file %s"},
      {"short header", [](std::string b) { return b.substr(0, 20); }, "Error on Read of file %s"},
      {"wrong version", [](std::string b) { b[0] = 0x02; return b; }, "Table Header for %s is invalid"},
      {"descriptors cut short", [](std::string b) { return b.substr(0, 50); }, "Error on Read of file %s"},
      {"header length below the fixed part", [](std::string b) { b[8] = 20; b[9] = 0; return b; },
       "Table Header for %s is invalid"},
      {"no descriptors", [](std::string b) { b[8] = 33; b[9] = 0; return b; }, "Table Header for %s is invalid"},
      {"fields longer than the record", [](std::string b) { b[10] = 5; b[11] = 0; return b; },
       "Table Header for %s is invalid"},
      {"record length zero", [](std::string b) { b[10] = 0; b[11] = 0; return b; },
       "Table Header for %s is invalid"},
      {"huge header length", [](std::string b) { b[8] = '\xFF'; b[9] = '\xFF'; return b; },
       "Error on Read of file %s"},
      {"scrambled", [](std::string b) { b[15] = 1; return b; }, "No Password for encrypted file %s"},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.damage(bytes_));
    try {
      TDbfTable t;
      t.Open(path);
      // Reached only when Open accepted the damage; the case's name says which one.
      ADD_FAILURE() << c.what << ": opened";
    } catch (const EDbfError& e) {
      EXPECT_EQ(std::string(e.what()), DbfMessage(c.message, {path})) << c.what;
    }
  }
  // A password given for a table that is not encrypted is refused with EDbfEncryption.
  TDbfOpenOptions withPassword;
  withPassword.password = "secret";
  TDbfTable t;
  EXPECT_THROW(t.Open(good_, withPassword), EDbfEncryption);
}

TEST_F(BadFileTest, MemoBlockPastTheEndOfTheMemoFile) {
  std::string b = bytes_;
  // With two fields the header is 32 + 2 × 32 + 1 = 97 bytes. After it come the deletion flag and
  // the 10 bytes of NAME, so the memo pointer of NOTES starts at byte 108.
  size_t field = 97 + 1 + 10;  // header 97 bytes, flag, NAME
  // A block number right-aligned in the 10-byte field, far past the end of the copied memo file.
  b.replace(field, 10, "       999");
  std::string path = Write(b);
  // The table looks for its memo file under its own base name, so BAD.DBF needs BAD.DBT beside it.
  fs::copy_file(dir_.Path() + "/GOOD.DBT", dir_.Path() + "/BAD.DBT");
  TDbfTable t;
  t.Open(path);
  t.Read(1);
  try {
    t.GetMemo(2);
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_EQ(std::string(e.what()), "Error on Read of file " + dir_.Path() + "/BAD.DBT");
  }
  EXPECT_THROW(t.MemoSize(2), EDbfError);
  // Rewriting such a field puts the new text in fresh blocks.
  t.PutMemo(2, "fresh");
  // The old text sits in block 1, so the new text gets block 2, the first free one, and the bad
  // pointer is never followed.
  EXPECT_EQ(t.GetRaw(2), "         2");
  EXPECT_EQ(t.GetMemo(2), "fresh");
}

TEST_F(BadFileTest, MemoTextWithoutEndRunsToEndOfFile) {
  std::string memo = dir_.Path() + "/GOOD.DBT";
  // Block 0 is the memo header and the text starts at byte 512, so 516 bytes keep only "memo" and
  // no end marker.
  fs::resize_file(memo, 512 + 4);  // "memo" and nothing after it
  TDbfTable t;
  t.Open(good_);
  t.Read(1);
  EXPECT_EQ(t.GetMemo(2), "memo");
}

TEST_F(BadFileTest, GarbageFieldsReadAsEmptyValues) {
  TDbfBuilder bld(dir_.Path() + "/G");
  bld.AddField("N", 'N', 6, 2);
  bld.AddField("D", 'D');
  bld.AddField("L", 'L');
  bld.AddField("M", 'M');
  std::string file = bld.Create();
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Drops the empty table's last byte, so the record added by hand follows the header directly.
  bytes.pop_back();
  // The record holds a space as the deletion flag, then 6 bytes for N, 8 for D, 1 control byte for
  // L, and a negative 10-byte memo pointer, none of which parses as its type.
  bytes += std::string("  ab\xff.x") + "2014x231" + "\x01" + "-000000001";
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  TDbfTable t;
  t.Open(file);
  ASSERT_EQ(t.RecordCount(), 1u);
  t.Read(1);
  // Each unreadable field reads as its type's empty value instead of failing.
  EXPECT_EQ(t.GetNumber(1), 0);
  EXPECT_EQ(t.GetDate(2), kNoDate);
  EXPECT_FALSE(t.GetLogical(3));
  EXPECT_EQ(t.GetMemo(4), "");
}

}  // namespace
