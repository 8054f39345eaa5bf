// The local channel of a home's running server: the Unix socket HOME/tallimo.sock (mode 0600),
// through which `tallimo --home HOME --backup DIR` asks the server to make the backup in its own
// process (the embedded engine lets no other process open the database while it serves).
//
// Protocol, one line each way at a time, fields separated by a tab:
//   client: BACKUP <absolute folder>
//   server: PROGRESS <text>            any number
//   server: DONE <backup folder>  or  ERROR <message>     then the server closes
// Only a client of the server's own user or root is served (the peer's credentials are checked);
// a client that goes away ends what it asked for.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QLocalSocket;
class QSocketNotifier;

namespace tallimo::app {

// One client of the channel, on the server's side.
class TChannelPeer {
 public:
  explicit TChannelPeer(QLocalSocket* socket);
  ~TChannelPeer();
  TChannelPeer(const TChannelPeer&) = delete;
  TChannelPeer& operator=(const TChannelPeer&) = delete;

  void Send(const std::string& line);
  // Sends what is queued, then closes.
  void Finish();
  bool Gone() const { return gone_; }
  // Called once when the client goes away before Finish.
  std::function<void()> OnGone;

 private:
  friend class TLocalChannel;
  QLocalSocket* socket_;
  bool gone_ = false;
  bool finished_ = false;
  bool asked_ = false;
};

// The server's side: listens on the home's socket while open.
class TLocalChannel {
 public:
  TLocalChannel();
  ~TLocalChannel();  // Close()
  TLocalChannel(const TLocalChannel&) = delete;
  TLocalChannel& operator=(const TLocalChannel&) = delete;

  // Binds HOME/tallimo.sock (a file left by a server that was killed is replaced: the caller holds
  // the home's lock). False with the reason in error.
  bool Open(const std::string& home, std::string& error);
  // Stops listening, drops the clients and removes the socket file.
  void Close();
  // A client's request line (without the line end).
  std::function<void(const std::shared_ptr<TChannelPeer>& peer, const std::string& line)> OnRequest;

 private:
  void Accept();
  std::string path_;
  int dirFd_ = -1;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<std::shared_ptr<TChannelPeer>> peers_;
};

// The client's side. Sends one request to the server of `home` and hands every answer line to
// onLine until the server closes. kAnswered; kNoServer when no server listens on the home's
// socket (none, or a file left by a server that was killed); kFailed with error otherwise (e.g.
// the socket is not ours to use).
enum class TAsked { kAnswered, kNoServer, kFailed };
TAsked AskHomeServer(const std::string& home, const std::string& request,
                  const std::function<void(const std::string& line)>& onLine, std::string& error);

// The path that reaches `name` in the folder `dirFd` refers to, short enough for a socket address
// however long the folder's own path is.
std::string SocketPathVia(int dirFd, const std::string& folder, const std::string& name);

}  // namespace tallimo::app
