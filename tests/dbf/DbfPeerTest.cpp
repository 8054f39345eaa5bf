// Tables written by another compatible program: every value reads as that program stored it,
// and copies of them can be updated in place.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dbf/DbfMemo.h"
#include "dbf/DbfTable.h"
#include "dbf/Values.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace tallimo::dbf;

namespace {

// Builds the path of a fixture in the folder named by TALLIMO_PEER_FIXTURES, which the build must
// define; the name is used as written.
std::string Fixture(const std::string& name) { return std::string(TALLIMO_PEER_FIXTURES) + "/" + name; }

// Opens without write access and with useDeleted set; Club reads its deleted record 4 with these
// options.
TDbfOpenOptions ReadOnly() {
  TDbfOpenOptions o;
  o.readOnly = true;
  o.useDeleted = true;
  return o;
}

TEST(PeerTables, Club) {
  TDbfTable t;
  t.Open(Fixture("club.dbf"), ReadOnly());  // any spelling finds CLUB.DBF
  EXPECT_EQ(t.Header().version, 0x03);
  // 194 is the 32-byte table header, plus 32 bytes for each of the five fields, plus two more
  // bytes.
  EXPECT_EQ(t.HeaderLength(), 194u);
  EXPECT_EQ(t.RecordLength(), 79u);
  ASSERT_EQ(t.RecordCount(), 5u);
  ASSERT_EQ(t.FieldCount(), 5);
  // Fields are numbered from 1, so Field(5) is the last of the five.
  EXPECT_EQ(t.Field(5).name, "CLUBDOLL");
  EXPECT_EQ(t.Field(5).decimals, 2u);
  // Expected values in record order; row 2 shows that GetString keeps leading spaces.
  struct Row {
    const char* club;
    const char* desc;
    double pts, rewrd, doll;
    bool deleted;
  } rows[] = {{"Gold", "Gold card", 10, 100, 5.00, false},
              {"  Silver", "Silver card", 20, 50, 2.50, false},
              {"Bronze", "Bronze card", 30, 25, 1.00, false},
              {"Old club", "Closed club", 1, 1, 0.01, true},
              {"staff", "Staff discount", 0, 0, 0.00, false}};
  for (int i = 0; i < 5; ++i) {
    t.Read(i + 1);
    EXPECT_EQ(t.GetString(t.FieldNumber("CLUB")), rows[i].club) << i;
    EXPECT_EQ(t.GetString(2), rows[i].desc) << i;
    EXPECT_EQ(t.GetNumber(3), rows[i].pts) << i;
    EXPECT_EQ(t.GetNumber(4), rows[i].rewrd) << i;
    // The money column uses EXPECT_DOUBLE_EQ because values such as 2.50 and 0.01 are decimal
    // fractions that are not exact in binary.
    EXPECT_DOUBLE_EQ(t.GetNumber(5), rows[i].doll) << i;
    EXPECT_EQ(t.Deleted(), rows[i].deleted) << i;
  }
  t.Read(5);
  // AsText keeps the field's two decimals, so zero prints as "0.00", not "0".
  EXPECT_EQ(t.AsText(5), "0.00");
}

TEST(PeerTables, TrackLogValuesAndMemos) {
  TDbfTable t;
  t.Open(Fixture("TRACKLOG.DBF"), ReadOnly());
  EXPECT_EQ(t.Header().version, 0x83);
  // 322 is 32, plus 9 fields of 32 bytes each, plus 2, the same layout as Club.
  EXPECT_EQ(t.HeaderLength(), 322u);
  EXPECT_EQ(t.RecordLength(), 117u);
  ASSERT_EQ(t.RecordCount(), 3000u);
  ASSERT_EQ(t.FieldCount(), 9);
  const int acc = t.FieldNumber("ACCOUNTNUM"), date = t.FieldNumber("SALEDATE"),
            desc = t.FieldNumber("DESCRIPTIO"), amount = t.FieldNumber("AMOUNT"), qty = t.FieldNumber("QTY"),
            notes = t.FieldNumber("NOTES");
  int deleted = 0, noDate = 0, negative = 0, zero = 0, cafe = 0, oemBoth = 0, memos = 0;
  uint64_t memoBytes = 0;
  // Read-ahead is on only for this forward scan and is switched off again before the random reads
  // below.
  t.SetReadAhead(true);
  for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext)) {
    uint32_t r = t.RecNo();
    if (t.Deleted()) {
      ++deleted;
      EXPECT_TRUE(r == 17 || r == 2750) << r;
    }
    if (t.GetDate(date) == kNoDate) ++noDate;
    double a = t.GetNumber(amount);
    if (a < 0) {
      ++negative;
      // Every negative amount is paired with a negative quantity.
      EXPECT_LT(t.GetNumber(qty), 0) << r;
    }
    if (a == 0) ++zero;
    std::string d = t.GetString(desc);  // translated to Windows-1252
    if (d == "Caf\xE9 cr\xE8me") ++cafe;
    std::string raw = t.GetRaw(desc);
    // 340 raw matches against 174 translated ones shows that these two bytes also occur in
    // descriptions other than the one compared above.
    if (raw.find('\x82') != std::string::npos && raw.find('\x8A') != std::string::npos) ++oemBoth;
    // A block number of 0 in the record means the record has no memo; memos appear only on every
    // 37th record.
    uint32_t block = t.Field(notes).MemoBlock(t.Record());
    if (block != 0) {
      EXPECT_EQ(r % 37, 0u) << r;
      std::string text = t.GetMemoRaw(notes);
      ++memos;
      memoBytes += text.size();
    }
  }
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(noDate, 101);
  EXPECT_EQ(negative, 152);
  EXPECT_EQ(zero, 31);
  EXPECT_EQ(cafe, 174);
  EXPECT_EQ(oemBoth, 340);
  EXPECT_EQ(memos, 65);
  EXPECT_EQ(memoBytes, 49736u);

  t.SetReadAhead(false);
  t.Read(1);
  EXPECT_EQ(t.GetString(acc), "6014868748700169");
  EXPECT_EQ(t.GetDate(date), JulianFromYmd(2014, 4, 25));
  EXPECT_EQ(t.AsText(date), "25/04/2014");
  EXPECT_EQ(t.GetRaw(desc).substr(0, 10), "Caf\x82 cr\x8Ame");
  EXPECT_DOUBLE_EQ(t.GetNumber(amount), 169.12);
  t.Read(123);
  // GetRaw returns the field at its full width of 16, padded with spaces.
  EXPECT_EQ(t.GetRaw(acc), "XA0010X5        ");
  t.Read(2993);
  EXPECT_EQ(t.GetString(acc), "6014826057940001");
  t.Read(2489);
  EXPECT_EQ(t.GetDate(date), kNoDate);

  struct Memo {
    uint32_t recno, block, size;
  } memoCases[] = {{37, 114, 1500}, {74, 2, 510}, {111, 3, 511}, {148, 117, 300}, {185, 0, 0}};
  for (const Memo& m : memoCases) {
    t.Read(m.recno);
    EXPECT_EQ(t.Field(notes).MemoBlock(t.Record()), m.block) << m.recno;
    EXPECT_EQ(t.MemoSize(notes), m.size) << m.recno;
    EXPECT_EQ(t.GetMemo(notes).size(), m.size) << m.recno;
  }
  t.Read(185);
  EXPECT_EQ(t.GetRaw(notes), std::string(10, ' '));
  t.Read(37);
  EXPECT_NE(t.GetMemo(notes).find("\r\n"), std::string::npos);
  bool cafeMemo = false;
  // This scan walks the memo records for one of 100 bytes holding the translated text, which shows
  // that GetMemo translates as GetString does.
  for (uint32_t r = 37; r <= 3000; r += 37) {
    t.Read(r);
    if (t.MemoSize(notes) == 100 && t.GetMemo(notes).find("Caf\xE9 cr\xE8me") != std::string::npos)
      cafeMemo = true;
  }
  EXPECT_TRUE(cafeMemo);
}

