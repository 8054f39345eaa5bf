// Table files as created and written by the engine: bytes on disk, field value rules, memo
// blocks, record numbers and code-page translation.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfError.h"
#include "dbf/DbfMemo.h"
#include "dbf/DbfTable.h"
#include "dbf/Values.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace tallimo::dbf;

namespace {

// Each test gets a fresh temporary directory held in dir_, so the tables and memo files one test
// creates never meet those of another.
class TableTest : public ::testing::Test {
 protected:

  // Builds a full path inside the test's directory, so the tests can compare it with Create's
  // result, FileName() and the error messages.
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  // Returns the whole file as raw bytes; binary mode keeps 0x0D and 0x1A untouched, and a file
  // that cannot be opened yields an empty string.
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the file with exactly these bytes, used to plant records and a wrong header count
  // that the builder would not write.
  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  // NAME C 20, AMOUNT N 8.2, SALEDATE D, PAID L, NOTES M
  std::string CreateSample(const std::string& name = "SAMPLE") {
    // Names and a type letter come in mixed case and the D and L widths are wrong on purpose:
    // CreatedTableIsByteExact expects upper-case names and the fixed widths D 8, L 1 and M 10.
    // Create returns the path with the DBF extension added.
    TDbfBuilder b(Path(name));
    b.AddField("name", 'c', 20);
    b.AddField("Amount", 'N', 8, 2);
    b.AddField("SaleDate", 'D', 3, 3);
    b.AddField("Paid", 'L', 9);
    b.AddField("Notes", 'M');
    return b.Create();
  }

