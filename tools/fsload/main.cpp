// fsload: load generator for the server. Opens C connections; each sends the
// request R times, waiting for the whole reply before the next send. Prints
// one line of figures: requests per second and latency percentiles.
//
//   fsload [-c C] [-n R] [--host H] [--port N] [--timeout S] FIELD...
//   fsload -c C --hold S            open C connections, keep them idle S seconds
//
// Before the measured run every connection is greeted with one NOW (not
// counted), so the figures are of served connections, not of connecting.
// One process, one thread, non-blocking sockets and poll().
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Program.h"
#include "fsclient/ClientCodec.h"
#include "fsclient/ClientSocket.h"

namespace tt = tallimo::tools;

namespace {

// Settings filled in by ParseArgs; the defaults stand for any option not given on the command
// line.
struct TOptions {
  std::string host = "127.0.0.1";
  int port = 7522;
  int connections = 1;
  long requests = 1000;  // per connection
  double timeoutSeconds = 30;
  // The negative default means a load run; ParseArgs only accepts 0 to 86400, so any given --hold
  // value selects hold mode.
  double holdSeconds = -1;  // >= 0: hold idle connections instead of loading
  std::string sep;
  std::vector<std::string> fields;
};

void Usage(std::FILE* to) {
  std::fputs(
      "Usage: fsload [options] FIELD...\n"
      "  or:  fsload -c C --hold SECONDS\n"
      "  -c C           connections (default 1, at most 10000)\n"
      "  -n R           requests per connection (default 1000)\n"
      "  --host HOST    server host (default 127.0.0.1)\n"
      "  --port N       server port (default 7522)\n"
      "  --sep C        C inside a field is also a separator\n"
      "  --timeout S    give up on a reply after S seconds (default 30)\n"
      "  --hold S       only open the connections and keep them idle for S seconds\n"
      "  --help         show this text and end\n"
      "  --version      show the version and end\n"
      "Each connection is first greeted with one NOW, which is not counted.\n"
      "Prints: connections requests ok errors seconds rps p50_ms p99_ms max_ms\n",
      to);
}

// Accepts only when strtod consumed the whole non-empty text and the value lies in the closed
// range [lo, hi]; "80x", "" and "0" for port all fail.
bool ParseNumber(const char* v, double lo, double hi, double* out) {
  char* end = nullptr;
  *out = std::strtod(v, &end);
  return *v != '\0' && *end == '\0' && *out >= lo && *out <= hi;
}

// Returns false after printing why, and main then prints the usage text and returns 2; --help and
// --version end the process directly with status 0.
bool ParseArgs(int argc, char** argv, TOptions* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Any argument not starting with '-' is a request field, including an empty one, so fields and
    // options may be mixed in any order.
    if (a.empty() || a[0] != '-') {
      o->fields.push_back(a);
      continue;
    }
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    }
    if (a == "--version") {
      std::printf("fsload %s\n", tallimo::core::VersionText(false).c_str());
      std::exit(0);
    }
    // Every remaining option takes a value, and this check comes before the name is looked up, so
    // an unknown option given last is reported as needing a value.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "fsload: %s needs a value\n", a.c_str());
      return false;
    }
    const char* v = argv[++i];
    double d = 0;
    bool good = true;
    if (a == "--host") {
      o->host = v;
    } else if (a == "--sep") {
      o->sep = v;
    } else if (a == "--port") {
      good = ParseNumber(v, 1, 65535, &d);
      o->port = static_cast<int>(d);
    } else if (a == "-c") {
      good = ParseNumber(v, 1, 10000, &d);
      o->connections = static_cast<int>(d);
    } else if (a == "-n") {
      good = ParseNumber(v, 1, 1e9, &d);
      o->requests = static_cast<long>(d);
    } else if (a == "--timeout") {
      good = ParseNumber(v, 0.001, 86400, &d);
      o->timeoutSeconds = d;
    } else if (a == "--hold") {
      good = ParseNumber(v, 0, 86400, &d);
      o->holdSeconds = d;
    } else {
      std::fprintf(stderr, "fsload: unknown option %s\n", a.c_str());
      return false;
    }
    if (!good) {
      std::fprintf(stderr, "fsload: bad value for %s: %s\n", a.c_str(), v);
      return false;
    }
  }
  // Hold mode may run without fields, but a load run needs at least one field to build its
  // request.
  if (o->holdSeconds < 0 && o->fields.empty()) {
    std::fprintf(stderr, "fsload: no request given\n");
    return false;
  }
  return true;
}

