// TStopWatch: times one request for the success status line "STAT¦OK¦" + milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace tallimo::net {

class TStopWatch {
 public:
  void Reset();  // Elapsed 0, not running
  void Start();  // begins a run
  void Stop();   // only while running: adds the run to Elapsed
  // Whole milliseconds of the finished runs plus the current one, as decimal text ("0", "1500").
  std::string ElapsedMs();

  // The counter every stopwatch reads, in nanoseconds: a monotonic clock, or for tests one they
  // move themselves (nullptr: the clock again).
  using TCounter = int64_t (*)();
  static void SetCounter(TCounter counter);

 private:
  static int64_t Counter();
  static constexpr int64_t kFrequency = 1000000000;  // counter ticks per second

  int64_t elapsed_ = 0;     // ticks of the finished runs since Reset
  int64_t startCount_ = 0;
  int64_t stopCount_ = 0;
  bool running_ = false;
};

}  // namespace tallimo::net