  tallimo::test::TTempDir dir_;
};

// 32 bytes of table header, five 32-byte field descriptors and the 0x0D terminator give 193 bytes,
// and a record is 1 deletion byte plus 20+8+8+1+10 = 48. Byte 0 is 0x83 because the table has a
// memo field; compare 0x03 in the next test.
TEST_F(TableTest, CreatedTableIsByteExact) {
  std::string file = CreateSample();
  EXPECT_EQ(file, Path("SAMPLE.DBF"));
  std::string bytes = ReadFile(file);
  // 193 header bytes plus the single 0x1A end byte; no records yet.
  ASSERT_EQ(bytes.size(), 194u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x83);
  time_t now = time(nullptr);
  tm tm{};
  localtime_r(&now, &tm);
  // Bytes 1 to 3 are today's local date as year within the century, month and day.
  EXPECT_EQ(static_cast<uint8_t>(bytes[1]), (tm.tm_year + 1900) % 100);
  EXPECT_EQ(static_cast<uint8_t>(bytes[2]), tm.tm_mon + 1);
  EXPECT_EQ(static_cast<uint8_t>(bytes[3]), tm.tm_mday);
  EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0'));
  // Little-endian header length, then record length.
  EXPECT_EQ(static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8, 193);
  EXPECT_EQ(static_cast<uint8_t>(bytes[10]) | static_cast<uint8_t>(bytes[11]) << 8, 48);
  EXPECT_EQ(bytes.substr(12, 20), std::string(20, '\0'));
  struct Desc {
    const char* name;
    char type;
    uint8_t width, dec;
  } expected[] = {{"NAME", 'C', 20, 0}, {"AMOUNT", 'N', 8, 2}, {"SALEDATE", 'D', 8, 0},
                  {"PAID", 'L', 1, 0}, {"NOTES", 'M', 10, 0}};
  // Each descriptor: name padded with NULs to 11 bytes, type letter at 11, width at 16, decimals
  // at 17, zeros elsewhere.
  for (int i = 0; i < 5; ++i) {
    std::string d = bytes.substr(32 + 32 * i, 32);
    std::string name(expected[i].name);
    EXPECT_EQ(d.substr(0, 11), name + std::string(11 - name.size(), '\0')) << i;
    EXPECT_EQ(d[11], expected[i].type) << i;
    EXPECT_EQ(d.substr(12, 4), std::string(4, '\0')) << i;
    EXPECT_EQ(static_cast<uint8_t>(d[16]), expected[i].width) << i;
    EXPECT_EQ(static_cast<uint8_t>(d[17]), expected[i].dec) << i;
    EXPECT_EQ(d.substr(18), std::string(14, '\0')) << i;
  }
  EXPECT_EQ(bytes.substr(192), "\x0D\x1A");

  // One 512-byte header block plus an end byte. The first four bytes hold the next free block, 1,
  // since block 0 is the header; the table name follows at byte 8.
  std::string memo = ReadFile(Path("SAMPLE.DBT"));
  ASSERT_EQ(memo.size(), 513u);
  EXPECT_EQ(memo.substr(0, 8), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(memo.substr(8, 7), std::string("SAMPLE\0", 7));
  EXPECT_EQ(memo.substr(15, 497), std::string(497, '\0'));
  EXPECT_EQ(memo[512], '\x1A');
}

// A C field wider than 255 keeps its width in two bytes: 300 = 1 * 256 + 44, so byte 16 holds 44
// and the decimals byte 17 holds 1. The 12-letter name is cut to 10, and with no memo field the
// version is 0x03 and no DBT file is made.
TEST_F(TableTest, CreationRulesForWidthsNamesAndPlainVersion) {
  TDbfBuilder b(Path("wide.dbf"));
  b.AddField("ABCDEFGHIJKL", 'C', 300);
  b.AddField("N", 'n', 5);
  std::string file = b.Create();
  std::string bytes = ReadFile(file);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x03);
  EXPECT_EQ(bytes.substr(32, 11), std::string("ABCDEFGHIJ\0", 11));
  EXPECT_EQ(static_cast<uint8_t>(bytes[32 + 16]), 44);
  EXPECT_EQ(static_cast<uint8_t>(bytes[32 + 17]), 1);
  EXPECT_FALSE(fs::exists(Path("wide.DBT")));

  TDbfTable t;
  t.Open(file);
  // 1 deletion byte + 300 + 5 = 306; offsets count the deletion byte, so field 2 starts at 1 + 300
  // = 301.
  EXPECT_EQ(t.RecordLength(), 306u);
  EXPECT_EQ(t.Field(1).width, 300u);
  EXPECT_EQ(t.Field(2).offset, 301u);
  t.Blank();
  // 301 characters go into a 300-wide field, so the last one, z, is dropped.
  t.PutString(1, std::string(299, 'x') + "yz");
  t.Append();
  t.Read(1);
  EXPECT_EQ(t.GetString(1), std::string(299, 'x') + "y");
}

TEST_F(TableTest, AppendWritesRecordEndByteAndHeader) {
  std::string file = CreateSample();
  TDbfTable t;
  t.Open(file);
  t.Blank();
  // Blank gives a number field zero with its decimals, right-aligned: width 8 with 2 decimals is
  // four spaces and 0.00.
  EXPECT_EQ(t.GetRaw(2), "    0.00");
  t.PutString(1, "Gold");
  t.PutNumber(2, -1.5);
  t.PutDate(3, JulianFromYmd(2014, 6, 15));
  t.PutLogical(4, true);
  EXPECT_EQ(t.Append(), 1u);
  t.Blank();
  EXPECT_EQ(t.Append(), 2u);
  t.Close();
  std::string bytes = ReadFile(file);
  // 193 header bytes, two 48-byte records and the end byte: 290.
  ASSERT_EQ(bytes.size(), 193u + 2 * 48 + 1);
  // Record 1: flag space, Gold padded to 20, then 3 pad spaces before -1.50 (together the 19
  // spaces), the date as YYYYMMDD, T, and 10 spaces of memo pointer since no memo was written.
  // Record 2 shows the blank forms: spaces for date, logical and memo pointer.
  EXPECT_EQ(bytes.substr(193, 48),
            std::string(" Gold") + std::string(19, ' ') + "-1.5020140615T" + std::string(10, ' '));
  EXPECT_EQ(bytes.substr(241, 48), std::string(" ") + std::string(20, ' ') + "    0.00" +
                                       std::string(8, ' ') + " " + std::string(10, ' '));
  EXPECT_EQ(bytes.back(), '\x1A');
  // The record count in the header's byte 4 follows the appends.
  EXPECT_EQ(bytes[4], 2);
}

// One C 3 field: the header is 32 + 32 + 1 = 65 bytes and a record 4. The file gets 12 whole
// records, 3 stray bytes and a header count of 10; the count read is (116 - 65) / 4 = 12 whole
// records, so the file length decides, not the header.
TEST_F(TableTest, RecordCountComesFromFileLength) {
  TDbfBuilder b(Path("COUNT"));
  b.AddField("V", 'C', 3);
  std::string file = b.Create();
  std::string bytes = ReadFile(file);
  bytes.pop_back();  // the end byte
  // Records hold 100 to 111; record 6 (i == 5) has ? as its deletion flag.
  for (int i = 0; i < 12; ++i) bytes += (i == 5 ? "?" : " ") + std::to_string(100 + i);
  bytes += " 12";  // half a record
  bytes[4] = 10;   // header says 10
  WriteFile(file, bytes);
  TDbfTable t;
  t.Open(file);
  EXPECT_EQ(t.RecordCount(), 12u);
  EXPECT_EQ(t.Read(12), TDbfState::Browse);
  EXPECT_EQ(t.GetString(1), "111");
  // A "?" flag counts as deleted and is passed over when stepping.
  t.Read(6);
  EXPECT_TRUE(t.Deleted());
  t.Read(5);
  t.Read(kReadNext);
  // Record 6 is passed over, so the step from 5 lands on 7.
  EXPECT_EQ(t.RecNo(), 7u);
  // count + 1 is end-of-file; count + 2 and 0 are errors.
  EXPECT_EQ(t.Read(13), TDbfState::Eof);
  try {
    t.Read(14);
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_EQ(std::string(e.what()), "Record number 14 is not in table " + file);
  }
  EXPECT_THROW(t.Read(0), EDbfError);
  // Stepping ends in Eof and Bof.
  t.Read(kReadLast);
  EXPECT_EQ(t.RecNo(), 12u);
  EXPECT_EQ(t.Read(kReadNext), TDbfState::Eof);
  t.Read(kReadFirst);
  EXPECT_EQ(t.Read(kReadPrior), TDbfState::Bof);
  // Appending goes after the last whole record, over the half one.
  t.Blank();
  t.PutString(1, "new");
  // Returns 13 and writes at 65 + 12 * 4, over the 3 stray bytes; the file then ends at 65 + 52 +
  // 1 = 118 bytes.
  EXPECT_EQ(t.Append(), 13u);
  t.Close();
  EXPECT_EQ(ReadFile(file).size(), 65u + 13 * 4 + 1);
}

// Field A is N 5.2, B is N 6.2 and C is N 4.0.
TEST_F(TableTest, NumberStoreRules) {
  TDbfBuilder b(Path("NUM"));
  b.AddField("A", 'N', 5, 2);
  b.AddField("B", 'N', 6, 2);
  b.AddField("C", 'N', 4, 0);
  std::string file = b.Create();
  TDbfTable t;
  t.Open(file);
  t.Blank();
  t.PutString(1, "1.25");
  // 123456.789 needs more than 5 characters, so PutNumber returns false and leaves the field as it
  // was.
  EXPECT_FALSE(t.PutNumber(1, 123456.789));
  EXPECT_EQ(t.GetRaw(1), " 1.25");
  struct Case {
    double v;
    const char* text;
  } cases[] = {{-1.5, " -1.50"}, {1.005, "  1.01"}, {-0.004, "  0.00"}, {2.675, "  2.68"}, {999.994, "999.99"}};
  for (const Case& c : cases) {
    EXPECT_TRUE(t.PutNumber(2, c.v));
    EXPECT_EQ(t.GetRaw(2), c.text) << c.v;
  }
  // An empty or star-filled number field reads as 0.
  t.PutRaw(3, "");
  EXPECT_EQ(t.GetNumber(3), 0);
  EXPECT_EQ(t.AsText(3), "0");
  t.PutRaw(3, "****");
  EXPECT_EQ(t.GetNumber(3), 0);
  try {
    // Text that is not a number is refused, with the field's name in the message.
    t.PutString(3, "12x");
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_STREQ(e.what(), "Invalid Number value for field C");
  }
  t.Blank();
  EXPECT_EQ(t.GetRaw(2), "  0.00");
  EXPECT_EQ(t.AsText(2), "0.00");
}

// Field D is D 8, L is L 1 and C is C 4.
TEST_F(TableTest, DateAndLogicalRules) {
  TDbfBuilder b(Path("DL"));
  b.AddField("D", 'D');
  b.AddField("L", 'L');
  b.AddField("C", 'C', 4);
  std::string file = b.Create();
  TDbfTable t;
  t.Open(file);
  t.Blank();
  // Anchors the day numbering: dates are held as Julian day numbers.
  EXPECT_EQ(JulianFromYmd(1980, 1, 1), 2444240);
  // Zero, blank, impossible (31 February) and short raw dates all read as kNoDate and show as
  // empty text.
  for (const char* raw : {"00000000", "        ", "20140231", "2014021 "}) {
    t.PutRaw(1, raw);
    EXPECT_EQ(t.GetDate(1), kNoDate) << raw;
    EXPECT_EQ(t.AsText(1), "") << raw;
  }
  // Text input takes DD/MM/YYYY or YYYYMMDD; it is stored as YYYYMMDD and shown as DD/MM/YYYY, and
  // 00000000 is stored as blanks.
  t.PutString(1, "25/12/2014");
  EXPECT_EQ(t.GetRaw(1), "20141225");
  EXPECT_EQ(t.AsText(1), "25/12/2014");
  t.PutString(1, "20000229");
  EXPECT_EQ(t.GetDate(1), JulianFromYmd(2000, 2, 29));
  t.PutString(1, "00000000");
  EXPECT_EQ(t.GetRaw(1), "        ");
  EXPECT_THROW(t.PutString(1, "soon"), EDbfError);

  struct Case {
    const char* in;
    const char* stored;
  } cases[] = {{"Y", "T"}, {"2", "T"}, {"0", "F"}, {"", "F"}, {"n", "F"}, {"j", "T"}};
  for (const Case& c : cases) {
    t.PutString(2, c.in);
    EXPECT_EQ(t.GetRaw(2), c.stored) << c.in;
  }
  try {
    t.PutString(2, "X");
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_STREQ(e.what(), "Invalid Logical value for field L");
  }
  // A blank logical reads as false, and the logical setter on a C field throws.
  t.PutRaw(2, " ");
  EXPECT_FALSE(t.GetLogical(2));
  EXPECT_THROW(t.PutLogical(3, true), EDbfError);
}

TEST_F(TableTest, FieldLookupByName) {
  std::string file = CreateSample();
  TDbfTable t;
  t.Open(file);
  // Lookup ignores case and trailing spaces and numbers fields from 1; 0 means not found, where
  // FieldByName throws instead.
  EXPECT_EQ(t.FieldNumber("amount  "), 2);
  EXPECT_EQ(t.FieldNumber("nothing"), 0);
  try {
    t.FieldByName("nothing");
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_EQ(std::string(e.what()), "There is no field name " + file + "->nothing");
  }
}

// Blocks are 512 bytes and a text ends with two 0x1A bytes: 510 + 2 = 512 fills block 1 exactly,
// 511 + 2 = 513 takes blocks 2 and 3, so the next free block is 4 and the file is 4 * 512 bytes.
// The pointer is the block number right-aligned in the 10-byte field.
TEST_F(TableTest, MemoBlocksAreAllocatedAndReused) {
  std::string file = CreateSample();
  TDbfTable t;
  t.Open(file);
  t.Blank();
  t.PutMemo(5, std::string(510, 'a'));
  EXPECT_EQ(t.GetRaw(5), "         1");
  t.Append();
  t.Blank();
  t.PutMemo(5, std::string(511, 'b'));
  EXPECT_EQ(t.GetRaw(5), "         2");
  t.Append();
  EXPECT_EQ(t.Memo().NextFreeBlock(), 4u);  // 510 bytes: one block, 511 bytes: two
  std::string memo = ReadFile(Path("SAMPLE.DBT"));
  ASSERT_EQ(memo.size(), 4u * 512);
  EXPECT_EQ(memo.substr(512 + 510, 2), "\x1A\x1A");
  // Block 3 holds the second end byte of the 511-byte text, then zero padding.
  EXPECT_EQ(memo.substr(1024 + 511, 3), std::string("\x1A\x1A\0", 3));

  // Rewriting record 1 with a text that fits its old block keeps the block...
  t.Read(1);
  // short fits the one block record 1 already has, so the pointer stays 1.
  t.PutMemo(5, "short");
  EXPECT_EQ(t.GetRaw(5), "         1");
  t.Write(1);
  // ...one that needs more moves to the next free block.
  t.Read(1);
  // 600 + 2 = 602 bytes need two blocks, more than record 1 had, so the text goes to blocks 4 and
  // 5 and the next free block becomes 6.
  t.PutMemo(5, std::string(600, 'c'));
  EXPECT_EQ(t.GetRaw(5), "         4");
  t.Write(1);
  EXPECT_EQ(t.Memo().NextFreeBlock(), 6u);
  t.Read(1);
  EXPECT_EQ(t.GetMemo(5), std::string(600, 'c'));
  EXPECT_EQ(t.MemoSize(5), 600u);
  t.Read(2);
  EXPECT_EQ(t.GetMemo(5), std::string(511, 'b'));
  // An empty text for a field without memo writes nothing.
  t.Blank();
  t.PutMemo(5, "");
  t.Append();
  EXPECT_EQ(t.Memo().NextFreeBlock(), 6u);
  EXPECT_EQ(t.GetMemo(5), "");
}

// By default text is translated from Windows-1252 to the OEM page on write and back on read, in
// the table and in its memo: é is stored as 0x82, è as 0x8A, and GetString returns the original
// bytes.
TEST_F(TableTest, OemTranslation) {
  std::string file = CreateSample();
  {
    TDbfTable t;
    t.Open(file);
    t.Blank();
    t.PutString(1, "Caf\xE9 cr\xE8me");  // Windows-1252
    t.PutMemo(5, "\xE9t\xE9");
    t.Append();
    EXPECT_EQ(t.GetString(1), "Caf\xE9 cr\xE8me");
  }
  std::string bytes = ReadFile(file);
  EXPECT_EQ(bytes.substr(194, 10), "Caf\x82 cr\x8Ame");
  EXPECT_EQ(ReadFile(Path("SAMPLE.DBT")).substr(512, 3), "\x82t\x82");
  // Opening with Cp850 reads the memo back the same way; translate = false returns the stored OEM
  // bytes.
  TDbfOpenOptions cp850;
  cp850.codePage = TOemCodePage::Cp850;
  TDbfTable t;
  t.Open(file, cp850);
  t.Read(1);
  EXPECT_EQ(t.GetMemo(5), "\xE9t\xE9");  // 0x82 is é in 850 too
  TDbfOpenOptions raw;
  raw.translate = false;
  TDbfTable plain;
  plain.Open(file, raw);
  plain.Read(1);
  EXPECT_EQ(plain.GetString(1), "Caf\x82 cr\x8Ame");
  EXPECT_EQ(AnsiToOem("\xC0", TOemCodePage::Cp437), "A");  // no À in 437: nearest letter
  EXPECT_EQ(AnsiToOem("\xD8", TOemCodePage::Cp850), "\x9D");  // Ø exists in 850 only
  EXPECT_EQ(AnsiToOem("\xD8", TOemCodePage::Cp437), "O");
  EXPECT_EQ(OemToAnsi("\x9D", TOemCodePage::Cp850), "\xD8");
  EXPECT_EQ(OemToUtf8("\x82\xB3", TOemCodePage::Cp437), "\xC3\xA9\xE2\x94\x82");  // é │
  EXPECT_EQ(Utf8ToOem("\xC3\xA9\xE2\x82\xAC\xFF", TOemCodePage::Cp437), "\x82??");  // é, € (none), bad byte
}

// Delete and Recall act on the current record, here the one just appended; the deletion flag is
// the record's first byte, file offset 193.
TEST_F(TableTest, DeleteRecallAndReadOnly) {
  std::string file = CreateSample();
  {
    TDbfTable t;
    t.Open(file);
    t.Blank();
    t.PutString(1, "one");
    t.Append();
    t.Delete();
    t.Blank();
    t.PutString(1, "two");
    t.Append();
    t.Read(kReadFirst);  // passes over the deleted record
    EXPECT_EQ(t.RecNo(), 2u);
    t.Read(1);
    t.Recall();
  }
  EXPECT_EQ(ReadFile(file)[193], ' ');
  TDbfOpenOptions ro;
  ro.readOnly = true;
  TDbfTable t;
  // The lower-case name finds SAMPLE.DBF and FileName reports the name found on disk. Reading
  // works read-only, while Append fails with a write error naming the file.
  t.Open(Path("sample.dbf"), ro);  // found case-insensitively
  EXPECT_EQ(t.FileName(), file);
  t.Read(1);
  try {
    t.Append();
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_EQ(std::string(e.what()), "Error writing to " + file);
  }
}

// After 5000 appends read-ahead is on. Record 10's values with V set to -10 are written as record
// 11, so 11 leaves the sum and -10 enters: 12502500 - 11 - 10. The scan must see that write rather
// than an earlier copy of record 11.
TEST_F(TableTest, ReadAheadSeesOwnWrites) {
  TDbfBuilder b(Path("RA"));
  b.AddField("V", 'N', 6);
  std::string file = b.Create();
  TDbfTable t;
  t.Open(file);
  for (int i = 1; i <= 5000; ++i) {
    t.Blank();
    t.PutNumber(1, i);
    t.Append();
  }
  t.SetReadAhead(true);
  t.Read(10);
  t.PutNumber(1, -10);
  t.Write(11);
  int64_t sum = 0;
  uint32_t n = 0;
  for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext)) {
    sum += static_cast<int64_t>(t.GetNumber(1));
    ++n;
  }
  EXPECT_EQ(n, 5000u);
  EXPECT_EQ(sum, 5000LL * 5001 / 2 - 11 - 10);
}

