// Key conventions that both programs must share when they update the same NTX files (the PEOPLE
// fixture): upper and lower case of a-z / A-Z only, empty dates as 8 spaces (entries of the older
// "00000000" form still found), and the descending flag at byte 280.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

const char* const kPeopleIndexes[] = {"PEOPLEUP.NTX", "PEOPLELO.NTX", "PEOPLEDT.NTX", "PEOPLEDS.NTX",
                                      "PEOPLEUD.NTX"};

class NtxSharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CopyPeerFixtures(dir_.Path());
    table_.Open(dir_.File("PEOPLE.DBF"));
  }
  std::string F(const std::string& name) const { return dir_.File(name); }
  void PatchByte(const std::string& file, std::streamoff at, char value) {
    std::fstream f(F(file), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(at);
    f.put(value);
  }
  // Appends a record with raw OEM bytes for NAME and BORN ("" for no date); returns its number.
  uint32_t AppendPerson(std::string_view name, std::string_view born) {
    table_.Blank();
    table_.PutRaw(table_.FieldNumber("NAME"), name);
    table_.PutRaw(table_.FieldNumber("BORN"), born);
    return table_.Append();
  }
  void Rewrite(uint32_t recno, std::string_view name, std::string_view born) {
    table_.Read(recno);
    table_.PutRaw(table_.FieldNumber("NAME"), name);
    table_.PutRaw(table_.FieldNumber("BORN"), born);
    table_.Write(recno);
  }

  test::TTempDir dir_;
  TDbfTable table_;
};

TEST_F(NtxSharingTest, OurKeysForPeopleEqualThePeerKeysByteForByte) {
  for (const char* name : kPeopleIndexes) {
    SCOPED_TRACE(name);
    TNtxFile ntx;
    ntx.Open(table_, F(name));
    std::vector<std::pair<uint32_t, std::string>> entries;
    ntx.Walk([&](uint32_t r, std::string_view k) { entries.emplace_back(r, std::string(k)); });
    ASSERT_EQ(entries.size(), 12u);
    for (const auto& [recno, key] : entries) {
      table_.Read(recno);
      EXPECT_EQ(ntx.KeyOf(table_.Record(), recno), key) << "record " << recno;
    }
    EXPECT_EQ(ntx.Check(), "");
  }
}

struct TSeekCase {
  const char* ntx;
  const char* text;  // OEM bytes
  bool exact;
  bool found;
  uint32_t recno;
};

TEST_F(NtxSharingTest, SeeksInThePeerIndexes) {
  const TSeekCase cases[] = {
      {"PEOPLEUP.NTX", "M\x9aLLER", true, true, 2},    // MÜLLER: Ü stays
      {"PEOPLEUP.NTX", "M\x81LLER", true, true, 8},    // müller upper-cased: ü stays
      {"PEOPLEUP.NTX", "STRA\xe1" "E", true, true, 3},  // Straße
      {"PEOPLEUP.NTX", "\x9c" "10", true, true, 5},     // £10
      {"PEOPLEUP.NTX", "M\x8aLLER", true, false, 0},   // what Windows-1252 rules made of MÜLLER
      {"PEOPLELO.NTX", "m\x9aller", true, true, 2},
      {"PEOPLELO.NTX", "cr\x8ame", true, true, 4},
      {"PEOPLEDT.NTX", "", true, true, 1},             // five empty dates, first in record order
      {"PEOPLEDT.NTX", "", false, true, 1},
      {"PEOPLEDT.NTX", "20240102", true, true, 2},
      {"PEOPLEDS.NTX", "Cr\x8ame", true, true, 4},
      {"PEOPLEDS.NTX", "\x9c" "10", true, true, 5},
      {"PEOPLEDS.NTX", "z", false, true, 6},           // zoë, in descending order
      {"PEOPLEUD.NTX", "M\x9aLLER      20240102", true, true, 2},
  };
  for (const TSeekCase& c : cases) {
    SCOPED_TRACE(std::string(c.ntx) + " " + c.text);
    TNtxFile ntx;
    ntx.Open(table_, F(c.ntx));
    std::string key = ntx.SearchKeyOf(c.text);
    bool positioned = ntx.Tag().Seek(key, c.exact);
    EXPECT_EQ(positioned && ntx.Tag().Matches(key, c.exact), c.found);
    if (c.found) {
      EXPECT_EQ(ntx.Tag().RecNo(), c.recno);
    }
  }
}

