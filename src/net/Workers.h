// The threads that run command handlers away from the event thread. Each job runs holding the
// handler lock (core/HandlerLock.h), so at most one job runs handler code at a time; a job gives
// the lock up only while it waits. A job that waits (for the database, a byte-range lock, a named
// lock, another listing) therefore holds one thread and nothing else: the other jobs go on.
//
// Threads are made when a job finds no idle one (at most maxThreads; one frame of a connection
// runs at a time, so the slots bound the jobs) and end after a while without work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tallimo::net {

class TWorkers {
 public:
  // Threads kept without work; the others end after kIdleEndMs without work.
  static constexpr int kKeepIdle = 4;
  static constexpr int kIdleEndMs = 5000;

  explicit TWorkers(int maxThreads);
  // Waits for every job to end (see WaitIdle).
  ~TWorkers();
  TWorkers(const TWorkers&) = delete;
  TWorkers& operator=(const TWorkers&) = delete;

  // Runs job on a worker thread, holding the handler lock. The job must not throw.
  void Submit(std::function<void()> job);
  // Jobs submitted and not yet ended.
  int Pending() const;
  // Threads alive now.
  int Threads() const;
  // Returns once no job runs or waits, running what the jobs post to the event thread meanwhile
  // (they may wait for it). REQUIRES: called on the event thread; nothing submits meanwhile.
  void WaitIdle();

 private:
  struct TState;
  static void Run(std::shared_ptr<TState> state);
  std::shared_ptr<TState> state_;  // shared with the threads, which end after the pool
};

}  // namespace tallimo::net
