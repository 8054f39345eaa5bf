// The server's counters for monitoring, in one registry (Metrics()), written out in the
// Prometheus text format by Render() (served at GET /metrics, app/HttpEndpoint.h).
//
// Counting points (each marked "Metrics:" in its file):
//   requests        Dispatch (net/Dispatcher.cpp): one per frame run, by command family and
//                   outcome, with its time in the latency histogram;
//   connections     the accept path and Close (net/NetServer.cpp): accepted, open, refused by
//                   reason; bytes received and sent on the terminal ports;
//   maintenance     the reindex (db/Reindex.cpp) and the start-up repair after an unclean stop
//                   (db/UncleanStop.cpp): Reindexed(), IndexRepaired() once per thing mended.
// Every counter is an atomic: counting is safe from any thread and never takes a lock, except the
// first count of a command family, which adds its row.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tallimo::net {

enum class TOutcome : int {
  kOk,       // the reply's status line is "STAT¦OK¦..." (or the reply has no status line)
  kError,    // any other status line: the command failed (answered or escaped)
  kUnknown,  // "Unknown Command" or "Incomplete command": no such command
};
inline constexpr int kOutcomeCount = 3;

enum class TRefusal : int {
  kNotAllowed,  // the client's address is outside [Net] Allow
  kServerFull,  // every connection slot is in use
  kPerAddress,  // its address holds [Net] MaxPerAddress connections already
};
inline constexpr int kRefusalCount = 3;

// The request latency histogram's upper bounds, in seconds.
inline constexpr std::array<double, 12> kLatencyBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                          0.1,   0.25,   0.5,   1,    2.5,   10};

class TMetrics {
 public:
  // ---- counting points ----
  // family: a registered command word ("SHOPPER"); empty for words no handler knows ("other").
  void Request(std::string_view family, TOutcome outcome, int64_t micros);
  void Accepted() { accepted_.fetch_add(1, std::memory_order_relaxed); open_.fetch_add(1, std::memory_order_relaxed); }
  void Closed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  void Refused(TRefusal reason) { refused_[static_cast<size_t>(reason)].fetch_add(1, std::memory_order_relaxed); }
  void BytesIn(uint64_t n) { bytesIn_.fetch_add(n, std::memory_order_relaxed); }
  void BytesOut(uint64_t n) { bytesOut_.fetch_add(n, std::memory_order_relaxed); }
  void Reindexed() { reindexes_.fetch_add(1, std::memory_order_relaxed); }
  void IndexRepaired() { indexRepairs_.fetch_add(1, std::memory_order_relaxed); }

  // ---- reading ----
  uint64_t Requests(std::string_view family, TOutcome outcome) const;
  int64_t OpenConnections() const { return open_.load(std::memory_order_relaxed); }

  // Every counter of the registry in the Prometheus text format (version 0.0.4), each metric
  // with its HELP and TYPE lines; names start "tallimo_".
  std::string Render() const;

 private:
  struct TFamily {
    std::array<std::atomic<uint64_t>, kOutcomeCount> outcomes{};
  };
  TFamily& Family(std::string_view name);

  mutable std::mutex familiesGuard_;  // adding a row; the rows themselves are atomics
  std::map<std::string, std::unique_ptr<TFamily>, std::less<>> families_;
  std::array<std::atomic<uint64_t>, kLatencyBounds.size() + 1> latency_{};  // last: +Inf
  std::atomic<uint64_t> latencyMicros_{0};
  std::atomic<uint64_t> accepted_{0};
  std::atomic<int64_t> open_{0};
  std::array<std::atomic<uint64_t>, kRefusalCount> refused_{};
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> bytesOut_{0};
  std::atomic<uint64_t> reindexes_{0};
  std::atomic<uint64_t> indexRepairs_{0};
};

// The program's one registry.
TMetrics& Metrics();

// One metric in the Prometheus text format: its HELP and TYPE lines and one sample without
// labels (for the values the registry does not hold itself: the database's state, the last
// backup). type: "gauge" or "counter".
std::string PrometheusMetric(std::string_view name, std::string_view type, std::string_view help,
                             double value);

}  // namespace tallimo::net
