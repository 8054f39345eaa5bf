// The monitoring endpoint; see HttpEndpoint.h.
#include "app/HttpEndpoint.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponse>
#include <QTcpServer>

namespace tallimo::app {

// The routes are registered once, and each callback is moved into its handler and called again for
// every request.
THttpEndpoint::THttpEndpoint(std::function<std::string()> metrics, std::function<THealth()> health)
    : http_(std::make_unique<QHttpServer>()) {
  http_->route("/metrics", QHttpServerRequest::Method::Get,
               [metrics = std::move(metrics)](const QHttpServerRequest&) {
                 const std::string text = metrics();
                 // The content type is the one the Prometheus text exposition format uses.
                 return QHttpServerResponse(QByteArrayLiteral("text/plain; version=0.0.4; charset=utf-8"),
                                            QByteArray(text.data(), static_cast<qsizetype>(text.size())));
               });
  http_->route("/health", QHttpServerRequest::Method::Get,
               [health = std::move(health)](const QHttpServerRequest&) {
                 const THealth answer = health();
                 // The JSON body is the same either way; only the status differs, 200 when ok and
                 // 503 otherwise.
                 return QHttpServerResponse(
                     QByteArrayLiteral("application/json"),
                     QByteArray(answer.json.data(), static_cast<qsizetype>(answer.json.size())),
                     answer.ok ? QHttpServerResponse::StatusCode::Ok
                               : QHttpServerResponse::StatusCode::ServiceUnavailable);
               });
}

THttpEndpoint::~THttpEndpoint() = default;

bool THttpEndpoint::Listen(const std::string& address, uint16_t port, std::string& error) {
  QHostAddress host;
  // setAddress accepts only numeric IPv4 or IPv6 text, so a host name fails here.
  if (!host.setAddress(QString::fromStdString(address))) {
    error = "\"" + address + "\" is not an address";
    return false;
  }
  // The listener is the HTTP server's child: it goes with it.
  auto* tcp = new QTcpServer(http_.get());
  if (!tcp->listen(host, port)) {
    // An IPv6 address is bracketed in the message, as in "[::1]:7524: …".
    error = (host.protocol() == QAbstractSocket::IPv6Protocol ? "[" + address + "]" : address) +
            ":" + std::to_string(port) + ": " + tcp->errorString().toStdString();
    delete tcp;
    return false;
  }
  http_->bind(tcp);
  // serverPort reports the port actually bound, which matters when port 0 asked for a free one.
  port_ = tcp->serverPort();
  return true;
}

}  // namespace tallimo::app
