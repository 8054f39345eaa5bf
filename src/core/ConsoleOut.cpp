// Standard output and error that never block; see ConsoleOut.h.
#include "core/ConsoleOut.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

namespace tallimo::core {

namespace {

struct TQueue {
  int fd;
  std::string bytes;      // queued, not yet written
  uint64_t dropped = 0;   // bytes dropped since the last note of it
  bool broken = false;    // the stream failed (closed reader): everything is dropped quietly
};

std::mutex g_guard;
TQueue g_queues[2] = {{STDOUT_FILENO, {}}, {STDERR_FILENO, {}}};
uint64_t g_droppedTotal = 0;

// Writes from the queue while the stream is writable now. REQUIRES: g_guard held.
void Pump(TQueue& q) {
  while (!q.bytes.empty() && !q.broken) {
    pollfd p {q.fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if ((p.revents & (POLLERR | POLLNVAL)) != 0) {
      q.broken = true;
      q.bytes.clear();
      return;
    }
    if ((p.revents & POLLOUT) == 0) return;
    // Poll promises PIPE_BUF bytes of room in a pipe: a chunk of that size never waits.
    const size_t chunk = q.bytes.size() < PIPE_BUF ? q.bytes.size() : PIPE_BUF;
    const ssize_t n = ::write(q.fd, q.bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
      q.broken = true;  // EPIPE, EBADF...: nobody reads this stream any more
      q.bytes.clear();
      return;
    }
    q.bytes.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace

void ConsoleWrite(TConsoleStream stream, std::string_view text) {
  std::lock_guard<std::mutex> hold(g_guard);
  TQueue& q = g_queues[stream == TConsoleStream::kOut ? 0 : 1];
  if (q.broken) return;
  Pump(q);
  std::string note;
  if (q.dropped > 0) {
    note = "[tallimo: " + std::to_string(q.dropped) + " bytes of output dropped: not read in time]\n";
  }
  if (q.bytes.size() + note.size() + text.size() > kConsoleQueueBytes) {
    q.dropped += text.size();
    g_droppedTotal += text.size();
    return;
  }
  q.bytes += note;
  q.dropped = 0;
  q.bytes += text;
  Pump(q);
}

void ConsoleFlush() {
  std::lock_guard<std::mutex> hold(g_guard);
  for (TQueue& q : g_queues) Pump(q);
}

void ConsoleDrain(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(g_guard);
      bool empty = true;
      for (TQueue& q : g_queues) {
        Pump(q);
        empty = empty && (q.bytes.empty() || q.broken);
      }
      if (empty) return;
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
    ::usleep(5000);
  }
}

uint64_t ConsoleDroppedBytes() {
  std::lock_guard<std::mutex> hold(g_guard);
  return g_droppedTotal;
}

}  // namespace tallimo::core
