// The monitoring endpoint: Qt's HTTP server on the program's event loop, settings [Http] Listen
// (default 127.0.0.1) and [Http] Port (default 7524; 0: none).
//   GET /metrics  the counters in the Prometheus text format (net/Metrics.h, and the server's
//                 own values: the database's state, the last backup, dropped output)
//   GET /health   200 with a short JSON body while the server serves (and, where SQL is
//                 configured, is connected to its database); 503 with the reason otherwise
// Any other path is answered 404 by the library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QHttpServer;
class QTcpServer;

namespace tallimo::app {

inline constexpr uint16_t kDefaultHttpPort = 7524;
inline constexpr const char* kDefaultHttpListen = "127.0.0.1";

class THttpEndpoint {
 public:
  struct THealth {
    bool ok = false;
    std::string json;  // the body, one JSON object
  };
  // metrics: the text of GET /metrics; health: the answer of GET /health. Both run on the event
  // loop, when a request comes.
  THttpEndpoint(std::function<std::string()> metrics, std::function<THealth()> health);
  ~THttpEndpoint();
  THttpEndpoint(const THttpEndpoint&) = delete;
  THttpEndpoint& operator=(const THttpEndpoint&) = delete;

  // Listens on address (IPv4 or IPv6 text) and port (0: a free port). False with the reason in
  // error.
  bool Listen(const std::string& address, uint16_t port, std::string& error);
  uint16_t Port() const { return port_; }

 private:
  std::unique_ptr<QHttpServer> http_;
  uint16_t port_ = 0;
};

}  // namespace tallimo::app
