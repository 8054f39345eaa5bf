// DBF APPEND through the dispatcher on copies of the peer tables: rows, indexes, dates, text,
// the "Error¦" lines, the syntax and failure replies, and names that would leave the data folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "DbfFolder.h"
#include "core/TextHelpers.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

// Reply prefixes for success and failure, built with Bar the same way as the replies.
const std::string kOk = TDbfModule::Bar("STAT|OK|");
const std::string kFail = TDbfModule::Bar("STAT|TDM.DBF_Append - ");

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Copies the peer tables into a fresh data folder for each test, so one test's appends never reach
// another.
class DbfAppend : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.CopyPeer({"TRACKLOG.DBF", "TRACKLOG.DBT", "TRACKLOG.NTX", "TRAKHIST.NTX", "CLUB.DBF", "CLUB.NTX"});
    module_ = std::make_unique<TDbfModule>(folder_);
  }
  std::vector<std::string> Request(const std::vector<std::string>& lines) { return module_->Request(lines); }

  // The table's records from `from` on, each as its raw field values joined by "|".
  std::vector<std::string> Rows(const std::string& table, uint32_t from) {
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(folder_.Path());
    ds.SetTableName(table);
    ds.Open();
    std::vector<std::string> rows;
    for (uint32_t r = from; r <= ds.Table()->RecordCount(); ++r) {
      ds.SetRecNo(r);
      std::string row;
      for (int n = 1; n <= ds.Table()->FieldCount(); ++n) {
        std::string raw = ds.Table()->GetRaw(n);
        // Trimming drops the padding of fixed-width fields, so rows compare without their widths.
        raw = core::Trim(raw);
        row += (n > 1 ? "|" : "") + raw;
      }
      rows.push_back(row);
    }
    return rows;
  }
  uint32_t Count(const std::string& table) {
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(folder_.Path());
    ds.SetTableName(table);
    ds.Open();
    return ds.Table()->RecordCount();
  }

  TDataFolder folder_;
  std::unique_ptr<TDbfModule> module_;
};

// The header names the fields in any case and order. The row with too few fields comes back as the
// only Error line and is skipped, the blank line is ignored, and the reply ends in OK. Dates given
// as d/m/yy become YYYYMMDD, and text is stored as the OEM bytes shown below.
TEST_F(DbfAppend, RowsGoIntoTheTableAndBothIndexesWithDatesAndOemText) {
  // Windows-1252 on the wire: é E9, è E8, û FB, ü FC.
  auto reply = Request({"dbf|append|tracklog", "index=TRACKLOG,TRAKHIST", "DATA",
                        "ACCOUNTNUM|saledate|DESCRIPTIO|AMOUNT|QTY|NOTES",
                        "9000000000000001|5/3/24|Caf\xE9 cr\xE8me|12.50|2|Memo \xE9t\xE9",
                        "9000000000000002|1/2|too few fields", "",
                        "9000000000000002|25/12/2023|Cr\xE8me br\xFBl\xE9\x65|-3.25|-1|",
                        "xa0010x5|31/01/1999|M\xFCsli bar|0|1|", "|DATA"});
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply[0], TDbfModule::Bar("Error|9000000000000002|1/2|too few fields"));
  EXPECT_TRUE(StartsWith(reply[1], kOk)) << reply[1];

  // The copied table holds 3000 records, so the three appended rows are 3001 to 3003.
  const std::vector<std::string> rows = Rows("TRACKLOG.DBF", 3001);
  ASSERT_EQ(rows.size(), 3u);
  // ACCOUNTNUM PRODCODE GROUP SALEDATE DESCRIPTIO DOCKET AMOUNT QTY NOTES(block)
  EXPECT_EQ(rows[0].substr(0, rows[0].rfind('|')),
            "9000000000000001||0|20240305|Caf\x82 cr\x8Ame||12.50|2");
  // Numbers left out hold 0, as in every blank record; an empty memo text leaves no block.
  EXPECT_EQ(rows[1], "9000000000000002||0|20231225|Cr\x8Ame br\x96l\x82\x65||-3.25|-1|0");
  // "0" is stored with the field's two decimals, and the lower-case account number is kept as
  // sent.
  EXPECT_EQ(rows[2], "xa0010x5||0|19990131|M\x81sli bar||0.00|1|0");
  {
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(folder_.Path());
    ds.SetTableName("TRACKLOG");
    ds.Open();
    ds.SetRecNo(3001);
    // FieldValue turns the memo back into Windows-1252, while the memo block itself (field 9,
    // NOTES) holds the OEM bytes.
    EXPECT_EQ(ds.FieldValue("NOTES"), dbf::TDbfValue(std::string("Memo \xE9t\xE9")));
    EXPECT_EQ(ds.Table()->GetMemoRaw(9), "Memo \x82t\x82");
  }
  // CheckTable confirms that both index files agree with the table after the append.
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");

  // Both indexes find the new rows.
  for (const auto& [tag, key] : std::map<std::string, std::string>{
           {"TRACKLOG", "9000000000000002"}, {"TRAKHIST", "900000000000000120240305"}}) {
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(folder_.Path());
    ds.SetTableName("TRACKLOG");
    ds.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
    ds.lockProtocol = dbf::TLockProtocol::ClipLock;
    ds.Open();
    ds.SetIndexName(tag);
    EXPECT_TRUE(ds.Find(key, true, false)) << tag;
    // The TRACKLOG key is the account alone and finds 3002; the TRAKHIST key is account plus
    // YYYYMMDD date and finds 3001.
    EXPECT_EQ(ds.RecNo(), tag == "TRACKLOG" ? 3002u : 3001u);
  }
}

