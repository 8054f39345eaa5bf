// A blocking-style TCP client connection with deadlines, for the command-line
// tools. Every wait is bounded by the deadline given, so a silent server
// never hangs a tool.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tallimo::tools {

using TClock = std::chrono::steady_clock;

class TClientSocket {
 public:
  TClientSocket() = default;
  ~TClientSocket();
  TClientSocket(const TClientSocket&) = delete;
  TClientSocket& operator=(const TClientSocket&) = delete;

  // Connects to host:port (IPv4 or IPv6, numeric or by name). The socket is
  // left non-blocking. Returns false with *error set on failure or timeout.
  bool Connect(const std::string& host, int port, TClock::time_point deadline,
               std::string* error);

  // Sends all bytes. False with *error set on failure or timeout.
  bool SendAll(std::string_view bytes, TClock::time_point deadline, std::string* error);

  enum class TReadResult { kData, kClosed, kTimeout, kError };
  // Waits for bytes until the deadline and appends what one receive gives.
  TReadResult Receive(std::string* out, TClock::time_point deadline, std::string* error);

  int fd() const { return fd_; }
  void Close();

 private:
  int fd_ = -1;
};

// Milliseconds left until the deadline, never negative, at most INT_MAX.
int MillisecondsUntil(TClock::time_point deadline);

// Makes a file descriptor non-blocking; false on failure.
bool SetNonBlocking(int fd);

// Opens a non-blocking socket and starts connecting to host:port; the caller
// waits for it to become writable and checks SO_ERROR. Returns -1 with *error
// set when the address cannot be resolved or the socket cannot be made.
int StartConnect(const std::string& host, int port, std::string* error);

}  // namespace tallimo::tools

