// The request context and its reply operations.
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/RxTx.h"
#include "support/FakeLink.h"

using namespace tallimo::net;
using namespace tallimo::test;

namespace {

const std::string S = "\xA6";

// CurrentLine strips spaces, tabs and CR from both ends of Lines[LineNo]. It throws out_of_range
// for a negative index as well as for one at or past the line count.
TEST(RxTxTest, CurrentLineIsTrimmedAndChecksTheIndex) {
  TRequestObjects objects;
  TRxTx rx = objects.Bind();
  // Lines is filled after Bind and is still seen through rx; the test relies on the context
  // reading the objects' lines.
  objects.Lines = {"  NOW\t\r", "X"};
  EXPECT_EQ(CurrentLine(rx), "NOW");
  rx.LineNo = 2;
  EXPECT_THROW(CurrentLine(rx), std::out_of_range);
  rx.LineNo = -1;
  EXPECT_THROW(CurrentLine(rx), std::out_of_range);
}

// NextLine steps LineNo forward from 0, past the empty and all-blank lines, to 3. Once no line is
// left it returns an empty string and stops at the line count, 4.
TEST(RxTxTest, NextLineSkipsBlankLines) {
  TRequestObjects objects;
  TRxTx rx = objects.Bind();
  objects.Lines = {"X", "", "   ", "Y"};
  EXPECT_EQ(NextLine(rx), "Y");
  EXPECT_EQ(rx.LineNo, 3);
  EXPECT_EQ(NextLine(rx), "");
  EXPECT_EQ(rx.LineNo, 4);
}

// Through SetCounter, the stopwatch reads this value, so each test decides exactly how much time
// passes.
int64_t g_ticks = 0;
int64_t TestCounter() { return g_ticks; }

// With a null client, each reply call drops its line and Reply stays empty. The timer still stops:
// only the 7000000 ticks before the replies count, and ElapsedMs shows "7".
TEST(RxTxTest, WithoutClientNothingIsCollectedButTheTimerStops) {
  TStopWatch::SetCounter(&TestCounter);
  TRequestObjects objects;
  TRxTx rx = objects.Bind(nullptr);
  objects.Timer.Reset();
  objects.Timer.Start();
  g_ticks += 7000000;
  AddReply(rx, "A");
  ReplyUnknown(rx, "FOO");
  ReplyFailure(rx, "TDM.DBF_Read", "gone");
  ReplyIncomplete(rx, "DBF");
  ReplyStatus(rx, "Reindex already running");
  ReplyOK(rx);
  EXPECT_TRUE(objects.Reply.empty());
  g_ticks += 5000000;  // after the stop: not counted
  EXPECT_EQ(objects.Timer.ElapsedMs(), "7");
  // Restores the default counter so later tests do not read g_ticks.
  TStopWatch::SetCounter(nullptr);
}

TEST(RxTxTest, ReplyLines) {
  TFakeLink link;
  TRequestObjects objects;
  TRxTx rx = objects.Bind(&link);
  objects.Timer.Reset();
  objects.Timer.Start();
  AddReply(rx, "");
  ReplyUnknown(rx, "FOO");
  ReplyFailure(rx, "TDM.DBF_Read", "gone");
  ReplyIncomplete(rx, "dbf");
  ReplyStatus(rx, "Reindex already running");
  ReplyOK(rx);
  ASSERT_EQ(objects.Reply.size(), 6u);
  EXPECT_EQ(objects.Reply[0], "");
  EXPECT_EQ(objects.Reply[1], "STAT" + S + "Unknown Command - \"FOO\"");
  EXPECT_EQ(objects.Reply[2], "STAT" + S + "TDM.DBF_Read - gone");
  EXPECT_EQ(objects.Reply[3], "STAT" + S + "Incomplete command after : dbf");
  EXPECT_EQ(objects.Reply[4], "STAT" + S + "Reindex already running");
  // The OK line carries a further field after "OK", so only its prefix is checked.
  EXPECT_EQ(objects.Reply[5].rfind("STAT" + S + "OK" + S, 0), 0u);
  EXPECT_TRUE(link.sent.empty());  // replies are sent by the dispatcher, not here
}

// Copies of a context add to the same Reply vector, but SendFile belongs to each copy, so setting
// it on the copy leaves rx unchanged.
TEST(RxTxTest, CopiesShareTheReply) {
  TFakeLink link;
  TRequestObjects objects;
  TRxTx rx = objects.Bind(&link);
  TRxTx copy = rx;
  AddReply(copy, "A");
  copy.SendFile = "x";
  EXPECT_EQ(objects.Reply, TStrings{"A"});
  EXPECT_TRUE(rx.SendFile.empty());
}

// SendProgress writes a framed PROGRESS line to the link at once and never adds it to Reply. The
// observer gets the text whether or not there is a link. The context bound to nullptr reaches only
// the observer.
TEST(RxTxTest, ProgressGoesOutAtOnceAndToTheObserver) {
  TFakeLink link;
  TRecordingObserver observer;
  SetServerObserver(&observer);
  TRequestObjects objects;
  TRxTx rx = objects.Bind(&link);
  SendProgress(rx, "Reindex General Data");
  TRxTx internal = objects.Bind(nullptr);
  SendProgress(internal, "+\tCLUB.DBF - 50");
  // Detaches the observer before it goes out of scope.
  SetServerObserver(nullptr);
  EXPECT_EQ(link.sent, "PROGRESS" + S + "Reindex General Data\r\n");
  EXPECT_EQ(observer.progress,
            (std::vector<std::string>{"Reindex General Data", "+\tCLUB.DBF - 50"}));
  EXPECT_TRUE(objects.Reply.empty());
}

}  // namespace
