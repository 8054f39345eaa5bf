// TStopWatch; see StopWatch.h.
#include "net/StopWatch.h"

#include <chrono>

namespace tallimo::net {

namespace {

int64_t ClockCounter() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TStopWatch::TCounter g_counter = &ClockCounter;

}  // namespace

void TStopWatch::SetCounter(TCounter counter) {
  g_counter = counter != nullptr ? counter : &ClockCounter;
}

int64_t TStopWatch::Counter() { return g_counter(); }

// Reset does not touch startCount_. A Stop after Reset does nothing because running_ is false.
void TStopWatch::Reset() {
  elapsed_ = 0;
  running_ = false;
}

void TStopWatch::Start() {
  // Starting while already running restarts the current run: the ticks since the earlier Start are
  // dropped, not added to elapsed_.
  running_ = true;
  startCount_ = Counter();
}

void TStopWatch::Stop() {
  if (!running_) return;
  stopCount_ = Counter();
  elapsed_ += stopCount_ - startCount_;
  running_ = false;
}

std::string TStopWatch::ElapsedMs() {
  stopCount_ = Counter();
  int64_t total = elapsed_;
  // A run in progress is counted up to now without stopping it, so the watch can be read
  // mid-request.
  if (running_) total += stopCount_ - startCount_;
  // total * 1000 / frequency without overflow for any realistic run
  return std::to_string(total / (kFrequency / 1000));
}

}  // namespace tallimo::net
