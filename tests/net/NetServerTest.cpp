// The Qt transport in process: ordered sending of progress lines, replies and files, and handlers
// that let pending events run (as long operations do) while their own or other connections act.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/Dispatcher.h"
#include "net/NetServer.h"
#include "net/Reply.h"
#include "net/ServerObserver.h"
#include "net/SocketList.h"

using namespace tallimo::net;

namespace {

const std::string S = "\xA6";

// A blocking client for a helper thread.
class TBlockingClient {
 public:
  explicit TBlockingClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv {10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TBlockingClient() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }
  void Send(const std::string& s) { ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // True when the peer closes the connection with nothing more to read (false after the time-out).
  bool ClosedByPeer() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // Reads until count bytes arrived or the peer stops sending.
  std::string Read(size_t count) {
    std::string out;
    char buf[4096];
    while (out.size() < count) {
      const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - out.size()), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "transport_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Activate(0, 0, error)) << error;
  }
  void TearDown() override {
    for (const char* w : {"PROG", "SLOW"}) UnregisterFamily(w);
    server_.Deactivate();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Runs the event loop until the client code on its own thread has finished.
  void RunClient(const std::function<void()>& client) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      client();
      done = true;
    });
    QElapsedTimer timer;
    timer.start();
    while (!done && timer.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    t.join();
    // Let the server handle the last closes.
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }

  TNetServer server_;
};

TEST_F(TransportTest, ProgressLinesComeBeforeTheReplyInOrder) {
  RegisterFamily("PROG", [](TRxTx& rx) {
    SendProgress(rx, "one");
    SendProgress(rx, "+two");
    AddReply(rx, "DONE");
    AddReply(rx, "X");
  });
  const std::string expected = "PROGRESS" + S + "one\r\nPROGRESS" + S + "+two\r\nB" + S + "9" + S +
                               "C\r\nDONE\r\nX\r\n";
  std::string got;
  RunClient([&] {
    TBlockingClient c(server_.Port());
    c.Send("PROG\r\nPROG\r\n");
    got = c.Read(2 * expected.size());
  });
  EXPECT_EQ(got, expected + expected);
}

// Lets pending events run until done() holds, as a long operation with progress does (with a
// bound, so that a fault shows as a failure rather than a hang).
void RunEventsUntil(const std::function<bool()>& done) {
  QElapsedTimer bound;
  bound.start();
  while (!done() && bound.elapsed() < 30000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
}

// Waits on a client thread for the server thread to get somewhere.
void WaitFor(const std::atomic<bool>& flag) {
  while (!flag) std::this_thread::yield();
}

TEST_F(TransportTest, HandlerRunningEventsServesOtherConnectionsAndSurvivesItsOwnClose) {
  int slowRuns = 0;
  std::atomic<bool> started{false}, clientsDone{false};
  RegisterFamily("SLOW", [&](TRxTx& rx) {
    ++slowRuns;
    started = true;
    // Runs until both clients have gone and the server has seen both closes, its own included.
    RunEventsUntil([&] { return clientsDone && server_.ConnectionCount() == 0; });
    AddReply(rx, "SLOW DONE");
  });
  RegisterFamily("PROG", [](TRxTx& rx) { AddReply(rx, "QUICK"); });
  std::string quick;
  RunClient([&] {
    TBlockingClient slow(server_.Port());
    slow.Send("SLOW\r\n");
    WaitFor(started);
    TBlockingClient other(server_.Port2());
    other.Send("PROG\r\n");
    quick = other.Read(7);  // answered while SLOW still runs
    other.Close();
    slow.Close();  // the slow request's client goes away before its reply
    clientsDone = true;
  });
  EXPECT_EQ(quick, "QUICK\r\n");
  EXPECT_EQ(slowRuns, 1);
  EXPECT_EQ(server_.ConnectionCount(), 0);
  EXPECT_EQ(SocketList.InUseCount(), 0);
  EXPECT_TRUE(server_.Clients().empty());
}

TEST_F(TransportTest, FramesArrivingWhileTheirConnectionIsBusyAreServedAfterwards) {
  std::atomic<bool> started{false}, sent{false};
  RegisterFamily("SLOW", [&](TRxTx& rx) {
    started = true;
    RunEventsUntil([&] { return sent.load(); });
    QCoreApplication::processEvents();  // the bytes sent meanwhile are there to be seen
    AddReply(rx, "SLOW DONE");
  });
  RegisterFamily("PROG", [](TRxTx& rx) { AddReply(rx, "QUICK"); });
  std::string got;
  RunClient([&] {
    TBlockingClient c(server_.Port());
    c.Send("SLOW\r\n");
    WaitFor(started);
    c.Send("PROG\r\n");  // arrives while SLOW is running
    sent = true;
    got = c.Read(11 + 7);
  });
  EXPECT_EQ(got, "SLOW DONE\r\nQUICK\r\n");
}

// Shows every request, and breaks at the request BREAK.
class TBreakingObserver : public TServerObserver {
 public:
  void ClientsChanged(const std::vector<std::string>&) override {}
  void ShowRequest(const std::vector<std::string>& lines) override {
    if (!lines.empty() && lines[0] == "BREAK") throw std::runtime_error("the observer broke");
  }
  void ShowReply(const std::vector<std::string>&) override {}
  void ShowProgress(const std::string&) override {}
};

// What a handler throws is answered by the dispatcher. What fails around the handlers (here the
// observer, shown every request) must not leave the notifier's slot: it is reported as a crash,
// the connection it served is closed, and the other connections are served on.
TEST_F(TransportTest, AFailureAroundTheHandlersClosesOnlyItsConnection) {
  TBreakingObserver observer;
  SetServerObserver(&observer);
  RegisterFamily("PROG", [](TRxTx& rx) { AddReply(rx, "QUICK"); });
  testing::internal::CaptureStderr();
  bool closed = false;
  std::string other, after;
  RunClient([&] {
    TBlockingClient second(server_.Port2());
    TBlockingClient broken(server_.Port());
    broken.Send("BREAK\r\n");
    closed = broken.ClosedByPeer();
    second.Send("PROG\r\n");
    other = second.Read(7);
    TBlockingClient later(server_.Port());
    later.Send("PROG\r\n");
    after = later.Read(7);
  });
  SetServerObserver(nullptr);
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);
  EXPECT_EQ(other, "QUICK\r\n");
  EXPECT_EQ(after, "QUICK\r\n");
  EXPECT_NE(errors.find("Tallimo failure in fMain.ServerSocketClientRead: the observer broke"),
            std::string::npos)
      << errors;
  EXPECT_EQ(server_.ConnectionCount(), 0);
  EXPECT_EQ(SocketList.InUseCount(), 0);
}

// The observer's view of the replies: how many lines each had.
class TCountingObserver : public TServerObserver {
 public:
  void ClientsChanged(const std::vector<std::string>&) override {}
  void ShowRequest(const std::vector<std::string>&) override {}
  void ShowReply(const std::vector<std::string>& lines) override { replies.push_back(lines.size()); }
  void ShowProgress(const std::string&) override {}
  std::vector<size_t> replies;
};

// A large reply of a worker goes out from its lines as they are, many per send: the bytes are
// exactly those of the encoded reply, also when the socket takes them a part of a line at a time
// (a client that reads late and in small pieces), the reply after it follows in order, and the
// observer sees every line.
TEST_F(TransportTest, ALargeWorkerReplyIsSentLineByLineAsTheEncodedBytes) {
  server_.SetWorkers();
  TCountingObserver observer;
  SetServerObserver(&observer);
  std::vector<std::string> lines;
  size_t total = 0;
  for (int i = 0; total < 3 * 1024 * 1024; ++i) {
    lines.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)) +
                    std::to_string(i) + (i % 5 == 0 ? S : std::string()));
    if (i % 1000 == 7) lines.push_back("");  // empty lines too
    total += lines.back().size() + 2;
  }
  RegisterFamily("SLOW", [&lines](TRxTx& rx) {
    for (const std::string& line : lines) AddReply(rx, line);
  }, TRunOn::kWorker);
  RegisterFamily("PROG", [](TRxTx& rx) { AddReply(rx, "QUICK"); }, TRunOn::kWorker);
  const std::string expected = EncodeReply(lines) + "QUICK\r\n";
  std::string got;
  RunClient([&] {
    TBlockingClient c(server_.Port());
    c.Send("SLOW\r\nPROG\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the socket fills up
    while (got.size() < expected.size()) {
      const std::string part = c.Read(std::min<size_t>(777, expected.size() - got.size()));
      if (part.empty()) break;
      got += part;
    }
  });
  SetServerObserver(nullptr);
  EXPECT_TRUE(got == expected) << "got " << got.size() << " bytes of " << expected.size();
  ASSERT_EQ(observer.replies.size(), 2u);
  EXPECT_EQ(observer.replies[0], lines.size());
  EXPECT_EQ(observer.replies[1], 1u);
}

}  // namespace
