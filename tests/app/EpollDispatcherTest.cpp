// The main thread's event dispatcher without windows, installed as the server installs it (before
// the application object): timers, posted events from other threads, socket notifiers, a nested
// loop that takes what an outer turn had found ready, and the transport's events in its set.
#include <gtest/gtest.h>

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <functional>
#include <thread>

#include "app/EpollDispatcher.h"

using tallimo::app::TEpollDispatcher;
using tallimo::net::TEpollLoop;

namespace {

class EpollDispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "epoll_dispatcher_test";
    static char* argv[] = {name, nullptr};
    auto* dispatcher = new TEpollDispatcher;
    ASSERT_TRUE(dispatcher->Valid());
    QCoreApplication::setEventDispatcher(dispatcher);
    static QCoreApplication app(argc, argv);
  }
  // Runs the loop until done() holds (bounded, so that a fault shows as a failure).
  static void RunUntil(const std::function<bool()>& done) {
    QElapsedTimer bound;
    bound.start();
    while (!done() && bound.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
};

// A pair of connected sockets, closed at the end.
struct TPair {
  TPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd); }
  ~TPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  void Poke() const {
    const char byte = 'x';
    EXPECT_EQ(::write(fd[1], &byte, 1), 1);
  }
  // Takes one byte; false when there was none (a notifier told of bytes that were not there).
  bool Take() const {
    char byte;
    return ::read(fd[0], &byte, 1) == 1;
  }
  int fd[2] = {-1, -1};
};

TEST_F(EpollDispatcherTest, IsTheMainThreadsDispatcherAndALoopForTheTransport) {
  EXPECT_NE(dynamic_cast<TEpollLoop*>(QAbstractEventDispatcher::instance()), nullptr);
}

TEST_F(EpollDispatcherTest, TimersPostedEventsAndAnExitingLoopRun) {
  int ticks = 0;
  QTimer repeating;
  QObject::connect(&repeating, &QTimer::timeout, [&] { ++ticks; });
  repeating.start(5);
  bool zero = false, later = false, posted = false;
  QTimer::singleShot(0, [&] { zero = true; });
  QTimer::singleShot(30, [&] { later = true; });
  // An event posted from another thread wakes the waiting loop.
  std::thread poster([&] {
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { posted = true; }, Qt::QueuedConnection);
  });
  RunUntil([&] { return ticks >= 3 && zero && later && posted; });
  poster.join();
  repeating.stop();
  EXPECT_GE(ticks, 3);
  EXPECT_TRUE(zero);
  EXPECT_TRUE(later);
  EXPECT_TRUE(posted);
  // A stopped timer fires no more.
  const int stopped = ticks;
  bool waited = false;
  QTimer::singleShot(40, [&] { waited = true; });
  RunUntil([&] { return waited; });
  EXPECT_EQ(ticks, stopped);
  // A nested loop that exits (as a modal wait does) returns to the outer one.
  QEventLoop inner;
  QTimer::singleShot(10, &inner, [&] { inner.exit(7); });
  EXPECT_EQ(inner.exec(), 7);
}

TEST_F(EpollDispatcherTest, NotifiersAreToldOfWhatIsStillThereAfterANestedLoop) {
  TPair first, second;
  int firstTold = 0, secondTold = 0, empty = 0;
  QSocketNotifier a(first.fd[0], QSocketNotifier::Read);
  QSocketNotifier b(second.fd[0], QSocketNotifier::Read);
  QObject::connect(&a, &QSocketNotifier::activated, [&] {
    ++firstTold;
    if (!first.Take()) ++empty;
    // A long operation lets events run: here the second's byte is taken.
    QCoreApplication::processEvents();
  });
  QObject::connect(&b, &QSocketNotifier::activated, [&] {
    ++secondTold;
    if (!second.Take()) ++empty;
  });
  first.Poke();
  second.Poke();
  RunUntil([&] { return firstTold >= 1 && secondTold >= 1; });
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(firstTold, 1);
  EXPECT_EQ(secondTold, 1);
  EXPECT_EQ(empty, 0);
  // A disabled notifier is not told; enabled again, it is.
  b.setEnabled(false);
  second.Poke();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(secondTold, 1);
  b.setEnabled(true);
  RunUntil([&] { return secondTold == 2; });
  EXPECT_EQ(secondTold, 2);
  EXPECT_EQ(empty, 0);
}

TEST_F(EpollDispatcherTest, TheTransportsDescriptorsInTheSetGoToItsHandler) {
  auto* loop = dynamic_cast<TEpollLoop*>(QAbstractEventDispatcher::instance());
  ASSERT_NE(loop, nullptr);
  TPair pair;
  int told = 0;
  uint64_t tag = 0;
  loop->SetForeignHandler([&](const epoll_event* events, int count) {
    for (int i = 0; i < count; ++i) {
      tag = events[i].data.u64;
      ++told;
      pair.Take();
    }
  });
  epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.u64 = 42;
  ASSERT_EQ(::epoll_ctl(loop->EpollFd(), EPOLL_CTL_ADD, pair.fd[0], &ev), 0);
  pair.Poke();
  RunUntil([&] { return told > 0; });
  EXPECT_EQ(told, 1);
  EXPECT_EQ(tag, 42u);
  ::epoll_ctl(loop->EpollFd(), EPOLL_CTL_DEL, pair.fd[0], nullptr);
  loop->SetForeignHandler(nullptr);
}

}  // namespace