// #1 is a command line without a table or with an extra field, #2 a line where INDEX= or DATA was
// expected, and #3 a missing header or "|DATA" in its place, including a frame that ends early;
// none of these adds a record to CLUB.
TEST_F(DbfAppend, SyntaxReplies) {
  struct TCase {
    std::vector<std::string> lines;
    std::string reply;
  };
  const TCase cases[] = {
      {{"DBF|APPEND"}, "STAT|TDM.DBF_Append - Syntax Error #1 : DBF|APPEND"},
      {{"DBF|APPEND|CLUB|X", "DATA"}, "STAT|TDM.DBF_Append - Syntax Error #1 : DBF|APPEND|CLUB|X"},
      {{"DBF|APPEND|CLUB", "HEADER"}, "STAT|TDM.DBF_Append - Syntax Error #2 : HEADER"},
      {{"DBF|APPEND|CLUB", "INDEX=CLUB", "data"}, "STAT|TDM.DBF_Append - Syntax Error #2 : data"},
      {{"DBF|APPEND|CLUB", "DATA", "|DATA"}, "STAT|TDM.DBF_Append - Syntax Error #3 : |DATA"},
      // The frame ends before its DATA line or before its header line.
      {{"DBF|APPEND|CLUB"}, "STAT|TDM.DBF_Append - Syntax Error #2 : "},
      {{"DBF|APPEND|CLUB", "INDEX=CLUB"}, "STAT|TDM.DBF_Append - Syntax Error #2 : "},
      {{"DBF|APPEND|CLUB", "DATA"}, "STAT|TDM.DBF_Append - Syntax Error #3 : "},
  };
  for (const TCase& c : cases) {
    auto reply = Request(c.lines);
    ASSERT_EQ(reply.size(), 1u) << c.reply;
    EXPECT_EQ(reply[0], TDbfModule::Bar(c.reply));
  }
  EXPECT_EQ(Count("CLUB.DBF"), 5u);
}

// "Index=" with an empty list is accepted and the keyword is matched without regard to case; a
// header with no rows appends nothing yet replies OK.
TEST_F(DbfAppend, HeaderWithoutRowsAndEmptyIndexListAppendNothing) {
  auto reply = Request({"DBF|APPEND|CLUB", "Index=", "DATA", "CLUB|CLUBPTS", "", "|DATA"});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_TRUE(StartsWith(reply[0], kOk)) << reply[0];
  EXPECT_EQ(Count("CLUB.DBF"), 5u);
  // A row without an index line leaves CLUB.NTX as it was (it is not opened).
  const auto before = std::filesystem::last_write_time(folder_.File("CLUB.NTX"));
  reply = Request({"DBF|APPEND|CLUB", "DATA", "clubpts|CLUB", "7|Tin", "|DATA"});
  EXPECT_TRUE(StartsWith(reply.back(), kOk)) << reply.back();
  // Fields not named in the header stay blank or zero.
  EXPECT_EQ(Rows("CLUB.DBF", 6), std::vector<std::string>{"Tin||7|0|0.00"});
  // Without an index line CLUB.NTX is never opened, so its write time is unchanged.
  EXPECT_EQ(std::filesystem::last_write_time(folder_.File("CLUB.NTX")), before);
}

