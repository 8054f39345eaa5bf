// The reply lines and the bytes of a reply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/Framing.h"
#include "net/Reply.h"

using namespace tallimo::net;

namespace {

const std::string S = "\xA6";  // the field separator

// Each case pairs a builder call with the exact text the terminals read. JoinFields puts the
// separator only between fields, so an empty field leaves two separators side by side, a trailing
// empty field leaves one at the end, and an empty list gives an empty line. Only ProgressBytes
// adds the CRLF itself.
TEST(ReplyLinesTest, EveryLineAsTheTerminalsReadIt) {
  struct TCase {
    std::string built;
    std::string expected;
  };
  const TCase cases[] = {
      {JoinFields({"TIME", "09:05:03"}), "TIME" + S + "09:05:03"},
      {JoinFields({"FILE", "FAIL", "X.TXT does not exist!"}),
       "FILE" + S + "FAIL" + S + "X.TXT does not exist!"},
      {JoinFields({"A", "", "B", ""}), "A" + S + S + "B" + S},
      {JoinFields({"ONE"}), "ONE"},
      {JoinFields({}), ""},
      {OkLine("15"), "STAT" + S + "OK" + S + "15"},
      {FailureLine("TDM.DBF_Read", "Invalid table name"),
       "STAT" + S + "TDM.DBF_Read - Invalid table name"},
      {FailureLine("TSDM.SHOPPER_Seq", ""), "STAT" + S + "TSDM.SHOPPER_Seq - "},
      {UnknownLine("FOO"), "STAT" + S + "Unknown Command - \"FOO\""},
      {UnknownLine(""), "STAT" + S + "Unknown Command - \"\""},
      {IncompleteLine("shopper"), "STAT" + S + "Incomplete command after : shopper"},
      {StatusLine("Tillvista version number not known"),
       "STAT" + S + "Tillvista version number not known"},
      {SectionEnd("DATA"), S + "DATA"},
      {SectionEnd("TEXT"), S + "TEXT"},
      {ProgressBytes("+\tCLUB.DBF - 50"), "PROGRESS" + S + "+\tCLUB.DBF - 50\r\n"},
  };
  for (const TCase& c : cases) EXPECT_EQ(c.built, c.expected);
  // The block tag is "B" followed by the separator: the prefix EncodeReply puts on the header line
  // of a multi-line reply.
  EXPECT_EQ(std::string(kBlockTag), "B" + S);
}

// Zero lines encode to no bytes, and one line goes out bare with its CRLF. Two or more lines get a
// header whose count is the byte length of the payload after it: for "A" and "B" that is 6, three
// bytes for each line with its CRLF.
TEST(ReplyEncodingTest, OneLineBlockOrNothing) {
  EXPECT_EQ(EncodeReply({}), "");
  EXPECT_EQ(EncodeReply({"L"}), "L\r\n");
  EXPECT_EQ(EncodeReply({""}), "\r\n");
  EXPECT_EQ(EncodeReply({"A", "B"}), "B" + S + "6" + S + "C\r\nA\r\nB\r\n");
  const std::string reply = EncodeReply({"TIME" + S + "09:05:03", "", "STAT" + S + "OK" + S + "0"});
  // The count is exactly the number of bytes after the header line.
  const size_t headerEnd = reply.find("\r\n") + 2;
  EXPECT_EQ(*BlockHeaderCount(reply.substr(0, headerEnd - 2)),
            static_cast<int32_t>(reply.size() - headerEnd));
  EXPECT_EQ(SplitPayload(reply.substr(headerEnd)),
            (TStrings{"TIME" + S + "09:05:03", "", "STAT" + S + "OK" + S + "0"}));
}

}  // namespace
