// The client codec of fsclient and fsload: request frames, the reply decoder
// fed in pieces split at every byte boundary, the end of a fetched file, and
// the Windows-1252 conversion at the terminal's edge.
#include "fsclient/ClientCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Windows1252.h"

namespace tallimo::tools {
namespace {

using TKind = TReplyItem::TKind;

struct Expected {
  TKind kind;
  std::vector<std::string> lines;
};

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<Expected> items;
  // Count of bytes that the decoder still holds once every complete item has been taken out, e.g.
  // 4 for "ONE\r\nTWO\r", where "TWO\r" waits for its LF.
  std::size_t left_over;  // bytes that stay undecoded
};

// Block counts are the bytes after the header line, e.g. 43 in "block of three": 15 for the TIME
// line, 17 for the DATE line and 11 for the STAT line, CR LF included. In "bytes of a partial
// block stay queued" the header promises 10 but only "AB\r\n" follows, so its 8 header bytes and 4
// data bytes, 12 in all, stay buffered.
const std::vector<StreamCase>& StreamCases() {
  static const std::vector<StreamCase> cases = {
      {"single line", "STAT\xA6OK\xA6" "3\r\n", {{TKind::kLine, {"STAT\xA6OK\xA6" "3"}}}, 0},
      {"block of three",
       "B\xA6" "43\xA6" "C\r\nTIME\xA6" "09:05:03\r\nDATE\xA6" "07/03/2014\r\nSTAT\xA6OK\xA6" "0\r\n",
       {{TKind::kBlock, {"TIME\xA6" "09:05:03", "DATE\xA6" "07/03/2014", "STAT\xA6OK\xA6" "0"}}},
       0},
      {"progress before a block",
       "PROGRESS\xA6Packing\r\nPROGRESS\xA6+50%\r\nB\xA6" "6\xA6" "C\r\nA\r\nB\r\n",
       {{TKind::kProgress, {"PROGRESS\xA6Packing"}},
        {TKind::kProgress, {"PROGRESS\xA6+50%"}},
        {TKind::kBlock, {"A", "B"}}},
       0},
      {"lone CR stays inside a block line", "B\xA6" "5\xA6" "C\r\nA\rB\r\n",
       {{TKind::kBlock, {"A\rB"}}}, 0},
      {"empty lines in a block", "B\xA6" "7\xA6" "C\r\n\r\nX\r\n\r\n",
       {{TKind::kBlock, {"", "X", ""}}}, 0},
      {"not a header: no digits", "B\xA6x\xA6" "C\r\n", {{TKind::kLine, {"B\xA6x\xA6" "C"}}}, 0},
      {"not a header: no second separator", "B\xA6" "12\r\n",
       {{TKind::kLine, {"B\xA6" "12"}}}, 0},
      {"empty block", "B\xA6" "0\xA6" "C\r\nOK\r\n", {{TKind::kBlock, {}}, {TKind::kLine, {"OK"}}}, 0},
      {"bytes of a partial block stay queued", "X\r\nB\xA6" "10\xA6" "C\r\nAB\r\n",
       {{TKind::kLine, {"X"}}}, 12},
      {"a line without its LF stays queued", "ONE\r\nTWO\r", {{TKind::kLine, {"ONE"}}}, 4},
      {"high bytes pass untouched", "FILE\xA6" "FAIL\xA6\xE9t\xE9 does not exist!\r\n",
       {{TKind::kLine, {"FILE\xA6" "FAIL\xA6\xE9t\xE9 does not exist!"}}}, 0},
  };
  // A function-local static, so the table is built once and shared by every test that reads it.
  return cases;
}

// Feeds the stream in the given pieces, taking items out after each piece.
std::vector<TReplyItem> Decode(const std::vector<std::string_view>& pieces, TReplyDecoder* d) {
  std::vector<TReplyItem> items;
  // Next is drained after each piece, so an item that a piece completes shows up at once rather
  // than only after the last piece.
  for (std::string_view p : pieces) {
    d->Feed(p);
    TReplyItem item;
    while (d->Next(&item)) items.push_back(item);
  }
  return items;
}

void ExpectItems(const StreamCase& c, const std::vector<TReplyItem>& got,
                 const TReplyDecoder& d, const std::string& how) {
  // ASSERT returns from this helper on a count mismatch, so the loop below never reads past either
  // vector.
  ASSERT_EQ(got.size(), c.items.size()) << c.name << " " << how;
  std::string raw;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, c.items[i].kind) << c.name << " item " << i << " " << how;
    EXPECT_EQ(got[i].lines, c.items[i].lines) << c.name << " item " << i << " " << how;
    raw += got[i].raw;
  }
  // Both the undecoded remainder and its size are checked, so no byte is lost or counted twice.
  EXPECT_EQ(d.Buffered().size(), c.left_over) << c.name << " " << how;
  // Each item's raw bytes, followed by what is still buffered, must give back the stream exactly.
  EXPECT_EQ(raw + d.Buffered(), c.stream) << c.name << ": raw bytes must add up " << how;
}