TEST(PeerTables, NumbersDatesBigAndEmpty) {
  {
    TDbfTable t;
    t.Open(Fixture("NUMKEYS.DBF"), ReadOnly());
    const double v[] = {-9, -5, 0, 5, 9, 1234, 0, -999};
    const double w[] = {-1.50, 0.25, 0.00, -0.25, 12.34, -12.34, 1234.50, 0.01};
    ASSERT_EQ(t.RecordCount(), 8u);
    for (int i = 0; i < 8; ++i) {
      t.Read(i + 1);
      EXPECT_EQ(t.GetNumber(1), v[i]) << i;
      EXPECT_DOUBLE_EQ(t.GetNumber(2), w[i]) << i;
    }
    t.Read(7);
    // Record 7 stores asterisks in place of digits, and GetNumber reads that as 0.
    EXPECT_EQ(t.GetRaw(1), "****");
  }
  {
    TDbfTable t;
    t.Open(Fixture("DATEKEYS.DBF"), ReadOnly());
    const int ymd[][3] = {{2014, 6, 15}, {0, 0, 0},    {1899, 12, 30}, {1900, 1, 1},   {2000, 2, 29}, {1999, 12, 31},
                          {2013, 1, 1},  {2014, 6, 15}, {2015, 12, 31}, {0, 0, 0},     {2099, 12, 31}};
    ASSERT_EQ(t.RecordCount(), 11u);
    for (int i = 0; i < 11; ++i) {
      t.Read(i + 1);
      // Rows given as {0,0,0} are blank dates that read as kNoDate; field 2 then holds "empty" in
      // place of the DTOS text.
      TJulianDay expected = ymd[i][0] ? JulianFromYmd(ymd[i][0], ymd[i][1], ymd[i][2]) : kNoDate;
      EXPECT_EQ(t.GetDate(1), expected) << i;
      EXPECT_EQ(t.GetString(2), ymd[i][0] ? JulianToDtos(expected) : "empty") << i;
    }
    t.Read(3);
    // Record 3, 1899-12-30, is the day that kJulianOfDaySerialZero names.
    EXPECT_EQ(t.GetDate(1), kJulianOfDaySerialZero);
  }
  {
    TDbfTable t;
    t.Open(Fixture("BIG.DBF"), ReadOnly());
    ASSERT_EQ(t.RecordCount(), 100000u);
    t.Read(1);
    EXPECT_EQ(t.GetString(1), "VLRJ6VJU6R");
    t.Read(kReadLast);
    EXPECT_EQ(t.RecNo(), 100000u);
    EXPECT_EQ(t.GetString(1), "8HJBA9VWT6");
    t.SetReadAhead(true);
    uint32_t n = 0;
    for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext)) {
      double v = t.GetNumber(2);
      // ASSERT stops the scan at the first value outside the range.
      ASSERT_TRUE(v >= -999999.99 && v <= 999999.99) << t.RecNo();
      ++n;
    }
    EXPECT_EQ(n, 100000u);
  }
  {
    TDbfTable t;
    t.Open(Fixture("EMPTY.DBF"), ReadOnly());
    EXPECT_EQ(t.RecordCount(), 0u);
    EXPECT_EQ(t.FieldCount(), 1);
    EXPECT_EQ(t.Read(kReadFirst), TDbfState::Eof);
    // On a table with no records, both the first-record read and a read by number return Eof.
    EXPECT_EQ(t.Read(1), TDbfState::Eof);
  }
}

class PeerCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* f : {"TRACKLOG.DBF", "TRACKLOG.DBT", "EMPTY.DBF"}) {
      fs::copy_file(Fixture(f), dir_.Path() + "/" + f);
      // The copies are made owner read and write, so the tests can open them for writing whatever
      // mode the fixtures have.
      fs::permissions(dir_.Path() + "/" + f, fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  tallimo::test::TTempDir dir_;
};

TEST_F(PeerCopy, AppendAndRewriteKeepTheirLayout) {
  std::string file = dir_.Path() + "/TRACKLOG.DBF";
  uint64_t before = fs::file_size(file);
  {
    TDbfTable t;
    TDbfOpenOptions o;
    o.lockProtocol = TLockProtocol::ClipLock;
    t.Open(file, o);
    t.Blank();
    t.PutString(1, "1234567890123456");
    t.PutString(4, "01/02/2016");
    t.PutNumber(7, -3.25);
    t.PutMemo(9, "new memo");
    EXPECT_EQ(t.Append(), 3001u);
    // The memo field holds its block number right-aligned in ten bytes; 118 was free before the
    // append.
    EXPECT_EQ(t.GetRaw(9), "       118");  // the peer file's next free block
    // A text of 511 bytes needs two blocks; the peer's 511-byte memo (block 3) has one, so it moves.
    t.Read(111);
    t.PutMemo(9, std::string(511, 'x'));
    // 118 now holds "new memo", so the two-block text starts at 119.
    EXPECT_EQ(t.Field(9).MemoBlock(t.Record()), 119u);
    t.Write(111);
    // A shorter text for recno 37 (1500 bytes at 114) stays in its blocks.
    t.Read(37);
    t.PutMemo(9, "short");
    EXPECT_EQ(t.Field(9).MemoBlock(t.Record()), 114u);
    t.Write(37);
  }
  // The file grows by exactly one 117-byte record: the header keeps its length, and memo text goes
  // to the .DBT file.
  EXPECT_EQ(fs::file_size(file), before + 117);
  TDbfTable t;
  t.Open(file, ReadOnly());
  EXPECT_EQ(t.HeaderLength(), 322u);
  EXPECT_EQ(t.Header().recordCount, 3001u);
  t.Read(3001);
  EXPECT_EQ(t.GetString(1), "1234567890123456");
  EXPECT_EQ(t.GetDate(4), JulianFromYmd(2016, 2, 1));
  EXPECT_EQ(t.GetMemo(9), "new memo");
  t.Read(111);
  EXPECT_EQ(t.GetMemo(9), std::string(511, 'x'));
  t.Read(148);
  EXPECT_EQ(t.MemoSize(9), 300u);  // untouched
  t.Read(37);
  EXPECT_EQ(t.GetMemo(9), "short");
  // 118 for "new memo" plus 119 and 120 for the 511 bytes makes the next free block 121.
  EXPECT_EQ(t.Memo().NextFreeBlock(), 121u);
}

TEST_F(PeerCopy, AppendToEmptyPeerTable) {
  std::string file = dir_.Path() + "/EMPTY.DBF";
  {
    TDbfTable t;
    // Opened with default options, so writes are allowed.
    t.Open(file);
    t.Blank();
    t.PutString(1, "first");
    EXPECT_EQ(t.Append(), 1u);
  }
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // 66 is 32, plus one 32-byte field, plus a terminator and an extra byte; then one 21-byte record
  // and a final end mark.
  ASSERT_EQ(bytes.size(), 66u + 21 + 1);  // the peer header length (with its extra byte) is kept
  // Offset 64 holds the 0x0D field-list terminator, and 65 holds the extra zero byte.
  EXPECT_EQ(bytes.substr(64, 2), std::string("\x0D\x00", 2));
  // The record begins with a blank deletion flag, followed by the field text.
  EXPECT_EQ(bytes.substr(66, 6), " first");
  EXPECT_EQ(bytes.back(), '\x1A');
}

}  // namespace