// Truncates toward zero, so 0.0015 s becomes 1 ms.
std::chrono::milliseconds Millis(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Per-connection state; Drive resets the request fields at the start of each call, while fd,
// connected and decoder persist from the greeting into the measured run.
struct TConn {
  int fd = -1;
  bool connected = false;
  bool done = false;
  long sent = 0;              // requests sent
  // Equal to the frame size once the whole request is out, which switches Drive from waiting to
  // write to waiting to read.
  std::size_t outOffset = 0;  // bytes of the current frame already sent
  tt::TClock::time_point started;  // when the current request was sent
  tt::TClock::time_point deadline;
  // Keeps a partial reply across recv calls until a whole reply can be taken from it.
  tt::TReplyDecoder decoder;
};

// Connections are opened a few at a time, and each is greeted with one NOW
// whose reply proves that the server has taken it: the server listens with a
// short accept backlog, and a burst of connects beyond it stalls in the
// network stack's retries for seconds, which would be measured as latency.
constexpr std::size_t kConnectBatch = 4;
constexpr std::string_view kGreeting = "NOW\r\n";

// Counts gathered by one Drive call: one latency per whole reply, ok for replies whose last status
// line has the ok prefix, and errors for failed or timed-out connections.
struct Tally {
  std::vector<double> latenciesMs;
  long ok = 0;
  long errors = 0;
};

// Sends `frame` `requests` times on each connection of [first, last), one
// request in flight per connection, and records every whole reply.
void Drive(const TOptions& o, std::vector<TConn>& conns, std::size_t first, std::size_t last,
           std::string_view frame, long requests, Tally* tally);

// Opens the connections in batches of kConnectBatch; each batch shares one deadline for
// connecting, and is greeted before the next batch starts, so at most four connects are pending at
// once.
bool ConnectAll(const TOptions& o, std::vector<TConn>* conns) {
  std::string error;
  for (std::size_t first = 0; first < conns->size(); first += kConnectBatch) {
    const std::size_t last = std::min(conns->size(), first + kConnectBatch);
    const auto deadline = tt::TClock::now() + Millis(o.timeoutSeconds);
    for (std::size_t i = first; i < last; ++i) {
      TConn& c = (*conns)[i];
      c.fd = tt::StartConnect(o.host, o.port, &error);
      if (c.fd < 0) {
        std::fprintf(stderr, "fsload: %s\n", error.c_str());
        return false;
      }
    }
    for (std::size_t i = first; i < last; ++i) {
      TConn& c = (*conns)[i];
      pollfd p{c.fd, POLLOUT, 0};
      int rc;
      // A socket becomes writable once its connect finishes; poll is retried on EINTR with the
      // time left until the shared deadline.
      while ((rc = ::poll(&p, 1, tt::MillisecondsUntil(deadline))) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the connect result, so a writable socket can still mean a refused
      // connection.
      if (rc > 0) ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc <= 0 || err != 0) {
        std::fprintf(stderr, "fsload: connection %zu not made: %s\n", i,
                     rc <= 0 ? "timed out" : std::strerror(err));
        return false;
      }
      c.connected = true;
    }
    // The greeting tally is dropped; only its error count decides whether the batch succeeded.
    Tally greeting;
    Drive(o, *conns, first, last, kGreeting, 1, &greeting);
    if (greeting.errors > 0) {
      std::fprintf(stderr, "fsload: %zu connections made, but the server did not answer on %ld\n",
                   last, greeting.errors);
      return false;
    }
  }
  return true;
}

// Nearest-rank percentile on an ascending vector: for 200 values and p=99 the rank is
// ceil(198.0)=198, read at index 197; p=0 reads index 0.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// Returns 0 after the hold time, or 3 as soon as any recv returns 0, meaning the server closed
// that connection.
int Hold(const TOptions& o, std::vector<TConn>& conns) {
  std::printf("holding %zu connections for %.1f s\n", conns.size(), o.holdSeconds);
  std::fflush(stdout);
  const auto until = tt::TClock::now() + Millis(o.holdSeconds);
  // Replies are not expected; read and drop anything that comes.
  char buf[4096];
  while (tt::TClock::now() < until) {
    std::vector<pollfd> pfds;
    for (TConn& c : conns) pfds.push_back({c.fd, POLLIN, 0});
    const int rc = ::poll(pfds.data(), pfds.size(), tt::MillisecondsUntil(until));
    // A timeout or an interrupted poll just loops back to test the clock again.
    if (rc <= 0) continue;
    for (auto& p : pfds)
      if (p.revents) {
        if (::recv(p.fd, buf, sizeof buf, 0) == 0) {
          std::fprintf(stderr, "fsload: the server closed a held connection\n");
          return 3;
        }
      }
  }
  return 0;
}

// Each connection ends as done after `requests` whole replies or after its first failure; on a
// poll failure every still-active connection is counted as an error and the function returns.
void Drive(const TOptions& o, std::vector<TConn>& conns, std::size_t first, std::size_t last,
           std::string_view frame, long requests, Tally* tally) {
  const auto now0 = tt::TClock::now();
  for (std::size_t i = first; i < last; ++i) {
    TConn& c = conns[i];
    c.done = false;
    // The request about to be written is counted as sent now, so `sent` reaches `requests` on the
    // last one.
    c.sent = 1;
    c.outOffset = 0;
    c.started = now0;
    c.deadline = now0 + Millis(o.timeoutSeconds);
  }
  std::size_t active = last - first;
  std::vector<pollfd> pfds;
  std::vector<TConn*> who;
  char buf[65536];
  while (active > 0) {
    pfds.clear();
    who.clear();
    auto nextDeadline = tt::TClock::time_point::max();
    for (std::size_t i = first; i < last; ++i) {
      TConn& c = conns[i];
      if (c.done) continue;
      // One request is in flight per connection: write until the frame is out, then only read.
      const short ev = c.outOffset < frame.size() ? POLLOUT : POLLIN;
      pfds.push_back({c.fd, ev, 0});
      who.push_back(&c);
      nextDeadline = std::min(nextDeadline, c.deadline);
    }
    // Wakes no later than the earliest deadline, so a silent connection is noticed without any
    // events.
    const int rc = ::poll(pfds.data(), pfds.size(), tt::MillisecondsUntil(nextDeadline));
    if (rc < 0 && errno != EINTR) {
      std::perror("fsload: poll");
      tally->errors += static_cast<long>(active);
      return;
    }
    const auto now = tt::TClock::now();
    for (std::size_t i = 0; i < pfds.size(); ++i) {
      TConn& c = *who[i];
      auto fail = [&](const char* why) {
        std::fprintf(stderr, "fsload: connection %zu: %s\n",
                     static_cast<std::size_t>(&c - conns.data()), why);
        ++tally->errors;
        c.done = true;
        --active;
      };
      // Connections without events are checked here for their own deadline; one that hit it is
      // failed even though others are busy.
      if (pfds[i].revents == 0) {
        if (now >= c.deadline) fail("timed out waiting for a reply");
        continue;
      }
      if (c.outOffset < frame.size()) {
        const ssize_t n = ::send(c.fd, frame.data() + c.outOffset, frame.size() - c.outOffset,
                                 MSG_NOSIGNAL);
        // A partial send advances the offset and the next poll asks for POLLOUT again; EAGAIN and
        // EINTR just wait.
        if (n > 0) c.outOffset += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR) fail(std::strerror(errno));
        continue;
      }
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n == 0) {
        fail("the server closed the connection");
        continue;
      }
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) fail(std::strerror(errno));
        continue;
      }
      // Bytes are fed first, and items are then taken until one ends a reply.
      c.decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
      tt::TReplyItem item;
      while (c.decoder.Next(&item)) {
        if (!tt::EndsReply(item)) continue;
        const auto t = tt::TClock::now();
        tally->latenciesMs.push_back(
            std::chrono::duration<double, std::milli>(t - c.started).count());
        if (tt::LastStatusLine(item).starts_with(tt::kStatusOkPrefix)) ++tally->ok;
        // With only one request in flight, leftover bytes after a whole reply cannot be an answer
        // to anything sent, so the connection is failed.
        if (!c.decoder.Buffered().empty()) {
          fail("more bytes than one reply");
        } else if (c.sent >= requests) {
          c.done = true;
          --active;
        } else {
          // The next request starts from the reply time, with a new deadline, and with the offset
          // reset so the frame is written again.
          ++c.sent;
          c.outOffset = 0;
          c.started = t;
          c.deadline = t + Millis(o.timeoutSeconds);
        }
        // At most one reply is handled per recv, which matches having one request in flight.
        break;
      }
    }
  }
}

