// TCritical: the named-lock table. Its one instance TableLocks serialises command handlers by
// table name. A handler takes a ¦-separated list of names all-or-nothing and releases the same
// list on every path (use TTableLock). Names compare ignoring letter case.
//
// Handlers run on worker threads (net/Workers.h): a handler that finds a name held waits, with
// the handler lock given up (core/HandlerLock.h), until the holder releases it; handlers that take
// the same names therefore never run interleaved. The names a thread holds are kept with it, and
// a thread never asks again for a name it holds (it would wait for itself): checked with assert.
//
// Waiters are served in the order they asked: Unlock hands the released names over to the first
// waiters whose whole lists are then free and wakes those only, so that twenty tills on one
// account cost one wake-up per request, not one per waiting till. A list whose names are all free
// is taken at once, even when a waiter that also needs some held name waits for one of them.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tallimo::net {

class TCritical {
 public:
  // Returns once every name of the list has been taken together.
  // REQUIRES: the calling thread holds none of the names.
  void Lock(const std::string& names);
  // Removes the first held occurrence of each name of the list; names not held are ignored.
  void Unlock(const std::string& names);
  // Takes the list when none of its names is held; never waits.
  bool TryLock(const std::string& names);
  // The names held now, in the order taken (for tests and diagnostics).
  std::vector<std::string> Held() const;
  // Threads waiting in Lock now (for tests and diagnostics).
  int Waiting() const;

 private:
  struct THeld {
    std::string name;
    std::thread::id owner;
  };
  // A thread waiting in Lock: its list, handed over to it by Unlock.
  struct TWaiter {
    std::vector<std::string> list;
    std::thread::id owner;
    bool granted = false;
    std::condition_variable cv;
  };
  // Takes the list for owner when none of its names is held. REQUIRES: guard_ held.
  bool TakeLocked(const std::vector<std::string>& list, std::thread::id owner);

  mutable std::mutex guard_;
  std::vector<THeld> held_;
  std::deque<TWaiter*> waiters_;  // in the order they asked
};

// The program's one named-lock table.
extern TCritical TableLocks;

// Holds a name list of TableLocks for one scope.
class TTableLock {
 public:
  explicit TTableLock(std::string names, TCritical& table = TableLocks)
      : table_(table), names_(std::move(names)) {
    table_.Lock(names_);
  }
  ~TTableLock() { table_.Unlock(names_); }
  TTableLock(const TTableLock&) = delete;
  TTableLock& operator=(const TTableLock&) = delete;

 private:
  TCritical& table_;
  std::string names_;
};

}  // namespace tallimo::net
