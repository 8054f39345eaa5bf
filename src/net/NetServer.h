// The socket transport: two listeners with the same protocol (ServerSocket, default port 7522,
// whose clients are listed for the operator, and SecondServer, default 7523), a connection
// object per accepted client with one receive queue (its slot) and one ordered outgoing queue,
// and the accept, read, write, close events that bind and free the slots and run the frames.
//
// The loop is Qt's. All sockets sit in one epoll set that Qt watches through a single socket
// notifier, or, when the thread's event dispatcher waits on an epoll set itself
// (net/EpollLoop.h), in that set, whose wait hands their events over; each time, one bounded turn
// runs:
//   - ready listeners accept (a connection beyond the slots, or beyond its address's share, gets
//     one status line and is closed);
//   - each ready connection is read once (at most kReadChunk bytes) and runs at most
//     kFramesPerTurn frames; connections with frames left are served again next turn, after
//     every other connection had its turn (round robin), so Qt's timers, windows and signals run
//     between turns;
//   - output is written directly; only a connection whose socket is full waits for writability.
// Frames of the families that run on workers (net/Dispatcher.h, TRunOn) go to the handlers'
// threads (net/Workers.h) once SetWorkers is called: a connection has at most one frame there at a
// time and is neither read nor run meanwhile; what the handler sends (progress, the reply, the
// file) is posted back to the event thread (net/EventThread.h) and queued there in order, so the
// replies of a connection stay in the order of its requests. The other frames run in the turn.
// Everything here runs on the event thread (AssertEventThread).
// A handler that lets pending events run (processEvents) starts a nested turn: other connections
// are served inside it, its own connection is neither read nor run until the handler returns.
// A connection is never freed inside a turn; closed connections are freed at the end of the
// outermost one. Nothing leaves a turn: a failure that escapes serving a connection (none of a
// handler's: the dispatcher answers those) is reported as a crash and closes that connection,
// and the other connections are served on.
//
// The limits a connection is held to, and those over all connections, are in net/Limits.h.
#pragma once

#include <QObject>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/AccessRules.h"
#include "net/EpollLoop.h"
#include "net/RxTx.h"

class QSocketNotifier;
class QTimer;

namespace tallimo::net {

class TNetServer;
class TSocketFifo;
class TWorkers;
struct TFrameJob;

// One accepted client.
class TConnection : public TClientLink {
 public:
  TConnection(TNetServer* server, int fd, int32_t handle, bool listed, std::string address,
              uint16_t port);
  ~TConnection() override;

  // TClientLink
  void SendText(std::string bytes) override;
  bool SendFileContent(const std::string& path) override;
  std::string PeerAddress() const override { return address_; }
  void Flush() override;
  void CloseAfterSending() override;
  bool AcceptsRequests() const override;
  void FrameDone() override;

 private:
  friend class TNetServer;

  struct TItem {
    std::string bytes;  // text to send (or a file chunk read ahead)
    size_t offset = 0;  // bytes of it already sent
    // A large reply's lines, sent after the bytes (its header) each with CR LF, straight from
    // the handler's list (no copy of the whole reply is made).
    TStrings lines;
    size_t line = 0;        // the line being sent
    size_t lineOffset = 0;  // bytes of it (with its CR LF) already sent
    size_t linesHeld = 0;   // memory of the lines when queued
    std::string path;   // a file to stream after the bytes, or empty
    int fd = -1;        // the file, once its turn has come
    bool PlainText() const { return path.empty() && lines.empty(); }
  };
  // Queues a large reply: header (its first line, with CR LF), then each line with CR LF.
  void SendLines(std::string header, TStrings lines);

  size_t HeldBytes();  // the slot's memory and the outgoing queue's
  void Measure();      // updates the held and peak figures

  TNetServer* server_;
  int fd_;
  int32_t handle_;
  bool listed_;  // accepted on the first port
  uint16_t port_;
  std::string address_;  // dotted IPv4, or IPv6 text
  TSocketFifo* slot_ = nullptr;

  std::deque<TItem> out_;
  int64_t unsent_ = 0;  // text bytes in out_ not yet sent
  int files_ = 0;       // files in out_