// The first failing row ends the request and rows posted before it stay. In the date case row "1"
// is posted, "31/2/2020" fails and row "3" is never reached: 1 added. A missing index file fails
// before any row. An empty reply text means only the failure prefix is checked.
TEST_F(DbfAppend, FailuresStopTheRowsKeepingThosePostedBefore) {
  struct TCase {
    std::vector<std::string> lines;
    std::string reply;  // after "STAT|TDM.DBF_Append - "
    uint32_t added;
  };
  const std::string club = folder_.File("CLUB");
  const TCase cases[] = {
      {{"DBF|APPEND|NOTABLE", "DATA", "A", "1", "|DATA"}, "Cannot find file " + folder_.File("NOTABLE.dbf"), 0},
      {{"DBF|APPEND|CLUB", "INDEX=CLUB,MISSING", "DATA", "CLUB", "X", "|DATA"}, "", 0},
      {{"DBF|APPEND|CLUB", "DATA", "CLUB|NOFIELD", "One|1", "|DATA"}, "Field 'NOFIELD' not found", 0},
      {{"DBF|APPEND|TRACKLOG", "INDEX=TRACKLOG,TRAKHIST", "DATA", "ACCOUNTNUM|SALEDATE", "1|1/1/2020", "2|31/2/2020",
        "3|1/1/2020", "|DATA"},
       "'31/2/2020' is not a valid date", 1},
      {{"DBF|APPEND|TRACKLOG", "DATA", "SALEDATE|ACCOUNTNUM", "|4", "|DATA"}, "'' is not a valid date", 0},
      {{"DBF|APPEND|TRACKLOG", "DATA", "ACCOUNTNUM|SALEDATE", "5|2020-01-01", "|DATA"},
       "'2020-01-01' is not a valid date", 0},
      {{"DBF|APPEND|CLUB", "INDEX=CLUB", "DATA", "CLUB|CLUBPTS", "Ok|1", "Bad|abc", "|DATA"}, "", 1},
  };
  for (const TCase& c : cases) {
    // The table name follows the last "|" of the command line; NOTABLE has no file to count.
    const std::string table = c.lines[0].substr(c.lines[0].rfind('|') + 1);
    const uint32_t before = table == "NOTABLE" ? 0 : Count(table + ".DBF");
    auto reply = Request(c.lines);
    ASSERT_EQ(reply.size(), 1u) << c.lines[1];
    EXPECT_TRUE(StartsWith(reply[0], kFail)) << reply[0];
    if (!c.reply.empty()) {
      EXPECT_EQ(reply[0], kFail + c.reply);
    }
    if (table != "NOTABLE") {
      EXPECT_EQ(Count(table + ".DBF"), before + c.added) << c.lines[1];
    }
  }
  // After all these failures, both tables still agree with their indexes.
  EXPECT_EQ(CheckTable(folder_.Path(), "CLUB.DBF", {"CLUB.NTX"}), "OK");
  EXPECT_EQ(CheckTable(folder_.Path(), "TRACKLOG.DBF", {"TRACKLOG.NTX", "TRAKHIST.NTX"}), "OK");
}

// The century is taken from the local clock, so the two-digit years 99, 05 and 7 land in the
// current century whenever the test runs; a four-digit year is kept, and the spaces around " 7/7/7
// " are trimmed.
TEST_F(DbfAppend, TwoDigitYearsLieInTheCurrentCentury) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string century = std::to_string((local.tm_year + 1900) / 100);
  auto reply = Request({"DBF|APPEND|TRACKLOG", "DATA", "ACCOUNTNUM|SALEDATE", "Y1|1/1/99", "Y2|09/12/05",
                        "Y3|29/02/2000", "Y4| 7/7/7 ", "|DATA"});
  EXPECT_TRUE(StartsWith(reply.back(), kOk)) << reply.back();
  const auto rows = Rows("TRACKLOG.DBF", 3001);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "Y1||0|" + century + "990101|||0.00|0|");
  EXPECT_EQ(rows[1], "Y2||0|" + century + "051209|||0.00|0|");
  EXPECT_EQ(rows[2], "Y3||0|20000229|||0.00|0|");
  EXPECT_EQ(rows[3], "Y4||0|" + century + "070707|||0.00|0|");
}

