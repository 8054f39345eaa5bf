// The field alias FIELD-> (and _FIELD->) in key and filter expressions: compiled as the field of
// the table itself, also in indexes the other programs write with such keys (the peer fixtures
// with their key text written that way) and in indexes our engine builds with them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbf/DbfDataSet.h"
#include "dbf/DbfTable.h"
#include "dbf/ExpFixture.h"
#include "dbf/ExpFunctions.h"
#include "dbf/NtxFile.h"
#include "dbf/NtxFormat.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

using test::TCase;
using test::TExprFixture;
using test::B;
using test::kErr;
using test::N;
using test::T;

TEST(FieldAlias, NamesAFieldOfTheTableItself) {
  const TCase cases[] = {
      {"FIELD->NAME", T, "Smith     "},
      {"field->qty * 2", N, "14"},
      {"_FIELD->AMOUNT", N, "-12.5"},
      {"UPPER(FIELD->ACCOUNTNUM)+DTOS(FIELD->SALEDATE)", T, "AB12      20140615"},
      {"FIELD->PAID .AND. _field->QTY = 7", B, "T"},
      {"FIELD->ACCOUNTNUMBER", T, "ab12      "},  // the first 10 characters, as unqualified
      {"TEST->NAME = FIELD->NAME", B, "T"},
      {"FIELD->NOPE", kErr, "There is no function for FIELD->NOPE"},
      {"MEMVAR->NAME", kErr, "There is no function for MEMVAR->NAME"},
      {"FIELD->", kErr, "There is no function for FIELD"},
  };
  TExprFixture fx;
  for (const auto& c : cases) {
    test::TResult r = fx.Run(c.expr);
    if (c.kind == kErr) {
      EXPECT_FALSE(r.ok) << c.expr;
      EXPECT_EQ(r.error, c.text) << c.expr;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.expr << ": " << r.error;
    EXPECT_EQ(r.value.kind, c.kind) << c.expr;
    EXPECT_EQ(ExpValueText(r.value), c.text) << c.expr;
  }
  // Without a table there is no field to name.
  TExpHandler h;
  EXPECT_EQ(ErrorOf([&] { h.Compile("FIELD->NAME", nullptr); }), "There is no function for FIELD->NAME");
  // A numeric key written with the alias takes the field's width, as the field alone does.
  test::TResult r = fx.Run("FIELD->QTY", true);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(fx.Handler().KeyInfo().size, 4);
  EXPECT_EQ(fx.Handler().Text(), "QTY");
}

// Writes a new key expression into an index file's header, as another program writing the same
// index with that key text would have.
void SetKeyText(const std::string& file, const std::string& key) {
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  char text[kNtxExprSize] = {};
  std::memcpy(text, key.data(), key.size());
  io.seekp(kNtxExprOffset);
  io.write(text, sizeof text);
}

using Entries = std::vector<std::pair<uint32_t, std::string>>;

Entries WalkAll(TNtxFile& ntx) {
  Entries out;
  ntx.Walk([&](uint32_t r, std::string_view k) { out.emplace_back(r, std::string(k)); });
  return out;
}

struct AliasIndex {
  const char* table;
  const char* ntx;
  const char* aliased;  // the key text written with the alias
};

TEST(FieldAlias, PeerIndexesWithAliasedKeysOpenSeekAndUpdate) {
  const AliasIndex kIndexes[] = {
      {"NUMKEYS.DBF", "NUMKEYS.NTX", "FIELD->V"},
      {"CLUB.DBF", "CLUB.NTX", "UPPER(_FIELD->CLUB)"},
      {"TRACKLOG.DBF", "TRAKHIST.NTX", "UPPER(FIELD->ACCOUNTNUM)+DTOS(FIELD->SALEDATE)"},
  };
  for (const auto& ix : kIndexes) {
    test::TTempDir dir;
    CopyPeerFixtures(dir.Path());
    TDbfTable table;
    table.Open(dir.File(ix.table));
    Entries plain;
    {
      TNtxFile ntx;
      ntx.Open(table, dir.File(ix.ntx));
      plain = WalkAll(ntx);
    }
    SetKeyText(dir.File(ix.ntx), ix.aliased);
    TNtxFile ntx;
    ASSERT_EQ(ErrorOf([&] { ntx.Open(table, dir.File(ix.ntx)); }), "no error") << ix.ntx;
    EXPECT_EQ(ntx.Header().keyExpr, ix.aliased);
    EXPECT_EQ(WalkAll(ntx), plain) << ix.ntx;
    EXPECT_EQ(ntx.Check(), "") << ix.ntx;
    // The key of every record is the key of the plain expression.
    for (const auto& [recno, key] : plain) {
      table.Read(recno);
      EXPECT_EQ(ntx.KeyOf(table.Record(), recno), key) << ix.ntx << " record " << recno;
    }
    ASSERT_TRUE(ntx.Tag().Seek(plain[plain.size() / 2].second, true)) << ix.ntx;
    EXPECT_EQ(ntx.Tag().Key(), plain[plain.size() / 2].second);
    // Appends go into the aliased index in order.
    std::mt19937 rng(7);
    for (int i = 0; i < 50; ++i) {
      table.Blank();
      FillRandomRecord(table, rng);
      table.Append();
    }
    EXPECT_EQ(ntx.Check(), "") << ix.ntx;
    EXPECT_EQ(WalkAll(ntx).size(), plain.size() + 50) << ix.ntx;
  }
}

TEST(FieldAlias, IndexesWeBuildWithAliasedKeys) {
  test::TTempDir dir;
  CopyPeerFixtures(dir.Path());
  TDbfDataSet ds;
  ds.SetDatabaseName(dir.Path());
  ds.SetTableName("CLUB.DBF");
  ds.exclusive = true;
  ds.Open();
  ds.CreateIndex("BYCLUB.NTX", "", "UPPER(FIELD->CLUB)", "FIELD->CLUBPTS > 0", 1, 0);
  ds.Close();
  ds.exclusive = false;
  ds.SetIndexFiles({"BYCLUB.NTX"});
  ds.Open();
  ds.SetIndexName("BYCLUB");
  std::vector<std::string> order;
  for (ds.First(); !ds.Eof(); ds.Next()) order.push_back(ds.FieldText("CLUB"));
  ds.Close();
  // The same order as the other program's CLUB.NTX over UPPER(CLUB).
  TDbfTable table;
  table.Open(dir.File("CLUB.DBF"));
  TNtxFile peer;
  peer.Open(table, dir.File("CLUB.NTX"));
  std::vector<std::string> want;
  for (const auto& [recno, key] : WalkAll(peer)) {
    table.Read(recno);
    if (table.Record()[0] == ' ' && table.GetNumber(table.FieldNumber("CLUBPTS")) > 0)
      want.push_back(table.GetString(table.FieldNumber("CLUB")));
  }
  EXPECT_EQ(order, want);
  TNtxFile ours;
  ours.Open(table, dir.File("BYCLUB.NTX"));
  EXPECT_EQ(ours.Header().keyExpr, "UPPER(FIELD->CLUB)");
  EXPECT_EQ(ours.Check(), "");
}

}  // namespace
}  // namespace tallimo::dbf
