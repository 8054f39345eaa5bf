// TCritical: the named-lock table. Its one instance TableLocks serialises command handlers by
// table name. A handler takes a ¦-separated list of names all-or-nothing and releases the same
// list on every path (use TTableLock). Names compare ignoring letter case.
//
// Lock waits by yielding, not by running events: on the one event thread a name held by the
// caller itself is never released, so a handler must not ask again for a name it holds and must
// not run pending events while it holds names.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tallimo::net {

class TCritical {
 public:
  // Returns once every name of the list has been taken together.
  void Lock(const std::string& names);
  // Removes the first held occurrence of each name of the list; names not held are ignored.
  void Unlock(const std::string& names);
  // Takes the list when none of its names is held; never waits.
  bool TryLock(const std::string& names);
  // The names held now, in the order taken (for tests and diagnostics).
  std::vector<std::string> Held() const;

 private:
  mutable std::mutex guard_;
  std::vector<std::string> held_;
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
