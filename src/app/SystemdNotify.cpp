// The service manager's notification protocol; see SystemdNotify.h.
#include "app/SystemdNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace tallimo::app {

TSystemdNotify::TSystemdNotify() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // Only a path starting with "/" or "@" and longer than one character is kept; "@" alone leaves
  // notification off.
  if (socket != nullptr && (socket[0] == '/' || socket[0] == '@') && std::strlen(socket) > 1) {
    socket_ = socket;
  }
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  // A missing $WATCHDOG_PID means the watchdog is meant for this process.
  if (usec != nullptr && (pid == nullptr || std::strtoll(pid, nullptr, 10) == ::getpid())) {
    const long long micros = std::strtoll(usec, nullptr, 10);
    // micros / 2000 is half the interval in milliseconds, clamped to 1 ms up to one hour. For
    // example, WATCHDOG_USEC=30000000 gives 15000.
    if (micros > 0) watchdogMs_ = static_cast<int>(std::max(1LL, std::min(micros / 2000, 3600LL * 1000)));
  }
}

bool TSystemdNotify::Send(std::string_view state) const {
  if (socket_.empty()) return false;
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // A name exactly as long as sun_path still fits, because the length passed to sendto counts no
  // trailing NUL.
  if (socket_.size() > sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, socket_.data(), socket_.size());
  // Abstract socket names start with a NUL byte in place of the "@".
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract name
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ssize_t sent;
  // Retries when a signal interrupts the send.
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), len);
  } while (sent < 0 && errno == EINTR);
  ::close(fd);
  // True only when the whole datagram went out.
  return sent == static_cast<ssize_t>(state.size());
}

}  // namespace tallimo::app
