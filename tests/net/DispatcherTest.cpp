// The dispatcher: family selection, reply sending, files, failures and queued frames.
#include <gtest/gtest.h>

#include <stdexcept>

#include "net/Dispatcher.h"
#include "support/FakeLink.h"

using namespace tallimo::net;
using namespace tallimo::test;

namespace {

const std::string S = "\xA6";

// With a counter that never moves, every elapsed time is 0, so the STAT lines in the expected
// replies are fixed.
int64_t StillCounter() { return 42; }  // no time passes: every request takes 0 ms

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TStopWatch::SetCounter(&StillCounter);
    // Replies with field 2, then the line as it arrived, then the OK status line that carries the
    // elapsed milliseconds.
    RegisterFamily("ECHO", [](TRxTx& rx) {
      AddReply(rx, rx.Parser->Field(2));
      AddReply(rx, CurrentLine(rx));
      ReplyOK(rx);
    });
    RegisterFamily("ONE", [](TRxTx& rx) { AddReply(rx, "ONLY"); });
    RegisterFamily("NONE", [](TRxTx&) {});
    // The path carries spaces on both sides, and the expected output shows them trimmed before the
    // file is sent.
    RegisterFamily("SEND", [](TRxTx& rx) {
      AddReply(rx, "HEAD");
      rx.SendFile = "  /data/x.txt ";
    });
    // Adds a reply and a file before throwing; the test below shows neither is sent, only the
    // error status line.
    RegisterFamily("BOOM", [](TRxTx& rx) {
      AddReply(rx, "partial");
      rx.SendFile = "/data/never.txt";
      throw std::runtime_error("it broke");
    });
    // Slot 4242 comes from the shared socket list, which is why TearDown deallocates it and
    // unregisters every family for the next test.
    slot_ = &SocketList.Allocate(4242);
    slot_->Rx.Socket = &link_;
  }
  void TearDown() override {
    TStopWatch::SetCounter(nullptr);
    for (const char* w : {"ECHO", "ONE", "NONE", "SEND", "BOOM"}) UnregisterFamily(w);
    SocketList.Deallocate(4242);
  }
  // Clears what was sent, queues the bytes on the slot, dispatches every queued frame and returns
  // what the handlers sent.
  std::string Run(const std::string& bytes) {
    link_.sent.clear();
    slot_->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    DispatchQueued(*slot_);
    return link_.sent;
  }

  TFakeLink link_;
  TSocketFifo* slot_ = nullptr;
};

// A reply of more than one line goes out as a block whose count covers all of its lines: "ABC\r\n"
// is 5 bytes, the echoed line with its separator is 10, and the status line is 11, which makes 26.
TEST_F(DispatcherTest, FirstFieldIsUpperCasedButCurrentLineKeepsLetters) {
  EXPECT_EQ(Run("echo" + S + "abc\r\n"),
            "B" + S + "26" + S + "C\r\nABC\r\necho" + S + "abc\r\nSTAT" + S + "OK" + S + "0\r\n");
}

// The unknown name is the first field as quoted, and a line of spaces gives the empty name.
TEST_F(DispatcherTest, UnknownAndEmptyCommands) {
  EXPECT_EQ(Run("FOO" + S + "BAR\r\n"), "STAT" + S + "Unknown Command - \"FOO\"\r\n");
  EXPECT_EQ(Run("   \r\n"), "STAT" + S + "Unknown Command - \"\"\r\n");
  // A block whose payload yields no line at all.
  EXPECT_EQ(Run("B" + S + "1" + S + "C\r\n" + std::string(1, '\0')),
            "STAT" + S + "Unknown Command - \"\"\r\n");
}

// A single reply line is sent bare with no block header, no lines send nothing, and a file's
// content follows the text.
TEST_F(DispatcherTest, OneLineNoLineAndFiles) {
  EXPECT_EQ(Run("ONE\r\n"), "ONLY\r\n");
  EXPECT_EQ(Run("NONE\r\n"), "");
  EXPECT_EQ(Run("SEND\r\n"), "HEAD\r\n<file:/data/x.txt>");
}

// The exception message is prefixed and sent in place of everything the handler had added, and the
// next frame in the same write still runs.
TEST_F(DispatcherTest, EscapedFailureIsAnsweredAndLaterFramesStillRun) {
  EXPECT_EQ(Run("BOOM\r\nONE\r\n"),
            "STAT" + S + "fMain.Dispatch - it broke\r\nONLY\r\n");
  EXPECT_TRUE(link_.files.empty());
}

// The invalid header is echoed back whole, and decoding resumes with the frame after it.
TEST_F(DispatcherTest, InvalidBlockHeaderIsAnsweredAndDecodingGoesOn) {
  EXPECT_EQ(Run("B" + S + "zz" + S + "C\r\nONE\r\n"),
            "STAT" + S + "fMain.ServerSocketClientRead - Invalid block header : B" + S + "zz" + S +
                "C\r\nONLY\r\n");
}

// 99999999 exceeds the 16777216-byte limit, so the first ONE runs, the error is sent once, the
// link is set to close and the queued bytes are dropped, and nothing written afterwards is
// dispatched.
TEST_F(DispatcherTest, ReceiveLimitIsAnsweredOnceThenNothingMoreRuns) {
  EXPECT_EQ(Run("ONE\r\nB" + S + "99999999" + S + "C\r\nONE\r\n"),
            "ONLY\r\nSTAT" + S + "fMain.ServerSocketClientRead - Block larger than 16777216 bytes\r\n");
  EXPECT_TRUE(link_.closing);
  EXPECT_LE(slot_->HeldBytes(), 64u);  // what was queued is given back
  EXPECT_EQ(Run("ONE\r\n"), "");  // the connection is closing: nothing more runs
}

TEST_F(DispatcherTest, AtMostTheGivenNumberOfFramesRunPerCall) {
  const std::string three = "ONE\r\nONE\r\nONE\r\n";
  slot_->Write(three.data(), static_cast<int32_t>(three.size()));
  link_.sent.clear();
  // With a limit of 2, kMore reports that frames are still queued, and the next call drains the
  // last one and reports kIdle.
  EXPECT_EQ(DispatchQueued(*slot_, 2), TQueueState::kMore);
  EXPECT_EQ(link_.sent, "ONLY\r\nONLY\r\n");
  EXPECT_EQ(DispatchQueued(*slot_, 2), TQueueState::kIdle);
  EXPECT_EQ(link_.sent, "ONLY\r\nONLY\r\nONLY\r\n");
}

// Each request's lines reach the observer, but NONE sent no lines, so it shows no reply.
TEST_F(DispatcherTest, ObserverSeesRequestAndReply) {
  TRecordingObserver observer;
  SetServerObserver(&observer);
  Run("ONE\r\nNONE\r\n");
  SetServerObserver(nullptr);
  ASSERT_EQ(observer.requests.size(), 2u);
  EXPECT_EQ(observer.requests[0], TStrings{"ONE"});
  ASSERT_EQ(observer.replies.size(), 1u);  // NONE sent nothing
  EXPECT_EQ(observer.replies[0], TStrings{"ONLY"});
}

TEST_F(DispatcherTest, RequestWithoutClientSendsNothing) {
  TRequestObjects objects;
  objects.Lines = {"ONE"};
  // Without a client, the reply lines stay empty.
  Dispatch(objects.Bind(nullptr));
  EXPECT_TRUE(objects.Reply.empty());
}

}  // namespace