  bool paused_ = false;   // unsent output above the high-water mark: neither read nor run
  bool readEof_ = false;  // the peer sent end-of-file (closed or half-closed)
  bool closing_ = false;  // close once everything queued is sent
  bool closed_ = false;   // socket closed; the object waits to be freed
  bool pending_ = false;  // in the server's list of connections with frames left
  bool framesLeft_ = false;  // the last run stopped before the queue's complete frames ran out
  uint64_t servedTurn_ = 0;  // the turn that served it last
  bool writableWait_ = false;  // output left that the socket did not take
  int busy_ = 0;          // handlers of this connection running (nested event runs)
  uint32_t events_ = 0;   // the epoll events asked for now

  size_t held_ = 0;  // bytes held at the last measure
  size_t peak_ = 0;  // most bytes held at any measure
  uint64_t frames_ = 0;  // frames run

  int64_t received_ = 0;        // bytes in the receive queue at the last count (the server's total)
  int64_t lastReceiveMs_ = 0;   // when bytes last came in (or the connection was accepted)
  int64_t sendWaitSinceMs_ = 0;  // when the client last took bytes, or unsent bytes appeared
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

  // Listens on both ports at every address of SetListenAddresses (default: every IPv4 and, where
  // the machine has IPv6, every IPv6 address); port 0 picks a free port, the same one on each
  // address. False with the reason in error when a port cannot be opened on an address (then
  // nothing listens). REQUIRES: not listening.
  bool Activate(uint16_t port, uint16_t port2, std::string& error);
  // The local addresses to listen on ([Net] Listen), before Activate. REQUIRES: not empty.
  void SetListenAddresses(std::vector<TIpAddress> addresses);
  // The clients that may connect ([Net] Allow; default kDefaultAllow). May change while serving
  // (SIGHUP): it holds for connections accepted from then on.
  void SetAccessRules(TAccessRules rules) { rules_ = std::move(rules); }
  const TAccessRules& AccessRules() const { return rules_; }
  // Closes the second listener, then the first, and every connection (no disconnect events).
  void Deactivate();
  uint16_t Port() const { return ports_[0]; }  // the actual ports once listening
  uint16_t Port2() const { return ports_[1]; }

  // The peer addresses of the first port's connections, in order of acceptance.
  const std::vector<std::string>& Clients() const { return clients_; }
  int ConnectionCount() const { return static_cast<int>(connections_.size()); }

  // Connections one peer address may hold (0: no share, only the slots bound them).
  void SetMaxPerAddress(int count) { maxPerAddress_ = count; }
  // The bounds over all connections (net/Limits.h; 0 keeps a default): bytes in the receive
  // queues, reply bytes being built and unsent, the idle time of a partial frame or of unsent
  // bytes no one takes.
  void SetTotalLimits(int64_t receiveBytes, int64_t outputBytes, int idleMs);
  // From now on the frames of families that run on workers go to the handlers' threads, and the
  // handler lock's assertions check (core/HandlerLock.h). Without it every frame runs in the turn.
  void SetWorkers();

  // Registers the command word (e.g. "NETSTAT") answering this server's accounting: per
  // connection the bytes held now and at most, the bytes queued in and out, files, frames run.
  // For tests and diagnosis; never registered in a normal run.
  void RegisterStatusCommand(const std::string& word);

 private:
  friend class TConnection;

