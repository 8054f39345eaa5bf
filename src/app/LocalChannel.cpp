// The local channel of a home's running server; see LocalChannel.h.
#include "app/LocalChannel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QLocalSocket>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/HomeFiles.h"

namespace tallimo::app {

namespace {

// A client that sends more than this without a newline is disconnected.
constexpr qint64 kMaxRequestBytes = 4096;

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path as long as the field is refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

std::string SocketPathVia(int dirFd, const std::string& folder, const std::string& name) {
  const std::string direct = folder + "/" + name;
  // A path too long for sun_path is reached through the open folder descriptor instead, such as
  // "/proc/self/fd/5/tallimo.sock", which is short whatever the home's path.
  if (direct.size() < sizeof(sockaddr_un{}.sun_path)) return direct;
  return "/proc/self/fd/" + std::to_string(dirFd) + "/" + name;
}

// ---- TChannelPeer -----------------------------------------------------------------------------

TChannelPeer::TChannelPeer(QLocalSocket* socket) : socket_(socket) {}

TChannelPeer::~TChannelPeer() = default;  // the channel frees the socket

void TChannelPeer::Send(const std::string& line) {
  // After the client has gone or Finish was called, lines are dropped without notice.
  if (!socket_ || gone_ || finished_) return;
  // A write may find the client gone and report it at once (socket_ is then cleared, the socket
  // itself freed only later): the call goes on with its own pointer.
  QLocalSocket* socket = socket_;
  std::string bytes = line + "\n";
  socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
  socket->flush();
}

void TChannelPeer::Finish() {
  if (!socket_ || finished_) return;
  // finished_ is set first so that the disconnect this causes is not reported through OnGone.
  finished_ = true;
  QLocalSocket* socket = socket_;  // see Send
  socket->disconnectFromServer();  // after the bytes written
}

// ---- TLocalChannel ----------------------------------------------------------------------------

TLocalChannel::TLocalChannel() = default;
TLocalChannel::~TLocalChannel() { Close(); }

bool TLocalChannel::Open(const std::string& home, std::string& error) {
  Close();
  // The folder descriptor stays open for the short socket path and for the unlinkat calls.
  dirFd_ = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    error = "cannot open " + home + ": " + std::strerror(errno);
    return false;
  }
  path_ = home + "/" + kChannelName;
  sockaddr_un addr;
  if (!FillAddress(SocketPathVia(dirFd_, home, kChannelName), addr)) {
    error = "the path of " + path_ + " is too long";
    Close();
    return false;
  }
  ::unlinkat(dirFd_, kChannelName, 0);  // left by a server that was killed (we hold the home's lock)
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // The mode is set before listen, so no client can connect while the file still has the mode bind
  // gave it.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::fchmodat(dirFd_, kChannelName, 0600, 0) != 0 || ::listen(fd_, 8) != 0) {
    error = "cannot open " + path_ + ": " + std::strerror(errno);
    Close();
    return false;
  }
  // The notifier fires when the listening socket has connections waiting.
  notifier_ = std::make_unique<QSocketNotifier>(static_cast<qintptr>(fd_), QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Accept(); });
  return true;
}

void TLocalChannel::Close() {
  notifier_.reset();
  for (const auto& peer : peers_) {
    if (!peer->socket_) continue;
    // The socket's signals are cut first, so deleting it calls none of the lambdas set up in
    // Accept. Peers still held elsewhere are marked gone, so their Send does nothing.
    QObject::disconnect(peer->socket_, nullptr, nullptr, nullptr);
    peer->gone_ = true;
    delete peer->socket_;  // not inside one of its own signals: Close runs from the program
    peer->socket_ = nullptr;
  }
  peers_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    // The socket file is removed only when this channel had bound one.
    if (dirFd_ >= 0) ::unlinkat(dirFd_, kChannelName, 0);
  }
  if (dirFd_ >= 0) ::close(dirFd_);
  dirFd_ = -1;
}

