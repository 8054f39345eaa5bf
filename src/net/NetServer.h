// The socket transport over Qt: two listeners with the same protocol (ServerSocket, default port
// 7522, whose clients are listed for the operator, and SecondServer, default 7523), a connection
// object per accepted client with one ordered outgoing queue, and the accept, read, disconnect
// and error events that bind and free the connection slots and feed the frame decoder.
#pragma once

#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "net/RxTx.h"

class QFile;

namespace tallimo::net {

// One accepted client. Everything sent (reply bytes, progress lines, file contents) waits in one
// queue and goes out in order; file contents are read in chunks only as the socket drains.
class TConnection : public QObject, public TClientLink {
  Q_OBJECT
 public:
  static constexpr qint64 kChunk = 64 * 1024;       // bytes read from a file at a time
  static constexpr qint64 kHighWater = 256 * 1024;  // socket buffer kept below this for files

  TConnection(QTcpSocket* socket, int32_t handle, bool listed, QObject* parent);
  ~TConnection() override;

  void SendText(std::string bytes) override;
  bool SendFileContent(const std::string& path) override;
  std::string PeerAddress() const override { return address_; }

  int32_t Handle() const { return handle_; }
  bool Listed() const { return listed_; }  // accepted on the first port
  QTcpSocket* Socket() const { return socket_; }
  bool Released() const { return released_; }
  void MarkReleased() { released_ = true; }

  // A handler of this connection is running. While it runs, pending events may close the
  // connection; the object is then freed only once the handler has returned.
  int Busy() const { return busy_; }
  void Enter() { ++busy_; }
  void Leave() { --busy_; }
  bool Closed() const { return closed_; }
  void MarkClosed() { closed_ = true; }

 private slots:
  void Pump();  // moves queued items into the socket as it drains

 private:
  struct TItem {
    std::string bytes;            // text to send, or
    std::unique_ptr<QFile> file;  // a file to stream to its end
  };

  QTcpSocket* socket_;  // child of this object
  int32_t handle_;
  bool listed_;
  bool released_ = false;  // slot and client line given back
  bool closed_ = false;    // removed from the server; freed once not busy
  int busy_ = 0;           // handlers of this connection running (nested event runs)
  std::string address_;
  std::deque<TItem> queue_;
};

class TNetServer : public QObject {
  Q_OBJECT
 public:
  // Pending connections the system keeps before they are accepted. Enough for every terminal of
  // a store to connect at once: with a handful, a burst of connects has its excess dropped and
  // retried by the clients a second later.
  static constexpr int kListenBacklog = 200;

  explicit TNetServer(QObject* parent = nullptr);
  ~TNetServer() override;

  // Listens on every IPv4 address; port 0 picks a free port. False with the reason in error
  // when either port cannot be opened (then neither listens).
  bool Activate(uint16_t port, uint16_t port2, std::string& error);
  // Closes the second listener, then the first, and every connection (no disconnect events).
  void Deactivate();
  uint16_t Port() const;   // the actual ports once listening
  uint16_t Port2() const;

  // The peer addresses of the first port's connections, in order of acceptance.
  const std::vector<std::string>& Clients() const { return clients_; }
  int ConnectionCount() const { return static_cast<int>(connections_.size()); }

 private:
  void Accept(QTcpServer* listener, bool listed);
  void ClientRead(TConnection* conn);
  void ClientDisconnect(TConnection* conn);
  void ClientError(TConnection* conn, QAbstractSocket::SocketError error);
  void Release(TConnection* conn);  // frees the slot and the client line exactly once

  QTcpServer server_socket_;  // first port, its clients are listed
  QTcpServer second_server_;
  std::vector<TConnection*> connections_;
  std::vector<std::string> clients_;
  int32_t next_handle_ = 1;
};

}  // namespace tallimo::net