// Open adds the upper-case .DBF extension and names the full path in its error. The table opens
// without its memo file; only writing a memo needs it, and that error names the memo with a
// lower-case .dbt.
TEST_F(TableTest, MissingTableAndMemoFiles) {
  try {
    TDbfTable t;
    t.Open(Path("NOPE"));
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_EQ(std::string(e.what()), "File " + Path("NOPE.DBF") + " could not be found");
  }
  std::string file = CreateSample();
  fs::remove(Path("SAMPLE.DBT"));
  TDbfTable t;
  t.Open(file);
  t.Blank();
  try {
    t.PutMemo(5, "x");
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_EQ(std::string(e.what()), "File " + Path("SAMPLE.dbt") + " could not be found");
  }
}

}  // namespace

namespace {

// Two handles on one file: second appends b1 while first still counts 0 records. Write(1) from
// first finds record 1 exists now and rewrites it, so the file holds one record, a1, and first
// reports that another handle changed the table.
TEST_F(TableTest, RewriteSeesRecordsAppendedByAnotherOpen) {
  TDbfBuilder b(Path("TWO"));
  b.AddField("V", 'C', 4);
  std::string file = b.Create();
  TDbfTable first, second;
  first.Open(file);
  second.Open(file);
  second.Blank();
  second.PutString(1, "b1");
  second.Append();
  EXPECT_EQ(first.RecordCount(), 0u);  // not yet re-read
  first.Blank();
  first.PutString(1, "a1");
  first.Write(1);  // record 1 exists now: rewritten, not appended as record 2
  EXPECT_EQ(first.RecordCount(), 1u);
  second.Read(1);
  EXPECT_EQ(second.GetString(1), "a1");
  EXPECT_EQ(second.Read(2), TDbfState::Eof);
  EXPECT_TRUE(first.ChangedByOther());
}

}  // namespace
