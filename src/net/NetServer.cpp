// The socket transport over Qt; see NetServer.h.
#include "net/NetServer.h"

#include <QFile>
#include <QHostAddress>

#include <algorithm>

#include "core/CrashReport.h"
#include "net/Dispatcher.h"
#include "net/ServerObserver.h"

namespace tallimo::net {

namespace {

constexpr size_t kMaxAddress = 20;  // the request context keeps at most this much of the address

std::string DottedAddress(const QTcpSocket* socket) {
  QHostAddress address = socket->peerAddress();
  bool ok = false;
  const quint32 v4 = address.toIPv4Address(&ok);
  if (ok) address = QHostAddress(v4);
  return address.toString().toStdString();
}

}  // namespace

// ---- TConnection ------------------------------------------------------------------------------

TConnection::TConnection(QTcpSocket* socket, int32_t handle, bool listed, QObject* parent)
    : QObject(parent), socket_(socket), handle_(handle), listed_(listed) {
  socket_->setParent(this);
  address_ = DottedAddress(socket_);
  connect(socket_, &QTcpSocket::bytesWritten, this, &TConnection::Pump);
}

TConnection::~TConnection() = default;

void TConnection::SendText(std::string bytes) {
  if (bytes.empty()) return;
  TItem item;
  item.bytes = std::move(bytes);
  queue_.push_back(std::move(item));
  Pump();
}

bool TConnection::SendFileContent(const std::string& path) {
  auto file = std::make_unique<QFile>(QString::fromLocal8Bit(path.c_str()));
  if (!file->open(QIODevice::ReadOnly)) return false;
  TItem item;
  item.file = std::move(file);
  queue_.push_back(std::move(item));
  Pump();
  return true;
}

void TConnection::Pump() {
  while (!queue_.empty()) {
    if (socket_->state() != QAbstractSocket::ConnectedState) {
      queue_.clear();  // the peer is gone; nothing more can be delivered
      return;
    }
    TItem& item = queue_.front();
    if (item.file) {
      // Stream the file only as the socket drains, so that it is never held whole in memory.
      if (socket_->bytesToWrite() >= kHighWater) return;
      const QByteArray chunk = item.file->read(kChunk);
      if (chunk.isEmpty()) {
        queue_.pop_front();  // end of file (or a read failure: the rest is skipped)
        continue;
      }
      socket_->write(chunk);
      continue;
    }
    socket_->write(item.bytes.data(), static_cast<qint64>(item.bytes.size()));
    queue_.pop_front();
  }
}

// ---- TNetServer -------------------------------------------------------------------------------

TNetServer::TNetServer(QObject* parent) : QObject(parent) {
  connect(&server_socket_, &QTcpServer::newConnection, this,
          [this] { Accept(&server_socket_, true); });
  connect(&second_server_, &QTcpServer::newConnection, this,
          [this] { Accept(&second_server_, false); });
}

TNetServer::~TNetServer() { Deactivate(); }

bool TNetServer::Activate(uint16_t port, uint16_t port2, std::string& error) {
  server_socket_.setListenBacklogSize(kListenBacklog);
  second_server_.setListenBacklogSize(kListenBacklog);
  if (!server_socket_.listen(QHostAddress::AnyIPv4, port)) {
    error = "port " + std::to_string(port) + ": " + server_socket_.errorString().toStdString();
    return false;
  }
  if (!second_server_.listen(QHostAddress::AnyIPv4, port2)) {
    error = "port " + std::to_string(port2) + ": " + second_server_.errorString().toStdString();
    server_socket_.close();
    return false;
  }
  return true;
}

void TNetServer::Deactivate() {
  second_server_.close();
  server_socket_.close();
  for (TConnection* conn : connections_) {
    conn->Socket()->disconnect(this);
    conn->Socket()->abort();
    if (!conn->Released()) {
      conn->MarkReleased();
      if (SocketList.Find(conn->Handle()) != nullptr) SocketList.Deallocate(conn->Handle());
    }
    conn->MarkClosed();
    if (conn->Busy() == 0) conn->deleteLater();
  }
  connections_.clear();
  if (!clients_.empty()) {
    clients_.clear();
    if (TServerObserver* observer = ServerObserver()) observer->ClientsChanged(clients_);
  }
}

uint16_t TNetServer::Port() const { return server_socket_.serverPort(); }

uint16_t TNetServer::Port2() const { return second_server_.serverPort(); }

void TNetServer::Accept(QTcpServer* listener, bool listed) {
  while (QTcpSocket* socket = listener->nextPendingConnection()) {
    auto* conn = new TConnection(socket, next_handle_++, listed, this);
    if (next_handle_ == INT32_MAX) next_handle_ = 1;
    connections_.push_back(conn);
    connect(socket, &QTcpSocket::readyRead, this, [this, conn] { ClientRead(conn); });
    connect(socket, &QTcpSocket::disconnected, this, [this, conn] { ClientDisconnect(conn); });
    connect(socket, &QTcpSocket::errorOccurred, this,
            [this, conn](QAbstractSocket::SocketError error) { ClientError(conn, error); });
    try {
      if (listed) {
        clients_.push_back(conn->PeerAddress());
        if (TServerObserver* observer = ServerObserver()) observer->ClientsChanged(clients_);
      }
      SocketList.Allocate(conn->Handle());
    } catch (...) {
      // Beyond the slots: the connection stays open, its bytes are read and dropped.
      core::ReportCurrentException(listed ? "fMain.ServerSocketAccept" : "fMain.SecondServerAccept");
    }
  }
}

void TNetServer::ClientRead(TConnection* conn) {
  // The connection may close while its handlers let pending events run: keep the object alive
  // until this event is over.
  struct TBusy {
    TConnection* conn;
    explicit TBusy(TConnection* c) : conn(c) { conn->Enter(); }
    ~TBusy() {
      conn->Leave();
      if (conn->Closed() && conn->Busy() == 0) conn->deleteLater();
    }
  } busy(conn);
  QTcpSocket* socket = conn->Socket();
  // Bytes that arrive while a handler runs pending events are not announced again, so keep
  // reading until the socket has nothing more.
  while (socket->bytesAvailable() > 0 && !conn->Released()) {
    try {
      TSocketFifo* slot = SocketList.Find(conn->Handle());
      const QByteArray bytes = socket->readAll();
      if (slot == nullptr || conn->Released()) return;  // no slot: read and dropped
      slot->Write(bytes.constData(), static_cast<int32_t>(bytes.size()));
      slot->Rx.Socket = conn;
      slot->Rx.Address = conn->PeerAddress().substr(0, kMaxAddress);
      DispatchQueued(*slot);
    } catch (...) {
      core::ReportCurrentException("fMain.ServerSocketClientRead");
      return;
    }
  }
}

void TNetServer::ClientDisconnect(TConnection* conn) {
  Release(conn);
  auto it = std::find(connections_.begin(), connections_.end(), conn);
  if (it == connections_.end()) return;
  connections_.erase(it);
  conn->MarkClosed();
  if (conn->Busy() == 0) conn->deleteLater();  // never inside its own signal
}

void TNetServer::ClientError(TConnection* conn, QAbstractSocket::SocketError error) {
  // A peer that closes or resets the connection is no error to report.
  if (error != QAbstractSocket::RemoteHostClosedError) {
    core::ReportCrash("fMain.ServerSocketClientError",
                "Asynchronous socket error " + std::to_string(static_cast<int>(error)) + " (" +
                    conn->Socket()->errorString().toStdString() + ")");
  }
  // A connection that ended with an error still gives back its slot and its client line.
  if (conn->Socket()->state() == QAbstractSocket::UnconnectedState) ClientDisconnect(conn);
}

void TNetServer::Release(TConnection* conn) {
  if (conn->Released()) return;
  conn->MarkReleased();
  if (conn->Listed()) {
    auto it = std::find(clients_.begin(), clients_.end(), conn->PeerAddress());
    if (it != clients_.end()) {
      clients_.erase(it);
      if (TServerObserver* observer = ServerObserver()) observer->ClientsChanged(clients_);
    }
  }
  try {
    SocketList.Deallocate(conn->Handle());
  } catch (...) {
    core::ReportCurrentException(conn->Listed() ? "fMain.ServerSocketClientDisconnect"
                                          : "fMain.SecondServerClientDisconnect");
  }
}

}  // namespace tallimo::net
