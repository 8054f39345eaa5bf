// TCritical: the named-lock table. Its one instance TableLocks serialises command handlers by
// table name. A handler takes a ¦-separated list of names all-or-nothing and releases the same
// list on every path (use TTableLock). Names compare ignoring letter case.
//
// Handlers run on worker threads (net/Workers.h): a handler that finds a name held waits, with
// the handler lock given up (core/HandlerLock.h), until the holder releases it; handlers that take
// the same names therefore never run interleaved. The names a thread holds are kept with it, and
// a thread never asks again for a name it holds (it would wait for itself): checked with assert.
#pragma once

#include <condition_variable>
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

 private:
  struct THeld {
    std::string name;
    std::thread::id owner;
  };
  bool TakeLocked(const std::vector<std::string>& list);  // REQUIRES: guard_ held

  mutable std::mutex guard_;
  std::condition_variable released_;
  std::vector<THeld> held_;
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
