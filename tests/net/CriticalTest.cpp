// The named-lock table and the stopwatch.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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
  locks.Lock("TRACKER");
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    locks.Unlock("tracker");
  });
  locks.Lock("TRACKER\xA6" "CLUB");  // returns only after the other thread released it
  other.join();
  EXPECT_EQ(locks.Held(), (std::vector<std::string>{"TRACKER", "CLUB"}));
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

TEST(StopWatchTest, ElapsedMilliseconds) {
  TStopWatch w;
  w.Reset();
  EXPECT_EQ(w.ElapsedMs(), "0");
  w.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  w.Stop();
  const long first = std::stol(w.ElapsedMs());
  EXPECT_GE(first, 120);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(std::stol(w.ElapsedMs()), first);  // stopped: no more time counted
  w.Stop();                                     // a second stop changes nothing
  EXPECT_EQ(std::stol(w.ElapsedMs()), first);
  w.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(std::stol(w.ElapsedMs()), first + 20);  // runs add up while running
}

}  // namespace