TEST(TReplyDecoder, DecodesEveryStreamSplitAtEveryByte) {
  for (const StreamCase& c : StreamCases()) {
    const std::string_view s = c.stream;
    // The cut runs from 0 to the full size inclusive, so an empty first piece and an empty second
    // piece are both tried.
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
      TReplyDecoder d;
      const auto got = Decode({s.substr(0, cut), s.substr(cut)}, &d);
      ExpectItems(c, got, d, "cut at " + std::to_string(cut));
    }
    TReplyDecoder d;
    std::vector<std::string_view> bytes;
    // One piece per byte: every header, CR and LF arrives alone.
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    ExpectItems(c, Decode(bytes, &d), d, "byte by byte");
  }
}

TEST(TReplyDecoder, RefusesAnAbsurdBlockCount) {
  TReplyDecoder d;
  d.Feed("B\xA6" "99999999999\xA6" "C\r\n");
  TReplyItem item;
  // The huge count is refused when the item is taken out with Next, not while it is fed.
  EXPECT_THROW(d.Next(&item), std::runtime_error);
}

TEST(TReplyDecoder, StatusOfTheReplyIsItsLastStatusLine) {
  TReplyItem block{TKind::kBlock, {"STAT\xA6not this", "VERS\xA6" "14.08.01",
                                 "STAT\xA6Tillvista version number not known"}, ""};
  // Of the three lines, two start with the status tag; the last one wins.
  EXPECT_EQ(LastStatusLine(block), "STAT\xA6Tillvista version number not known");
  TReplyItem fail{TKind::kLine, {"FILE\xA6" "FAIL\xA6X does not exist!"}, ""};
  // A FILE FAIL line has no status line, so the result is empty.
  EXPECT_EQ(LastStatusLine(fail), "");
  // A progress item never ends a reply.
  EXPECT_FALSE(EndsReply(TReplyItem{TKind::kProgress, {"PROGRESS\xA6x"}, ""}));
}

TEST(RequestFrames, BlockHeaderCountsTheBytesAfterIt) {
  std::string error;
  EXPECT_EQ(EncodeBlockFrame({"A", "B"}, &error), "B\xA6" "6\xA6" "C\r\nA\r\nB\r\n");
  // 22 is 14 bytes for the first line with its CR LF, 2 for the empty line and 6 for "DATA\r\n".
  EXPECT_EQ(EncodeBlockFrame({"DBF\xA6" "APPEND\xA6X", "", "DATA"}, &error),
            "B\xA6" "22\xA6" "C\r\nDBF\xA6" "APPEND\xA6X\r\n\r\nDATA\r\n");
  EXPECT_EQ(EncodeLineFrame("NOW", &error), "NOW\r\n");
}

TEST(RequestFrames, RefusesWhatTheServerWouldMisread) {
  // A CR, an LF or a NUL inside a line would split it or cut it short where the server reads it.
  const std::vector<std::string> bad_lines = {"A\rB", "A\nB", std::string("A\0B", 3)};
  for (const std::string& l : bad_lines) {
    std::string error;
    EXPECT_FALSE(EncodeLineFrame(l, &error));
    EXPECT_FALSE(error.empty());
    // The same bytes are refused as a line inside a block too.
    EXPECT_FALSE(EncodeBlockFrame({"OK", l}, &error));
  }
  std::string error;
  EXPECT_FALSE(EncodeLineFrame("B\xA6" "5\xA6" "C", &error)) << "would be read as a header";
  // Only a line frame that looks like a header is refused; inside a block it is counted data.
  EXPECT_TRUE(EncodeBlockFrame({"B\xA6" "5\xA6" "C"}, &error)) << "inside a block it is data";
}

