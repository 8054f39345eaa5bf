// The server's counters; see Metrics.h.
#include "net/Metrics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tallimo::net {

namespace {

constexpr const char* kOutcomeNames[kOutcomeCount] = {"ok", "error", "unknown"};
constexpr const char* kRefusalNames[kRefusalCount] = {"not_allowed", "server_full",
                                                      "too_many_from_address"};
constexpr std::string_view kOtherFamily = "other";

// The shortest text that reads back as the same value ("0.0025", not "0.0025000000000000001").
std::string Number(double value) {
  char text[32];
  // Seventeen significant digits always reproduce a double, so the loop ends with text that reads
  // back exactly; 0.0025 already round-trips at 15 digits as "0.0025".
  for (int digits = 15; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, value);
    if (std::strtod(text, nullptr) == value) break;
  }
  return text;
}

// Writes the HELP and TYPE lines that come before a metric's samples.
void Header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void Sample(std::string& out, std::string_view name, const std::string& labels, uint64_t value) {
  out += name;
  // The labels are wrapped in braces only when there are any.
  if (!labels.empty()) out += "{" + labels + "}";
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// A label value of a command word: only letters, digits and "_" pass (registered words are such).
std::string LabelValue(std::string_view word) {
  std::string value;
  for (const char c : word) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // "DBF-X" gives "DBF_X", so a label value never holds a quote, backslash or line break.
    value += plain ? c : '_';
  }
  return value;
}

}  // namespace

TMetrics::TFamily& TMetrics::Family(std::string_view name) {
  // An empty family name is counted under "other".
  const std::string_view key = name.empty() ? kOtherFamily : name;
  std::lock_guard<std::mutex> hold(familiesGuard_);
  auto it = families_.find(key);
  if (it == families_.end()) {
    // A new family's row is added under the lock. The returned reference stays valid after the
    // lock is released, since map entries do not move, so callers update its atomics without
    // locking.
    it = families_.emplace(std::string(key), std::make_unique<TFamily>()).first;
  }
  return *it->second;
}

void TMetrics::Request(std::string_view family, TOutcome outcome, int64_t micros) {
  Family(family).outcomes[static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  const double seconds = static_cast<double>(micros) / 1e6;
  size_t bucket = 0;
  while (bucket < kLatencyBounds.size() && seconds > kLatencyBounds[bucket]) ++bucket;
  latency_[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative time adds nothing to the sum.
  latencyMicros_.fetch_add(static_cast<uint64_t>(micros < 0 ? 0 : micros), std::memory_order_relaxed);
}

uint64_t TMetrics::Requests(std::string_view family, TOutcome outcome) const {
  // Reading never adds a row; an unseen family reads 0.
  const std::string_view key = family.empty() ? kOtherFamily : family;
  std::lock_guard<std::mutex> hold(familiesGuard_);
  auto it = families_.find(key);
  if (it == families_.end()) return 0;
  return it->second->outcomes[static_cast<size_t>(outcome)].load(std::memory_order_relaxed);
}

std::string TMetrics::Render() const {
  std::string out;
  Header(out, "tallimo_requests_total", "counter",
         "Requests run, by command family (first word) and outcome of the reply.");
  {
    std::lock_guard<std::mutex> hold(familiesGuard_);
    // Families come out in name order, three samples each, one per outcome.
    for (const auto& [name, family] : families_) {
      for (int i = 0; i < kOutcomeCount; ++i) {
        Sample(out, "tallimo_requests_total",
               "family=\"" + LabelValue(name) + "\",outcome=\"" + kOutcomeNames[i] + "\"",
               family->outcomes[static_cast<size_t>(i)].load(std::memory_order_relaxed));
      }
    }
  }

  Header(out, "tallimo_request_duration_seconds", "histogram",
         "Time from the dispatch of a request to its reply.");
  uint64_t cumulative = 0;
  // Buckets are written cumulatively: each one counts every request at or below its bound, and the
  // last, +Inf, counts all of them.
  for (size_t i = 0; i <= kLatencyBounds.size(); ++i) {
    cumulative += latency_[i].load(std::memory_order_relaxed);
    const std::string bound = i < kLatencyBounds.size() ? Number(kLatencyBounds[i]) : "+Inf";
    Sample(out, "tallimo_request_duration_seconds_bucket", "le=\"" + bound + "\"", cumulative);
  }
  out += "tallimo_request_duration_seconds_sum " +
         Number(static_cast<double>(latencyMicros_.load(std::memory_order_relaxed)) / 1e6) + "\n";
  // The count is the +Inf bucket's running total, so the count and the buckets agree within one
  // render.
  Sample(out, "tallimo_request_duration_seconds_count", "", cumulative);

  Header(out, "tallimo_connections_open", "gauge", "Terminal connections open now.");
  Sample(out, "tallimo_connections_open", "",
         static_cast<uint64_t>(std::max<int64_t>(0, open_.load(std::memory_order_relaxed))));
  Header(out, "tallimo_connections_accepted_total", "counter", "Terminal connections accepted.");
  Sample(out, "tallimo_connections_accepted_total", "", accepted_.load(std::memory_order_relaxed));
  Header(out, "tallimo_connections_refused_total", "counter",
         "Terminal connections refused at accept, by reason.");
  for (int i = 0; i < kRefusalCount; ++i) {
    Sample(out, "tallimo_connections_refused_total", std::string("reason=\"") + kRefusalNames[i] + "\"",
           refused_[static_cast<size_t>(i)].load(std::memory_order_relaxed));
  }
  Header(out, "tallimo_received_bytes_total", "counter", "Bytes received from terminals.");
  Sample(out, "tallimo_received_bytes_total", "", bytesIn_.load(std::memory_order_relaxed));
  Header(out, "tallimo_sent_bytes_total", "counter", "Bytes sent to terminals (replies and files).");
  Sample(out, "tallimo_sent_bytes_total", "", bytesOut_.load(std::memory_order_relaxed));
  Header(out, "tallimo_reindexes_total", "counter", "Reindexes of the data folder's tables run.");
  Sample(out, "tallimo_reindexes_total", "", reindexes_.load(std::memory_order_relaxed));
  Header(out, "tallimo_index_repairs_total", "counter",
         "Tables and indexes mended by the start-up check after an unclean stop.");
  Sample(out, "tallimo_index_repairs_total", "", indexRepairs_.load(std::memory_order_relaxed));
  return out;
}

TMetrics& Metrics() {
  // A single instance, created on first use.
  static TMetrics metrics;
  return metrics;
}

std::string PrometheusMetric(std::string_view name, std::string_view type, std::string_view help,
                             double value) {
  std::string out;
  Header(out, name, type, help);
  out += name;
  out += ' ';
  // A single sample without labels, its value written as the shortest round-tripping text.
  out += Number(value);
  out += '\n';
  return out;
}

}  // namespace tallimo::net
