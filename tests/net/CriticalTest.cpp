// The named-lock table and the stopwatch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/Critical.h"
#include "net/StopWatch.h"

using namespace tallimo::net;

namespace {

TEST(CriticalTest, ListIsTakenAllOrNothingIgnoringCase) {
  TCritical locks;
  locks.Lock("tracker");
  EXPECT_FALSE(locks.TryLock("TRACKER\xA6" "CLUB"));
  EXPECT_EQ(locks.Held(), std::vector<std::string>{"tracker"});  // CLUB not taken alone
  locks.Unlock("TRACKER");
  EXPECT_TRUE(locks.TryLock("TRACKER\xA6" "CLUB"));
  EXPECT_EQ(locks.Held(), (std::vector<std::string>{"TRACKER", "CLUB"}));
}

TEST(CriticalTest, LockWaitsUntilAnotherThreadUnlocks) {
  TCritical locks;
  std::atomic<bool> taken{false}, released{false};
  std::thread other([&] {  // holds the name; a thread never waits for a name it holds itself
    locks.Lock("TRACKER");
    taken = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the lock below waits meanwhile
    released = true;  // before the name is free
    locks.Unlock("tracker");
  });
  while (!taken) std::this_thread::yield();
  locks.Lock("TRACKER\xA6" "CLUB");
  EXPECT_TRUE(released);  // returned only once the other thread released it
  other.join();
  EXPECT_EQ(locks.Held(), (std::vector<std::string>{"TRACKER", "CLUB"}));
}

// Waiters get the names in the order they asked, each only once its whole list is free; a list
// whose names are all free is taken at once, past a waiter that needs a held name as well.
TEST(CriticalTest, WaitersAreServedInTurnOnceTheirWholeListIsFree) {
  TCritical locks;
  locks.Lock("A\xA6" "B");
  std::mutex orderGuard;
  std::vector<std::string> order;
  auto waiter = [&](const std::string& who, const std::string& names) {
    return std::thread([&, who, names] {
      locks.Lock(names);
      {
        std::lock_guard<std::mutex> hold(orderGuard);
        order.push_back(who);
      }
      locks.Unlock(names);
    });
  };
  auto waitFor = [&](int waiting) {
    while (locks.Waiting() != waiting) std::this_thread::yield();
  };
  std::thread first = waiter("first", "A");
  waitFor(1);
  std::thread both = waiter("both", "A\xA6" "C");
  waitFor(2);
  std::thread last = waiter("last", "a");
  waitFor(3);
  locks.Lock("C");  // free: taken at once although "both" waits for it too
  locks.Unlock("B");  // frees no waiter's list
  EXPECT_EQ(locks.Waiting(), 3);
  locks.Unlock("A");  // "first" takes A; "both" still lacks C, "last" waits behind "first"
  first.join();
  // "first" let A go: "both" lacks C still, so "last" has it.
  last.join();
  EXPECT_EQ(locks.Waiting(), 1);
  locks.Unlock("C");
  both.join();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "last", "both"}));
  EXPECT_TRUE(locks.Held().empty());
  EXPECT_EQ(locks.Waiting(), 0);
}

TEST(CriticalTest, RepeatedAndEmptyNames) {
  TCritical locks;
  locks.Lock("A\xA6" "A");  // one list naming A twice
  EXPECT_EQ(locks.Held().size(), 2u);
  locks.Unlock("B");  // not held: nothing changes
  EXPECT_EQ(locks.Held().size(), 2u);
  locks.Unlock("A\xA6" "A");
  EXPECT_TRUE(locks.Held().empty());
  locks.Lock("");  // the empty name
  EXPECT_FALSE(locks.TryLock("X\xA6\xA6" "Y"));  // names the empty name between the separators
  locks.Unlock("");
  EXPECT_TRUE(locks.TryLock("X\xA6\xA6" "Y"));
  EXPECT_EQ(locks.Held().size(), 3u);
}

TEST(CriticalTest, ScopedLockReleasesOnFailure) {
  TCritical locks;
  try {
    TTableLock hold("CLUB", locks);
    throw std::runtime_error("handler failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(locks.Held().empty());
}

int64_t g_ticks = 0;  // nanoseconds of the test's own counter
int64_t TestCounter() { return g_ticks; }
constexpr int64_t kMs = 1000000;

TEST(StopWatchTest, ElapsedMilliseconds) {
  TStopWatch::SetCounter(&TestCounter);
  TStopWatch w;
  w.Reset();
  EXPECT_EQ(w.ElapsedMs(), "0");
  w.Start();
  g_ticks += 1500 * kMs;
  w.Stop();
  EXPECT_EQ(w.ElapsedMs(), "1500");
  g_ticks += 30 * kMs;
  EXPECT_EQ(w.ElapsedMs(), "1500");  // stopped: no more time counted
  w.Stop();                          // a second stop changes nothing
  EXPECT_EQ(w.ElapsedMs(), "1500");
  w.Start();
  g_ticks += 20 * kMs + kMs - 1;  // whole milliseconds, truncated
  EXPECT_EQ(w.ElapsedMs(), "1520");  // runs add up while running
  w.Reset();
  EXPECT_EQ(w.ElapsedMs(), "0");
  TStopWatch::SetCounter(nullptr);
}

}  // namespace