// Runs every connection at once and prints one line; rps counts whole replies only, so failed
// requests lower it instead of being counted.
int Load(const TOptions& o, std::vector<TConn>& conns, const std::string& frame) {
  Tally tally;
  // Room for one latency per request avoids regrowing during timing; 10000 connections and 1e9
  // requests would ask for 1e13 entries.
  tally.latenciesMs.reserve(static_cast<std::size_t>(o.connections) * o.requests);
  const auto start = tt::TClock::now();
  Drive(o, conns, 0, conns.size(), frame, o.requests, &tally);
  const double seconds = std::chrono::duration<double>(tt::TClock::now() - start).count();
  std::vector<double>& lat = tally.latenciesMs;
  std::sort(lat.begin(), lat.end());
  std::printf(
      "connections=%d requests=%zu ok=%ld errors=%ld seconds=%.3f rps=%.0f p50_ms=%.3f "
      "p99_ms=%.3f max_ms=%.3f\n",
      o.connections, lat.size(), tally.ok, tally.errors, seconds,
      seconds > 0 ? static_cast<double>(lat.size()) / seconds : 0.0, Percentile(lat, 50), Percentile(lat, 99),
      lat.empty() ? 0.0 : lat.back());
  // Exit status 1 means at least one connection failed or timed out during the run.
  return tally.errors == 0 ? 0 : 1;
}

}  // namespace

// Exit status: 0 success, 1 errors in the run, 2 bad arguments or request, 3 connecting, greeting
// or holding failed.
int main(int argc, char** argv) {
  TOptions o;
  if (!ParseArgs(argc, argv, &o)) {
    Usage(stderr);
    return 2;
  }
  std::string frame;
  // The frame is built only for a load run, and a bad field is reported before any connection is
  // opened.
  if (o.holdSeconds < 0) {
    std::string error;
    auto line = tt::BuildRequestLine(o.fields, o.sep, &error);
    auto f = line ? tt::EncodeLineFrame(*line, &error) : std::nullopt;
    if (!f) {
      std::fprintf(stderr, "fsload: %s\n", error.c_str());
      return 2;
    }
    frame = *f;
  }
  std::vector<TConn> conns(static_cast<std::size_t>(o.connections));
  int rc;
  if (!ConnectAll(o, &conns)) {
    rc = 3;
  } else {
    rc = o.holdSeconds >= 0 ? Hold(o, conns) : Load(o, conns, frame);
  }
  // Also closes connections opened before a failure in ConnectAll, since their fd is set as soon
  // as each connect starts.
  for (TConn& c : conns)
    if (c.fd >= 0) ::close(c.fd);
  return rc;
}
