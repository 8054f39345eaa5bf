// The event thread; see EventThread.h.
#include "net/EventThread.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/HandlerLock.h"

namespace tallimo::net {

namespace {

struct TPosted {
  std::mutex mutex;
  std::thread::id thread;  // the event thread; none: every thread is
  std::function<void()> wake;
  std::deque<std::function<void()>> queue;
};

TPosted& Posted() {
  static TPosted* posted = new TPosted;  // never destroyed: workers may post at exit
  return *posted;
}

}  // namespace

// The event thread's id and its wake callback are set together under one lock, so a poster never
// sees one without the other.
void SetEventThread(std::function<void()> wake) {
  TPosted& p = Posted();
  std::lock_guard<std::mutex> hold(p.mutex);
  p.thread = std::this_thread::get_id();
  p.wake = std::move(wake);
}

// The queue is swapped out under the lock and destroyed after the lock is released, so the dropped
// functions' destructors (such as the completion signal of a waiting RunOnEventThread) run without
// holding the mutex and still wake their waiters.
void ClearEventThread() {
  TPosted& p = Posted();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> hold(p.mutex);
    p.thread = std::thread::id();
    p.wake = nullptr;
    dropped.swap(p.queue);
  }
}

bool OnEventThread() {
  TPosted& p = Posted();
  std::lock_guard<std::mutex> hold(p.mutex);
  return p.thread == std::thread::id() || p.thread == std::this_thread::get_id();
}

void AssertEventThread() { assert(OnEventThread()); }

// The thread check and the push happen under one lock; the wake callback is copied there and
// called after the lock is released.
void PostToEventThread(std::function<void()> fn) {
  TPosted& p = Posted();
  std::function<void()> wake;
  bool queued = false;
  {
    std::lock_guard<std::mutex> hold(p.mutex);
    if (p.thread != std::thread::id() && p.thread != std::this_thread::get_id()) {
      p.queue.push_back(std::move(fn));
      wake = p.wake;
      queued = true;
    }
  }
  // No event thread is named, or the caller is it: fn runs inline and wake is not called.
  if (!queued) {  // this is the event thread
    fn();
    return;
  }
  if (wake) wake();
}

void RunOnEventThread(const std::function<void()>& fn) {
  if (OnEventThread()) {
    fn();
    return;
  }
  struct TDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<TDone>();
  // Signals when the posted function goes, run or dropped (the event thread ended meanwhile).
  std::shared_ptr<void> signal(nullptr, [done](void*) {
    {
      std::lock_guard<std::mutex> hold(done->mutex);
      done->done = true;
    }
    done->cv.notify_all();
  });
  PostToEventThread([fn, signal = std::move(signal)] { fn(); });
  core::TWithoutHandlerLock unlocked;
  std::unique_lock<std::mutex> hold(done->mutex);
  // The predicate covers a signal that arrived before the wait began.
  done->cv.wait(hold, [&] { return done->done; });
}

int RunPosted() {
  AssertEventThread();
  TPosted& p = Posted();
  int ran = 0;
  // Each function is popped under the lock and run outside it, so it may post more, and this same
  // call runs those before returning.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> hold(p.mutex);
      if (p.queue.empty()) return ran;
      fn = std::move(p.queue.front());
      p.queue.pop_front();
    }
    fn();
    ++ran;
  }
}

}  // namespace tallimo::net
