// The handlers' threads; see Workers.h.
#include "net/Workers.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/CrashReport.h"
#include "core/HandlerLock.h"
#include "net/EventThread.h"

namespace tallimo::net {

struct TWorkers::TState {
  int maxThreads = 1;
  mutable std::mutex mutex;
  std::condition_variable work;   // a job was queued, or the pool ends
  std::condition_variable ended;  // a job or a thread ended
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;
  int pending = 0;  // queued or running
  bool closing = false;
};

TWorkers::TWorkers(int maxThreads) : state_(std::make_shared<TState>()) {
  state_->maxThreads = maxThreads < 1 ? 1 : maxThreads;
}

TWorkers::~TWorkers() {
  WaitIdle();
  {
    std::lock_guard<std::mutex> hold(state_->mutex);
    state_->closing = true;
  }
  state_->work.notify_all();
}

void TWorkers::Submit(std::function<void()> job) {
  TState& s = *state_;
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(s.mutex);
    s.queue.push_back(std::move(job));
    ++s.pending;
    // Every queued job has a thread of its own to come: an idle one, or a new one.
    if (s.queue.size() > static_cast<size_t>(s.idle) && s.threads < s.maxThreads) {
      ++s.threads;
      start = true;
    }
  }
  if (!start) {
    s.work.notify_one();
    return;
  }
  {
    // The termination signals go to the event thread, never to a worker (nor to the threads
    // the database client starts from one).
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::thread(&TWorkers::Run, state_).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

int TWorkers::Pending() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->pending;
}

int TWorkers::Threads() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->threads;
}

void TWorkers::WaitIdle() {
  TState& s = *state_;
  for (;;) {
    RunPosted();
    std::unique_lock<std::mutex> hold(s.mutex);
    if (s.pending == 0) return;
    s.ended.wait_for(hold, std::chrono::milliseconds(10));
  }
}

void TWorkers::Run(std::shared_ptr<TState> state) {
  TState& s = *state;
  std::unique_lock<std::mutex> hold(s.mutex);
  for (;;) {
    if (s.queue.empty()) {
      if (s.closing) break;
      ++s.idle;
      const bool woken = s.work.wait_for(hold, std::chrono::milliseconds(kIdleEndMs),
                                         [&] { return !s.queue.empty() || s.closing; });
      --s.idle;
      if (!woken && s.idle >= kKeepIdle) break;  // enough others wait for work
      continue;
    }
    std::function<void()> job = std::move(s.queue.front());
    s.queue.pop_front();
    hold.unlock();
    core::EnterRequest();  // held back while the online backup needs a quiet moment
    {
      core::THandlerTurn turn;
      try {
        job();
      } catch (...) {
        core::ReportCurrentException("fMain.Worker");
      }
      job = nullptr;  // what it holds goes while the handler lock is held
    }
    core::LeaveRequest();
    hold.lock();
    --s.pending;
    s.ended.notify_all();
  }
  --s.threads;
  s.ended.notify_all();
}

}  // namespace tallimo::net
