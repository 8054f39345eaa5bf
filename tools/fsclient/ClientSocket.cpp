/*
 * Implements the deadline-bounded TCP connection: every socket is non-blocking, and each call
 * first tries the system call and only waits in poll when it would block, with the wait limited to
 * the time left until the caller's deadline. Connect uses StartConnect to resolve the host and
 * begin the connect, then waits for writability and reads SO_ERROR for the outcome. SendAll loops
 * until every byte is written. Receive returns after the first recv that yields data, so callers
 * loop over it and decide for themselves what a complete message is.
 */
#include "fsclient/ClientSocket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace tallimo::tools {
namespace {

std::string SystemText(const char* call, int err) {
  return std::string(call) + ": " + std::strerror(err);
}

// Waits for `events` on fd until the deadline; 1 ready, 0 timeout, -1 error.
int WaitFor(int fd, short events, TClock::time_point deadline) {
  // The timeout is recomputed from the deadline on each pass, so a restart after a signal never
  // stretches the total wait.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, MillisecondsUntil(deadline));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return rc;
    // Any ready result counts, including POLLERR or POLLHUP; the following send, recv or SO_ERROR
    // check then reports the actual error.
    return 1;
  }
}

}  // namespace

int MillisecondsUntil(TClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
  // A deadline already passed gives 0, which makes poll return at once instead of blocking. For
  // example, 2.5 s left gives 2500.
  if (left.count() <= 0) return 0;
  return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

bool SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL, 0);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int StartConnect(const std::string& host, int port, std::string* error) {
  if (port <= 0 || port > 65535) {
    *error = "port out of range: " + std::to_string(port);
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    *error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
    return -1;
  }
  // Only the first resolved address is tried.
  const int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) {
    *error = SystemText("socket", errno);
    ::freeaddrinfo(found);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!SetNonBlocking(fd)) {
    *error = SystemText("fcntl", errno);
    ::close(fd);
    ::freeaddrinfo(found);
    return -1;
  }
  const int c = ::connect(fd, found->ai_addr, found->ai_addrlen);
  // errno is saved before freeaddrinfo, because that call may change it.
  const int err = errno;
  ::freeaddrinfo(found);
  // EINPROGRESS is the normal answer of a non-blocking connect; the real result is learned later
  // through writability and SO_ERROR.
  if (c != 0 && err != EINPROGRESS) {
    *error = "cannot connect to " + host + ":" + service + ": " + std::strerror(err);
    ::close(fd);
    return -1;
  }
  return fd;
}

TClientSocket::~TClientSocket() { Close(); }

void TClientSocket::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool TClientSocket::Connect(const std::string& host, int port, TClock::time_point deadline,
                           std::string* error) {
  // Any earlier descriptor is closed first, so the same object can be reconnected.
  Close();
  fd_ = StartConnect(host, port, error);
  if (fd_ < 0) return false;
  const int w = WaitFor(fd_, POLLOUT, deadline);
  if (w <= 0) {
    *error = w == 0 ? "timed out connecting to " + host + ":" + std::to_string(port)
                    : SystemText("poll", errno);
    Close();
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    *error = "cannot connect to " + host + ":" + std::to_string(port) + ": " + std::strerror(err);
    Close();
    return false;
  }
  return true;
}

bool TClientSocket::SendAll(std::string_view bytes, TClock::time_point deadline,
                           std::string* error) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a peer that has gone away gives an EPIPE error instead of raising
    // SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const int w = WaitFor(fd_, POLLOUT, deadline);
      if (w == 0) {
        *error = "timed out sending the request";
        return false;
      }
      if (w < 0) {
        *error = SystemText("poll", errno);
        return false;
      }
      continue;
    }
    *error = SystemText("send", errno);
    return false;
  }
  return true;
}

TClientSocket::TReadResult TClientSocket::Receive(std::string* out, TClock::time_point deadline,
                                               std::string* error) {
  // Each call does one recv of up to 64 KiB; bytes already queued in the kernel are returned
  // without waiting.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out->append(buf, static_cast<std::size_t>(n));
      return TReadResult::kData;
    }
    // A zero-byte read is the peer's orderly shutdown.
    if (n == 0) return TReadResult::kClosed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *error = SystemText("recv", errno);
      return TReadResult::kError;
    }
    // The call waits only when nothing is available; after readiness the loop tries recv again.
    const int w = WaitFor(fd_, POLLIN, deadline);
    if (w == 0) return TReadResult::kTimeout;
    if (w < 0) {
      *error = SystemText("poll", errno);
      return TReadResult::kError;
    }
  }
}

}  // namespace tallimo::tools
