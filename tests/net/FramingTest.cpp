// Inbound framing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/Framing.h"

using namespace tallimo::net;

namespace {

const std::string S = "\xA6";  // the field separator

// Feeds the pieces one after another and records every frame the decoder cuts:
// "lines joined by /" for a frame, "BAD:" + header for an invalid block header.
std::vector<std::string> Decode(const std::vector<std::string>& pieces) {
  // One queue lasts across all pieces, so a frame split between pieces is cut only once its last
  // byte has arrived; a bad header is recorded and cutting goes on.
  TFifo queue;
  std::vector<std::string> events;
  TStrings lines;
  std::string bad;
  for (const std::string& piece : pieces) {
    queue.Write(piece.data(), static_cast<int32_t>(piece.size()));
    for (;;) {
      const TFrameCut cut = CutFrame(queue, lines, bad);
      if (cut == TFrameCut::kNeedMore) break;
      if (cut == TFrameCut::kBadHeader) {
        events.push_back("BAD:" + bad);
        continue;
      }
      std::string joined = "[";
      for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "/" : "") + lines[i];
      events.push_back(joined + "]");
    }
  }
  return events;
}

struct StreamCase {
  const char* name;
  std::string bytes;
  std::vector<std::string> frames;
};

// A block's count covers its payload bytes: "A", the separator, "B\r\n" and "CDEF\r\n" make 11.
// The payload is split at CR, LF or CRLF, and a NUL ends it. Counts of zero or below skip only the
// header, and a count that doesn't fit is a bad header.
std::vector<StreamCase> Cases() {
  return {
      {"line", "NOW\r\n", {"[NOW]"}},
      {"lf only loses last char", "NOW\n", {"[NO]"}},
      {"empty lines skipped", "\r\n\n\r\nNAME\r\n", {"[NAME]"}},
      {"blank line is a frame", "   \r\n", {"[   ]"}},
      {"two lines", "NOW\r\nNAME\r\n", {"[NOW]", "[NAME]"}},
      {"block", "B" + S + "11" + S + "C\r\nA" + S + "B\r\nCDEF\r\n", {"[A" + S + "B/CDEF]"}},
      {"block lone cr and lf", "B" + S + "7" + S + "C\r\nA\rB\nC\r\n", {"[A/B/C]"}},
      {"block nul ends payload", "B" + S + "6" + S + "C\r\nAB" + std::string(1, '\0') + "CD\n",
       {"[AB]"}},
      {"block empty payload line", "B" + S + "2" + S + "C\r\n\r\nNOW\r\n", {"[]", "[NOW]"}},
      {"block first byte nul", "B" + S + "3" + S + "C\r\n" + std::string(1, '\0') + "X\n",
       {"[]"}},
      {"zero block skipped", "B" + S + "0" + S + "C\r\nNOW\r\n", {"[NOW]"}},
      {"negative block skipped", "B" + S + "-4" + S + "C\r\nNOW\r\n", {"[NOW]"}},
      {"bad count", "B" + S + "x" + S + "C\r\nNOW\r\n", {"BAD:B" + S + "x" + S + "C", "[NOW]"}},
      {"no second separator", "B" + S + "12\r\nNOW\r\n", {"BAD:B" + S + "12", "[NOW]"}},
      {"overflowing count", "B" + S + "99999999999" + S + "C\r\nNOW\r\n",
       {"BAD:B" + S + "99999999999" + S + "C", "[NOW]"}},
      {"block then line", "B" + S + "5" + S + "C\r\nHELP\nNOW\r\n", {"[HELP]", "[NOW]"}},
  };
}

TEST(FramingTest, WholeStreams) {
  for (const StreamCase& c : Cases()) {
    EXPECT_EQ(Decode({c.bytes}), c.frames) << c.name;
  }
}

// Every two-piece split and a byte-by-byte feed must give the same frames as the whole stream, so
// the frames never depend on how the bytes arrive.
TEST(FramingTest, EverySplitPointGivesTheSameFrames) {
  for (const StreamCase& c : Cases()) {
    for (size_t k = 1; k < c.bytes.size(); ++k) {
      EXPECT_EQ(Decode({c.bytes.substr(0, k), c.bytes.substr(k)}), c.frames)
          << c.name << " split at " << k;
    }
    std::vector<std::string> bytes;
    for (char ch : c.bytes) bytes.emplace_back(1, ch);
    EXPECT_EQ(Decode(bytes), c.frames) << c.name << " byte by byte";
  }
}

// Joining every case into one stream must give their frames joined, so no case leaves behind bytes
// that change the next.
TEST(FramingTest, AllCasesInOneStream) {
  std::string all;
  std::vector<std::string> frames;
  for (const StreamCase& c : Cases()) {
    all += c.bytes;
    frames.insert(frames.end(), c.frames.begin(), c.frames.end());
  }
  EXPECT_EQ(Decode({all}), frames);
}

// Until all 11 payload bytes are queued, kNeedMore leaves even the header in the queue.
TEST(FramingTest, IncompleteBlockWaitsWithoutConsuming) {
  TFifo queue;
  const std::string header = "B" + S + "11" + S + "C\r\n";
  const std::string first = header + "A" + S + "B\r\n";
  queue.Write(first.data(), static_cast<int32_t>(first.size()));
  TStrings lines;
  std::string bad;
  EXPECT_EQ(CutFrame(queue, lines, bad), TFrameCut::kNeedMore);
  EXPECT_EQ(queue.Available(), static_cast<int32_t>(first.size()));
  queue.Write("CDEF\r\n", 6);
  EXPECT_EQ(CutFrame(queue, lines, bad), TFrameCut::kFrame);
  EXPECT_EQ(lines, (TStrings{"A" + S + "B", "CDEF"}));
  EXPECT_EQ(queue.Available(), 0);
}

// Spaces around the count are accepted and 2147483647 is the largest count, while one more, an
// empty count, trailing characters or a missing second separator all fail.
TEST(FramingTest, BlockHeaderCount) {
  EXPECT_EQ(BlockHeaderCount("B" + S + "12" + S + "C"), 12);
  EXPECT_EQ(BlockHeaderCount("B" + S + " 7 " + S), 7);
  EXPECT_EQ(BlockHeaderCount("B" + S + "2147483647" + S + "C"), 2147483647);
  EXPECT_FALSE(BlockHeaderCount("B" + S + "2147483648" + S + "C"));
  EXPECT_FALSE(BlockHeaderCount("B" + S + S + "C"));
  EXPECT_FALSE(BlockHeaderCount("B" + S + "1x" + S + "C"));
  EXPECT_FALSE(BlockHeaderCount("B" + S + "12"));
}

TEST(FramingTest, LinesAreCountedAsTheyAreSplit) {
  using namespace std::string_literals;
  // Counting must agree with splitting on lone CR, lone LF, CRLF, LF followed by CR, repeated ends
  // and NULs, including a NUL just after a CR.
  for (const std::string& payload :
       {""s, "a"s, "\r\n"s, "a\rb"s, "\n\r"s, "\r\r\n"s, "\n\n"s, "x\r\ny\n\rz"s, "ab\0cd\n"s,
        "\0"s, "a\r\0\n"s}) {
    EXPECT_EQ(CountPayloadLines(payload), SplitPayload(payload).size()) << payload;
  }
}

}  // namespace