  // One turn of the loop; nothing escapes it. ready: the events of a wait in the shared epoll
  // set (net/EpollLoop.h); none: the set is read here (the epoll notifier fired).
  void Turn(const epoll_event* ready = nullptr, int count = 0);
  void RunTurn(const epoll_event* ready, int count);
  // Runs one step of a turn for conn (none: a listener). A failure that escapes it is reported
  // as a crash at where, and conn is closed.
  template <class TStep>
  void Guarded(TConnection* conn, const char* where, TStep&& step);
  void ConnectionEvent(TConnection* conn, uint32_t events, uint64_t turn);
  void AcceptAll(size_t listener);
  void Reject(int fd, const std::string& line);
  void Serve(TConnection* conn, bool readable);
  // Whether the receive total leaves room for one more read of conn.
  bool MayRead(const TConnection* conn) const;
  void ReadOnce(TConnection* conn);
  // Brings the receive total up to date with conn's queue.
  void CountReceived(TConnection* conn);
  void AddUnsent(TConnection* conn, int64_t bytes);
  // Starts the frame cut into the slot on a worker; the connection is busy until it ends.
  void StartOnWorker(TConnection* conn);
  // On the event thread, when a worker's frame has ended: its reply and file are queued, and the
  // connection's next frames run.
  void FrameFinished(const std::shared_ptr<TFrameJob>& job);
  // Unsent bytes past the total cap: the connections holding the most are closed.
  void EnforceOutputCap();
  // Once a second: closes idle partial frames and unread output, gives freed memory back.
  void Tick();
  // Sends queued output as far as the socket takes it; then a closing connection with nothing
  // left, or one holding more than kMaxOutputBytes, is closed, and the backpressure follows.
  void Pump(TConnection* conn);
  // The outgoing queue in order, as far as the socket takes it. False when the connection was
  // closed (a send failed).
  bool WriteQueued(TConnection* conn);
  enum class TSent { kSome, kSocketFull, kFailed };
  // One send of the item's unsent bytes (kSocketFull: the connection waits for writability).
  TSent SendSome(TConnection* conn, TConnection::TItem& item);
  // One send (of many lines at once) of the item's unsent lines; the lines sent are freed.
  TSent SendLinesSome(TConnection* conn, TConnection::TItem& item);
  // What a send that failed (errno) means for the connection.
  TSent SendFailed(TConnection* conn);
  // n bytes of the connection went out: counted, and its wait for the client starts anew.
  void CountSent(TConnection* conn, int64_t n);
  // A file item: opened when its turn comes, then read a chunk at a time as the socket drains.
  // False when it is done: it does not open (skipped), or its end (or a read failure) is reached.
  bool NextFileChunk(TConnection* conn, TConnection::TItem& item);
  // Above the high-water mark the connection is neither read nor run; below the low-water mark it
  // goes on, with the frames that waited.
  void UpdateBackpressure(TConnection* conn);
  void UpdateEvents(TConnection* conn);
  void Close(TConnection* conn);  // closes now; freed at the end of the outermost turn
  void ReleaseSlot(TConnection* conn);
  void FreeClosed();
  void Wake();  // another turn is wanted even if no socket becomes ready
  void StatusCommand(TRxTx& rx);

  int epollFd_ = -1;
  int wakeFd_ = -1;  // eventfd in the epoll set
  QSocketNotifier* notifier_ = nullptr;  // none: the set is the main loop's own
  TEpollLoop* loop_ = nullptr;  // the main loop whose epoll set this is, if any
  struct TListener {
    int fd = -1;
    int which = 0;  // 0: the first port (listed clients), 1: the second
  };
  std::vector<TListener> listeners_;
  std::vector<TIpAddress> listenAddresses_;
  bool listenDefault_ = true;  // every address: an IPv6 the machine lacks is left out
  TAccessRules rules_;
  TRefusalLog refusalLog_;
  QTimer* tick_ = nullptr;
  std::unique_ptr<TWorkers> workers_;  // none: every frame runs in the turn
  int64_t maxReceiveTotal_;
  int64_t maxOutputTotal_;
  int idleMs_;
  int64_t receivedTotal_ = 0;  // bytes in all receive queues
  int64_t unsentTotal_ = 0;    // unsent bytes of all connections
  int64_t passedSinceTrim_ = 0;  // bytes received or queued since memory was last given back
  uint64_t idleClosed_ = 0;    // connections closed for the idle timeout
  uint64_t capClosed_ = 0;     // connections closed for the total output cap
  uint16_t ports_[2] = {0, 0};
  std::vector<TConnection*> connections_;  // live, in order of acceptance
  std::vector<TConnection*> closed_;       // closed, to be freed once not busy
  std::deque<TConnection*> pending_;       // frames left: served again next turn
  std::vector<std::string> clients_;
  std::map<std::string, int> perAddress_;  // live connections per peer address
  int maxPerAddress_;
  int depth_ = 0;  // nested turns running
  uint64_t turn_ = 0;  // turns so far
  int32_t nextHandle_ = 1;
  uint64_t rejected_ = 0;
  std::string statusWord_;
  std::unique_ptr<char[]> scratch_;  // one read's bytes
};

}  // namespace tallimo::net