void TLocalChannel::Accept() {
  // One activation may stand for several waiting connections, so accepting goes on until accept4
  // fails.
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return;  // EAGAIN: no more now; other failures: the client is gone
    ucred cred {};
    socklen_t len = sizeof cred;
    // Only a client with this process's effective user or root is served; others get one error
    // line and are closed.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        (cred.uid != ::geteuid() && cred.uid != 0)) {
      static const char kRefused[] = "ERROR\tonly the server's own user or root may use this channel\n";
      const ssize_t ignored = ::send(client, kRefused, sizeof kRefused - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      (void)ignored;
      ::close(client);
      continue;
    }
    auto* socket = new QLocalSocket;
    // When QLocalSocket does not take the descriptor, it is closed by hand.
    if (!socket->setSocketDescriptor(client, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
      delete socket;
      ::close(client);
      continue;
    }
    auto peer = std::make_shared<TChannelPeer>(socket);
    peers_.push_back(peer);
    // The handlers hold only a weak pointer, so they do not keep a peer alive once peers_ and its
    // holders have let it go.
    std::weak_ptr<TChannelPeer> weak = peer;
    QObject::connect(socket, &QLocalSocket::readyRead, [this, weak] {
      const auto p = weak.lock();
      // Each connection carries one request; lines after the first are ignored.
      if (!p || !p->socket_ || p->asked_) return;
      if (!p->socket_->canReadLine()) {
        if (p->socket_->bytesAvailable() > kMaxRequestBytes) p->Finish();
        return;
      }
      std::string line = p->socket_->readLine(kMaxRequestBytes).toStdString();
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      p->asked_ = true;
      if (OnRequest) OnRequest(p, line);
    });
    QObject::connect(socket, &QLocalSocket::disconnected, [this, weak] {
      const auto p = weak.lock();
      if (!p || !p->socket_) return;
      // deleteLater is used because this runs inside the socket's own signal.
      p->socket_->deleteLater();
      p->socket_ = nullptr;
      peers_.erase(std::remove(peers_.begin(), peers_.end(), p), peers_.end());
      // A disconnect after Finish is expected; OnGone is called only for a client that left before
      // its answer.
      if (!p->finished_) {
        p->gone_ = true;
        if (p->OnGone) p->OnGone();
      }
    });
  }
}

// ---- The client's side ------------------------------------------------------------------------

TAsked AskHomeServer(const std::string& home, const std::string& request,
                     const std::function<void(const std::string& line)>& onLine, std::string& error) {
  // The folder is opened so that a long home path can be reached through /proc, as the server
  // does.
  const int dirFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) {
    error = "cannot open " + home + ": " + std::strerror(errno);
    return TAsked::kFailed;
  }
  sockaddr_un addr;
  const bool fits = FillAddress(SocketPathVia(dirFd, home, kChannelName), addr);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!fits || fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    ::close(dirFd);
    // No socket file (ENOENT) or a file with no listener (ECONNREFUSED) both mean no server runs
    // on this home.
    if (fits && (err == ENOENT || err == ECONNREFUSED)) return TAsked::kNoServer;
    error = "cannot reach the server through " + home + "/" + kChannelName + ": " + std::strerror(err);
    return TAsked::kFailed;
  }
  ::close(dirFd);
  const std::string line = request + "\n";
  size_t done = 0;
  while (done < line.size()) {
    // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot ask the server: ") + std::strerror(errno);
      ::close(fd);
      return TAsked::kFailed;
    }
    done += static_cast<size_t>(n);
  }
  std::string buffer;
  char chunk[4096];
  // Lines are passed on without their newline as they arrive, until the server closes the
  // connection or recv fails.
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t at;
    while ((at = buffer.find('\n')) != std::string::npos) {
      onLine(buffer.substr(0, at));
      buffer.erase(0, at + 1);
    }
  }
  // A last line without a newline is still passed on.
  if (!buffer.empty()) onLine(buffer);
  ::close(fd);
  // kAnswered is returned even when the server closed the connection without sending a line.
  return TAsked::kAnswered;
}

}  // namespace tallimo::app