TEST_F(NtxSharingTest, AppendsAndKeyChangesKeepEveryPeerIndexSound) {
  std::vector<std::unique_ptr<TNtxFile>> open;
  for (const char* name : kPeopleIndexes) {
    open.push_back(std::make_unique<TNtxFile>());
    open.back()->Open(table_, F(name));
  }
  const std::pair<const char*, const char*> people[] = {
      {"\x9anal", "19990101"}, {"m\x81ller", ""}, {"M\x9aLLER", "20240102"}, {"\x80" "A VA", ""},
      {"\x92sop", "20010203"}, {"zo\x89", ""},    {"STRA\xe1" "E", "19700101"}, {"\x9c" "99", ""}};
  for (int round = 0; round < 40; ++round)
    for (const auto& [name, born] : people) AppendPerson(name, born);
  // Key changes: names and dates both ways between empty and set.
  for (uint32_t r = 1; r <= table_.RecordCount(); r += 7) {
    const auto& [name, born] = people[(r * 3) % std::size(people)];
    Rewrite(r, name, r % 2 ? "" : born);
  }
  for (auto& ntx : open) {
    SCOPED_TRACE(ntx->FileName());
    EXPECT_EQ(ntx->Check(), "");
    size_t n = ntx->Walk([](uint32_t, std::string_view) {});
    EXPECT_EQ(n, table_.RecordCount());
  }
}

// An index written by an older writer holds "00000000" for empty dates; our entries are spaces.
// Both forms are found by a seek, removed when the date changes, and accepted by the check.
TEST_F(NtxSharingTest, EmptyDatesOfBothFormsAreFoundAndRemoved) {
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    TNtxFile::Create(table_, F("BORN.NTX"), "BORN", "", false, descending);
    TNtxFile ntx;
    ntx.Open(table_, F("BORN.NTX"));
    uint32_t old1 = AppendPerson("OLD1", "");
    uint32_t old2 = AppendPerson("OLD2", "");
    for (uint32_t r : {old1, old2}) {  // as an older writer stored them
      ASSERT_TRUE(ntx.Remove(std::string(8, ' '), r));
      ntx.Insert("00000000", r);
    }
    EXPECT_EQ(ntx.Check(), "");

    // A seek of an empty date finds both forms, one block after the other.
    std::string key = ntx.SearchKeyOf("");
    ASSERT_TRUE(ntx.Tag().Seek(key, true));
    std::vector<uint32_t> found;
    for (bool ok = true; ok && ntx.Tag().Matches(key, true); ok = ntx.Tag().Next())
      found.push_back(ntx.Tag().RecNo());
    std::vector<uint32_t> want = {1, 3, 6, 9, 12, old1, old2};
    if (descending) want = {old1, old2, 1, 3, 6, 9, 12};
    EXPECT_EQ(found, want);
    EXPECT_TRUE(ntx.Tag().Locate(std::string(8, ' '), old1));
    EXPECT_EQ(ntx.Tag().RecNo(), old1);

    // A rewrite that keeps the empty date keeps the one old entry; a date moves it.
    Rewrite(old1, "OLD1 AGAIN", "");
    Rewrite(old2, "OLD2", "20200101");
    EXPECT_EQ(ntx.Check(), "");
    ASSERT_TRUE(ntx.Tag().Seek(ntx.SearchKeyOf("20200101"), true));
    found.clear();
    for (bool ok = true; ok && ntx.Tag().Matches(ntx.SearchKeyOf("20200101"), true); ok = ntx.Tag().Next())
      found.push_back(ntx.Tag().RecNo());
    EXPECT_EQ(found, (std::vector<uint32_t>{4, 10, old2}));
    ntx.Close();
    // The next round starts from the fixture's twelve records again.
    table_.Close();
    CopyPeerFixtures(dir_.Path());
    table_.Open(F("PEOPLE.DBF"));
  }
}

TEST_F(NtxSharingTest, DescendingFlagIsReadFromEitherByte) {
  struct {
    char b279, b280;
    bool descending;
  } cases[] = {{0, 1, true}, {1, 0, true}, {1, 1, true}, {0, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.b279) << " " << int(c.b280));
    PatchByte("PEOPLEDS.NTX", 279, c.b279);
    PatchByte("PEOPLEDS.NTX", 280, c.b280);
    TNtxFile ntx;
    ntx.Open(table_, F("PEOPLEDS.NTX"));
    EXPECT_EQ(ntx.Header().descending, c.descending);
    // The entries run from 0x9C down: only a descending reading finds them in order.
    EXPECT_EQ(ntx.Check().empty(), c.descending);
  }
}

}  // namespace
}  // namespace tallimo::dbf
