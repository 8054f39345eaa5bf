// The handler lock: one fair (first come, first served) lock that every command handler holds
// while it runs handler code. Handlers run on worker threads (net/Workers.h), but at most one of
// them runs handler code at any moment, so the data modules, the table engine, the program-wide
// state and the named locks keep their one-thread assumptions. A handler gives the lock up only
// around a wait: an SQL call, the sleep between attempts at a byte-range lock, a named lock or
// another waited-for lock, a message box answered on the event thread, and at the yield points of
// long listings. Those are the only places where handlers interleave.
//
// Rules (docs/ARCHITECTURE.md, "Threads"):
//   - no thread blocks while it holds the handler lock, except on a mutex that is never held
//     across a wait (TWithoutHandlerLock around every other wait);
//   - the handler lock is taken after the named locks a thread holds, never before them in a
//     wait: a thread waiting for a named lock, a query's connection or the maintenance lock has
//     given the handler lock up;
//   - AssertHandlerLockHeld() at the entries of the data modules and in every call of the table
//     engine's environment; active once handlers run on threads (SetHandlerThreads) and compiled
//     in the sanitized (Debug) build.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tallimo::core {

class THandlerLock {
 public:
  // Waits for its turn: callers are served in the order they asked.
  void Lock();
  // REQUIRES: held by the calling thread.
  void Unlock();
  // True when the calling thread holds it.
  bool HeldHere() const;
  // Threads waiting for it now.
  int Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // When the calling thread took it last (valid while it holds it).
  std::chrono::steady_clock::time_point TakenAt() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket of the next caller
  uint64_t serving_ = 0;  // the ticket that holds the lock, or the next one to take it
  std::atomic<int> waiting_{0};
};

// The program's one handler lock.
THandlerLock& HandlerLock();

// Holds the handler lock for a scope. Takes it unless the calling thread holds it already (then
// it does nothing), so that a step shared by start-up, window actions and handlers can hold it.
class THandlerTurn {
 public:
  THandlerTurn();
  ~THandlerTurn();
  THandlerTurn(const THandlerTurn&) = delete;
  THandlerTurn& operator=(const THandlerTurn&) = delete;

 private:
  bool taken_;
};

// Gives the handler lock up for a scope (a wait) when the calling thread holds it, and takes it
// again at the end of the scope, after the threads that asked meanwhile.
class TWithoutHandlerLock {
 public:
  TWithoutHandlerLock();
  ~TWithoutHandlerLock();
  TWithoutHandlerLock(const TWithoutHandlerLock&) = delete;
  TWithoutHandlerLock& operator=(const TWithoutHandlerLock&) = delete;

 private:
  bool released_;
};

// A yield point of a long piece of handler work: when another thread waits for the handler lock
// and the caller has held it for at least kHandlerSliceMs, the lock goes to the waiting threads
// and comes back after them. Cheap when nobody waits.
inline constexpr int kHandlerSliceMs = 2;
void HandlerYieldPoint();

// Locks mutex, giving the handler lock up while it has to wait for it (mutex may be held across
// waits by another thread, such as the maintenance lock during a reindex).
template <class TMutex>
void LockWithoutHandler(TMutex& mutex) {
  if (mutex.try_lock()) return;
  TWithoutHandlerLock unlocked;
  mutex.lock();
}

// Requests in progress on the handlers' threads, and the quiet moments the online backup needs
// (it freezes the database and copies the tables written together with it while no request is
// between its start and its end, app/Backup.h).
//
// A handler's thread calls EnterRequest before it takes the handler lock for a request and
// LeaveRequest after it has given it up. While a quiet moment is asked for, EnterRequest waits
// (without the handler lock) until it has been had, at most kQuietHoldMs: requests that are in
// progress end (all their waits are bounded), new ones are held back meanwhile.
inline constexpr int kQuietHoldMs = 10000;
void EnterRequest();
void LeaveRequest();

// Asks for a quiet moment for its life. REQUIRES: one at a time; on the thread that runs the
// quiet work (the event thread).
class TQuietRequests {
 public:
  TQuietRequests();
  ~TQuietRequests();
  TQuietRequests(const TQuietRequests&) = delete;
  TQuietRequests& operator=(const TQuietRequests&) = delete;
  // True once no request is in progress; from then on none starts until the object goes.
  bool Reached();
};

// Handlers run on threads of their own from now on: the assertions below start to check.
void SetHandlerThreads(bool on);
bool HandlerThreads();
// REQUIRES (checked with assert): handlers do not run on threads, or the calling thread holds
// the handler lock.
void AssertHandlerLockHeld();

}  // namespace tallimo::core