// Without "|DATA" the rows already appended stay and the index is kept consistent, but the reply
// is a failure naming the missing line.
TEST_F(DbfAppend, FrameEndingInsideTheDataBlockKeepsItsRows) {
  auto reply = Request({"DBF|APPEND|CLUB", "INDEX=club", "DATA", "CLUB", "First", "Second"});
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0], kFail + TDbfModule::Bar("Data block not closed: the line \"|DATA\" is missing"));
  EXPECT_EQ(Rows("CLUB.DBF", 6), (std::vector<std::string>{"First||0|0|0.00", "Second||0|0|0.00"}));
  EXPECT_EQ(CheckTable(folder_.Path(), "CLUB.DBF", {"CLUB.NTX"}), "OK");
}

// Every file outside the data folder, with its size and time, below the folder's parent.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  // Size, write time and access time in nanoseconds, from lstat, so even a file only opened for
  // reading, or a link touched, shows up where the file system records access times.
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // An error ends the walk with the files gathered so far.
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    files[it->path().string()] = std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                                 std::to_string(st.st_mtim.tv_nsec) + "/" + std::to_string(st.st_atim.tv_sec) +
                                 "." + std::to_string(st.st_atim.tv_nsec);
  }
  return files;
}

// Names with a parent folder, an absolute path, a drive letter, a separator or a control byte, and
// an empty entry in the index list, must be refused before anything is opened; control bytes are
// quoted back as '?'. The snapshots before and after show that no file in either folder was
// created, changed or read.
TEST_F(DbfAppend, HostileTableAndIndexNamesAreRefusedBeforeAnyFileIsOpened) {
  // A table and its index beside the data folder, reachable by the names below.
  TDataFolder outside;
  outside.CopyPeer({"CLUB.DBF", "CLUB.NTX"});
  // Path() ends in "/", so parent_path() is the outside folder itself, and up is "../" plus its
  // name, which reaches it from the data folder beside it.
  const std::string up = "../" + std::filesystem::path(outside.Path()).parent_path().filename().string();
  const std::string abs = outside.Path() + "CLUB";
  struct TCase {
    std::string table;
    std::string index;
    std::string refused;  // the name quoted in the reply
    bool isIndex;
  };
  const TCase cases[] = {
      {up + "/CLUB", "", up + "/CLUB", false},
      {"..\\" + up.substr(3) + "\\CLUB", "", "..\\" + up.substr(3) + "\\CLUB", false},
      {abs, "", abs, false},
      {"C:CLUB", "", "C:CLUB", false},
      {"..", "", "..", false},
      {"CL\x01UB", "", "CL?UB", false},
      {"SUB/CLUB", "", "SUB/CLUB", false},
      {"CLUB", "CLUB," + up + "/CLUB", up + "/CLUB", true},
      {"CLUB", abs, abs, true},
      {"CLUB", "CLUB,,CLUB", "", true},
      {"CLUB", "D:\\CLUB", "D:\\CLUB", true},
      {"CLUB", "CLUB\x7F", "CLUB?", true},
  };
  // Only the two folders of this test: the rest of the temporary folder belongs to others.
  const auto beforeOutside = Snapshot(outside.Path());
  const auto beforeData = Snapshot(folder_.Path());
  for (const TCase& c : cases) {
    std::vector<std::string> lines{"DBF|APPEND|" + c.table};
    if (!c.index.empty()) lines.push_back("INDEX=" + c.index);
    for (const char* l : {"DATA", "CLUB", "Intruder", "|DATA"}) lines.push_back(l);
    auto reply = Request(lines);
    ASSERT_EQ(reply.size(), 1u) << c.table;
    // The dispatcher upper-cases the command line, so the table name comes back upper-cased.
    std::string quoted = c.isIndex ? c.refused : core::UpperCase(c.refused);
    EXPECT_EQ(reply[0], kFail + (c.isIndex ? "Invalid index name \"" : "Invalid table name \"") + quoted + "\"")
        << c.table << " " << c.index;
  }
  // Unchanged snapshots prove that neither folder was touched by any refused request.
  EXPECT_EQ(Snapshot(outside.Path()), beforeOutside);
  EXPECT_EQ(Snapshot(folder_.Path()), beforeData);
}

}  // namespace
