// The handler lock; see HandlerLock.h.
#include "core/HandlerLock.h"

#include <cassert>

namespace tallimo::core {

namespace {

// Ownership is kept per thread: the lock itself records only whose ticket is served, not which
// thread.
thread_local bool g_heldHere = false;
thread_local std::chrono::steady_clock::time_point g_takenAt;
std::atomic<bool> g_handlerThreads{false};

}  // namespace

void THandlerLock::Lock() {
  assert(!g_heldHere);  // not recursive: a thread that holds it would wait for itself
  std::unique_lock<std::mutex> hold(mutex_);
  // Tickets are served in order: with tickets 0, 1 and 2 handed out and 0 served, the holder of 1
  // goes on only after one Unlock has raised serving_ to 1.
  const uint64_t ticket = next_++;
  if (ticket != serving_) {
    // Counted so that HandlerYieldPoint can tell whether anyone waits.
    waiting_.fetch_add(1, std::memory_order_relaxed);
    turn_.wait(hold, [&] { return serving_ == ticket; });
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  g_heldHere = true;
  g_takenAt = std::chrono::steady_clock::now();
}

void THandlerLock::Unlock() {
  assert(g_heldHere);
  g_heldHere = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ++serving_;
  }
  // Every waiter is woken because each checks its own ticket; only the one whose ticket is now
  // served goes on.
  turn_.notify_all();
}

bool THandlerLock::HeldHere() const { return g_heldHere; }

std::chrono::steady_clock::time_point THandlerLock::TakenAt() const { return g_takenAt; }

THandlerLock& HandlerLock() {
  static THandlerLock lock;
  return lock;
}

// Nested turns on one thread do nothing, so the outermost one alone gives the lock up.
THandlerTurn::THandlerTurn() : taken_(!HandlerLock().HeldHere()) {
  if (taken_) HandlerLock().Lock();
}

THandlerTurn::~THandlerTurn() {
  if (taken_) HandlerLock().Unlock();
}

TWithoutHandlerLock::TWithoutHandlerLock() : released_(HandlerLock().HeldHere()) {
  if (released_) HandlerLock().Unlock();
}

TWithoutHandlerLock::~TWithoutHandlerLock() {
  // Takes a new ticket, so it comes back after the threads that asked while it was away.
  if (released_) HandlerLock().Lock();
}

void HandlerYieldPoint() {
  THandlerLock& lock = HandlerLock();
  if (lock.Waiting() == 0 || !lock.HeldHere()) return;
  if (std::chrono::steady_clock::now() - lock.TakenAt() < std::chrono::milliseconds(kHandlerSliceMs)) {
    return;
  }
  lock.Unlock();
  // The new ticket goes after every waiting thread, so they each run before the caller goes on.
  lock.Lock();
}

namespace {

struct TRequestGate {
  std::mutex mutex;
  std::condition_variable changed;
  int inProgress = 0;
  bool quietAsked = false;
  bool quiet = false;  // reached: nothing starts
};

TRequestGate& Gate() {
  static TRequestGate gate;
  return gate;
}

}  // namespace

void EnterRequest() {
  // A thread that held the handler lock here would keep every handler out while it waited at the
  // gate.
  assert(!g_heldHere);
  TRequestGate& g = Gate();
  std::unique_lock<std::mutex> hold(g.mutex);
  // Held back while the quiet moment is asked for (bounded) and while it is had (a short step).
  g.changed.wait_for(hold, std::chrono::milliseconds(kQuietHoldMs), [&] { return !g.quietAsked; });
  // Not bounded: once the quiet moment is reached, new requests wait until TQuietRequests ends.
  g.changed.wait(hold, [&] { return !g.quiet; });
  ++g.inProgress;
}

void LeaveRequest() {
  TRequestGate& g = Gate();
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    --g.inProgress;
  }
  g.changed.notify_all();
}

TQuietRequests::TQuietRequests() {
  TRequestGate& g = Gate();
  std::lock_guard<std::mutex> hold(g.mutex);
  assert(!g.quietAsked && !g.quiet);
  g.quietAsked = true;
}

TQuietRequests::~TQuietRequests() {
  TRequestGate& g = Gate();
  {
    std::lock_guard<std::mutex> hold(g.mutex);
    g.quietAsked = false;
    g.quiet = false;
  }
  g.changed.notify_all();
}

bool TQuietRequests::Reached() {
  TRequestGate& g = Gate();
  std::lock_guard<std::mutex> hold(g.mutex);
  // Once set, quiet stays true until the destructor, even if Reached is not called again.
  if (g.inProgress == 0) g.quiet = true;
  return g.quiet;
}

void SetHandlerThreads(bool on) { g_handlerThreads.store(on); }

bool HandlerThreads() { return g_handlerThreads.load(std::memory_order_relaxed); }

void AssertHandlerLockHeld() { assert(!HandlerThreads() || g_heldHere); }

}  // namespace tallimo::core