TEST(RequestFrames, FieldsAreJoinedAndConverted) {
  struct Case {
    std::vector<std::string> fields;
    std::string sep;
    std::string line;
  };
  // Fields are joined with the separator byte; a given sep is also turned into it inside a field,
  // and UTF-8 text is converted to Windows-1252, while bytes that are not valid UTF-8 pass through
  // as they are.
  const std::vector<Case> cases = {
      {{"SHOPPER", "READ", "123"}, "", "SHOPPER\xA6READ\xA6" "123"},
      {{"SHOPPER\xC2\xA6READ"}, "", "SHOPPER\xA6READ"},  // typed as UTF-8
      {{"FILE|GET|a|b"}, "|", "FILE\xA6GET\xA6" "a\xA6" "b"},
      {{"A::B", "C"}, "::", "A\xA6" "B\xA6" "C"},
      {{"FILE", "GET", ""}, "", "FILE\xA6GET\xA6"},
      {{"caf\xC3\xA9 \xE2\x82\xAC" "5"}, "", "caf\xE9 \x80" "5"},  // é and the euro sign
      {{"caf\xE9"}, "", "caf\xE9"},  // already Windows-1252: passes through
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(BuildRequestLine(c.fields, c.sep, &error), c.line) << c.fields[0];
  }
  std::string error;
  // A character outside Windows-1252 gives no line and an error text.
  EXPECT_FALSE(BuildRequestLine({"\xE4\xB8\xAD"}, "", &error)) << "no such character in 1252";
  EXPECT_FALSE(error.empty());
}

TEST(CodePage, EveryByteSurvivesTheRoundTrip) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Every byte value from 0 to 255 goes to UTF-8 and back unchanged.
  EXPECT_EQ(Utf8ToCp1252(core::AnsiToUtf8(all)), all);
}

TEST(SplitLines, BreaksAtCrLfLoneCrAndLoneLf) {
  EXPECT_EQ(SplitLines("A\r\nB\rC\nD"), (std::vector<std::string>{"A", "B", "C", "D"}));
  // A trailing CR LF makes no empty last line, while leading LFs each make an empty line.
  EXPECT_EQ(SplitLines("A\r\n"), (std::vector<std::string>{"A"}));
  EXPECT_EQ(SplitLines("\n\nA"), (std::vector<std::string>{"", "", "A"}));
  EXPECT_TRUE(SplitLines("").empty());
}

TEST(FileRequests, VerbAndWordAreComparedAsTheServerDoes) {
  EXPECT_TRUE(IsFileRequest("FILE\xA6GET\xA6STOCK.TXT", "GET"));
  // Case and spaces around the fields are ignored, as the server ignores them.
  EXPECT_TRUE(IsFileRequest(" file \xA6 get\xA6Stock.txt", "GET"));
  EXPECT_TRUE(IsFileRequest("FILE\xA6PUT\xA6X", "PUT"));
  EXPECT_FALSE(IsFileRequest("FILE\xA6PUT\xA6X", "GET"));
  // The first field must be FILE exactly, and a bare FILE with no verb is no file request.
  EXPECT_FALSE(IsFileRequest("FILES\xA6GET\xA6X", "GET"));
  EXPECT_FALSE(IsFileRequest("FILE", "GET"));
}

// The NOW reply that follows a fetched file; its 43 is the three lines' bytes, as in "block of
// three".
const std::string kNowReply =
    "B\xA6" "43\xA6" "C\r\nTIME\xA6" "09:05:03\r\nDATE\xA6" "07/03/2014\r\nSTAT\xA6OK\xA6" "0\r\n";

// For each file content, the marker's start must be found exactly at the file's size, even when
// the file itself holds header-like bytes, separators, NULs or CR LF.
TEST(FileEnd, FoundWhereTheMarkerReplyBegins) {
  const std::vector<std::string> files = {
      "", "x", "no newline at the end", "ends with CR LF\r\n",
      "B\xA6" "41\xA6" "C\r\n",                      // looks like a header
      std::string(1000, '\xA6') + "B\xA6" "1\xA6",  // separators and a half header
      std::string("\0\r\n\0", 4)};
  for (const std::string& f : files) {
    const std::string stream = f + kNowReply;
    EXPECT_EQ(FindTrailingNowReply(stream), f.size()) << f.size();
    // Until the marker's last byte has arrived there is no end.
    for (std::size_t cut = 0; cut < stream.size(); ++cut)
      EXPECT_FALSE(FindTrailingNowReply(std::string_view(stream).substr(0, cut)) ==
                   std::optional<std::size_t>(f.size()))
          << "cut " << cut;
  }
}

// Neither a different block, a status line nor a NOW-like block whose count is off by one counts
// as the marker.
TEST(FileEnd, OtherRepliesAreNoMarker) {
  EXPECT_FALSE(FindTrailingNowReply("B\xA6" "6\xA6" "C\r\nA\r\nB\r\n"));
  EXPECT_FALSE(FindTrailingNowReply("STAT\xA6OK\xA6" "1\r\n"));
  // Count one short of the payload.
  EXPECT_FALSE(FindTrailingNowReply(
      "B\xA6" "42\xA6" "C\r\nTIME\xA6" "09:05:03\r\nDATE\xA6" "07/03/2014\r\nSTAT\xA6OK\xA6" "0\r\n"));
}

}  // namespace
}  // namespace tallimo::tools
