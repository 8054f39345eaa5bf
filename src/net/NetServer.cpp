// The socket transport; see NetServer.h.
#include "net/NetServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <malloc.h>

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <optional>
#include <cstring>
#include <iterator>

#include "core/CrashReport.h"
#include "core/HandlerLock.h"
#include "core/StatusLog.h"
#include "core/TextHelpers.h"
#include "net/Dispatcher.h"
#include "net/EventThread.h"
#include "net/Limits.h"
#include "net/Listing.h"
#include "net/Metrics.h"
#include "net/Reply.h"
#include "net/ServerObserver.h"
#include "net/SocketList.h"
#include "net/Workers.h"

namespace tallimo::net {

namespace {

// The request context keeps at most this much of the address (a dotted IPv4 address always fits;
// an IPv6 address up to its longest text).
constexpr size_t kMaxAddress = INET6_ADDRSTRLEN - 1;
// epoll tags that are not connections (a connection's tag is its address): the wake-up, and the
// listeners from kTagListener on (tag - kTagListener is the listener's index).
constexpr uint64_t kTagWake = 3;
constexpr uint64_t kTagListener = 16;
constexpr uint64_t kMaxListeners = 1024;

// Where the crash reports of the events say the failure happened.
constexpr const char* kAcceptWhere[2] = {"fMain.ServerSocketAccept", "fMain.SecondServerAccept"};
constexpr const char* kReadWhere = "fMain.ServerSocketClientRead";
// A worker's reply with more bytes than this is sent from its lines as they are (each send
// gathers many of them) instead of from one copy of the whole reply.
constexpr size_t kLinesReplyBytes = 64 * 1024;
constexpr int kLinesPerSend = 256;  // lines gathered by one send (two pieces each)

// A socket of the address's family bound to address and port and listening. -1 with errno set.
int OpenListener(const TIpAddress& address, uint16_t port) {
  const bool v4 = address.IsV4();
  const int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_storage storage {};
  socklen_t len;
  if (v4) {
    auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
    addr->sin_family = AF_INET;
    std::memcpy(&addr->sin_addr, address.bytes.data() + 12, 4);
    addr->sin_port = htons(port);
    len = sizeof *addr;
  } else {
    auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
    addr->sin6_family = AF_INET6;
    std::memcpy(&addr->sin6_addr, address.bytes.data(), 16);
    addr->sin6_port = htons(port);
    len = sizeof *addr;
  }
  // An IPv6 listener takes IPv6 clients only; IPv4 clients come through the IPv4 listeners.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (!v4 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 ||
      ::listen(fd, TNetServer::kListenBacklog) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage storage {};
  socklen_t len = sizeof storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &len) != 0) return 0;
  if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

std::time_t MonotonicSeconds() {
  return static_cast<std::time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::steady_clock::now().time_since_epoch())
                                      .count());
}

bool Gone(int error) {  // the peer closed or reset the connection: no failure to report
  return error == ECONNRESET || error == EPIPE || error == ECONNABORTED || error == ETIMEDOUT;
}

// A failed socket call (errno), reported as the transport reports it.
void ReportSocketError(const char* api) {
  const int error = errno;
  core::ReportCrash("fMain.ServerSocketClientError",
                    std::string("Windows socket error: ") + std::strerror(error) + " (" +
                        std::to_string(error) + "), on API '" + api + "'");
}

void NotifyClients(const std::vector<std::string>& clients) {
  if (TServerObserver* observer = ServerObserver()) observer->ClientsChanged(clients);
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client of a frame that runs on a worker: what the handler sends goes to the event thread,
// which queues it on the connection in the order sent.
class TWorkerLink : public TClientLink {
 public:
  TWorkerLink(TConnection* conn, std::string address)
      : conn_(conn), address_(std::move(address)) {}
  void SendText(std::string bytes) override {
    TConnection* conn = conn_;
    PostToEventThread([conn, bytes = std::move(bytes)]() mutable {
      conn->SendText(std::move(bytes));
      conn->Flush();  // progress lines go out at once
    });
  }
  bool SendFileContent(const std::string&) override { return false; }  // after the reply only
  std::string PeerAddress() const override { return address_; }
  void CloseAfterSending() override {
    TConnection* conn = conn_;
    PostToEventThread([conn] { conn->CloseAfterSending(); });
  }

 private:
  TConnection* conn_;  // kept until the frame has ended (its busy count)
  std::string address_;
};

}  // namespace

// A frame running on a worker: its own copy of the slot's context, whose Socket is the link.
struct TFrameJob {
  TConnection* conn = nullptr;
  std::unique_ptr<TWorkerLink> link;
  TRxTx rx;
  std::string bytes;  // the encoded reply, or the header of lines
  TStrings lines;     // a large reply's lines, sent after bytes as they are
  std::string file;   // the file to send after it
  bool failed = false;  // something failed around the handler: the connection closes
};

// ---- TConnection ------------------------------------------------------------------------------

TConnection::TConnection(TNetServer* server, int fd, int32_t handle, bool listed,
                         std::string address, uint16_t port)
    : server_(server), fd_(fd), handle_(handle), listed_(listed), port_(port),
      address_(std::move(address)) {}

TConnection::~TConnection() {
  for (TItem& item : out_) {
    if (item.fd >= 0) ::close(item.fd);
  }
  if (fd_ >= 0) ::close(fd_);
}

void TConnection::SendText(std::string bytes) {
  AssertEventThread();
  if (bytes.empty() || closed_) return;
  server_->AddUnsent(this, static_cast<int64_t>(bytes.size()));
  // Small replies share one item, so that a burst of them goes out in one send.
  if (!out_.empty() && out_.back().PlainText() && out_.back().bytes.size() < kReadChunk) {
    out_.back().bytes += bytes;
  } else {
    TItem item;
    item.bytes = std::move(bytes);
    out_.push_back(std::move(item));
  }
  // Inside a turn the connection is written once its frames have run.
  if (busy_ == 0 && !writableWait_) server_->Pump(this);
}

void TConnection::SendLines(std::string header, TStrings lines) {
  AssertEventThread();
  if (closed_) return;
  TItem item;
  item.linesHeld = lines.capacity() * sizeof(std::string);
  for (const std::string& line : lines) item.linesHeld += line.capacity();
  server_->AddUnsent(this, static_cast<int64_t>(header.size() + BlockBytes(lines)));
  item.bytes = std::move(header);
  item.lines = std::move(lines);
  out_.push_back(std::move(item));
  if (busy_ == 0 && !writableWait_) server_->Pump(this);
}

bool TConnection::SendFileContent(const std::string& path) {
  AssertEventThread();
  if (closed_ || path.empty()) return false;
  TItem item;
  item.path = path;
  out_.push_back(std::move(item));
  ++files_;
  if (busy_ == 0 && !writableWait_) server_->Pump(this);
  return true;
}

void TConnection::Flush() {
  AssertEventThread();
  if (!closed_ && !writableWait_) server_->Pump(this);
}

void TConnection::CloseAfterSending() {
  AssertEventThread();
  closing_ = true;
}

bool TConnection::AcceptsRequests() const {
  return !closed_ && !closing_ && !paused_ && unsent_ <= kOutputHighWater &&
         files_ < kMaxQueuedFiles;
}

void TConnection::FrameDone() {
  ++frames_;
  Measure();
}

size_t TConnection::HeldBytes() {
  size_t bytes = slot_ != nullptr ? slot_->HeldBytes() : 0;
  for (const TItem& item : out_)
    bytes += sizeof(TItem) + item.bytes.capacity() + item.path.capacity() + item.linesHeld;
  return bytes;
}

void TConnection::Measure() {
  held_ = HeldBytes();
  peak_ = std::max(peak_, held_);
}

// ---- TNetServer -------------------------------------------------------------------------------

TNetServer::TNetServer(QObject* parent)
    : QObject(parent), maxReceiveTotal_(kMaxTotalReceiveBytes),
      maxOutputTotal_(kMaxTotalOutputBytes), idleMs_(kIdleTimeoutMs),
      maxPerAddress_(kDefaultMaxPerAddress), scratch_(new char[kReadChunk]) {
  std::string error;
  TAccessRules::Parse(kDefaultAllow, rules_, error);
  ParseListenList(kDefaultListen, listenAddresses_, error);
  loop_ = dynamic_cast<TEpollLoop*>(QAbstractEventDispatcher::instance());
  epollFd_ = loop_ != nullptr ? loop_->EpollFd() : ::epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev {};
  ev.events = EPOLLIN;
  ev.data.u64 = kTagWake;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  if (loop_ != nullptr) {
    loop_->SetForeignHandler([this](const epoll_event* ready, int count) { Turn(ready, count); });
  } else {
    notifier_ = new QSocketNotifier(epollFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Turn(); });
  }
  tick_ = new QTimer(this);
  connect(tick_, &QTimer::timeout, this, [this] { Tick(); });
  tick_->start(1000);
  SetEventThread([this] { Wake(); });
  SetReplyMemoryCap(maxOutputTotal_);
}

TNetServer::~TNetServer() {
  if (!statusWord_.empty()) UnregisterFamily(statusWord_);
  Deactivate();
  workers_.reset();  // every handler has ended (Deactivate waited)
  RunPosted();
  for (TConnection* conn : closed_) {
    ReleaseSlot(conn);
    delete conn;
  }
  closed_.clear();
  ClearEventThread();
  core::SetHandlerThreads(false);
  SetUnsentTotal(0);
  delete notifier_;
  if (loop_ != nullptr) {
    // The set is the main loop's: only what was put in it here leaves it.
    loop_->SetForeignHandler(nullptr);
    ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, wakeFd_, nullptr);
  } else {
    ::close(epollFd_);
  }
  ::close(wakeFd_);
}

void TNetServer::SetListenAddresses(std::vector<TIpAddress> addresses) {
  assert(!addresses.empty() && listeners_.empty());
  listenAddresses_ = std::move(addresses);
  listenDefault_ = false;
}

void TNetServer::SetTotalLimits(int64_t receiveBytes, int64_t outputBytes, int idleMs) {
  maxReceiveTotal_ = receiveBytes > 0 ? receiveBytes : kMaxTotalReceiveBytes;
  maxOutputTotal_ = outputBytes > 0 ? outputBytes : kMaxTotalOutputBytes;
  idleMs_ = idleMs > 0 ? idleMs : kIdleTimeoutMs;
  SetReplyMemoryCap(maxOutputTotal_);
  // A short idle time is looked at more often than once a second.
  tick_->start(std::clamp(idleMs_ / 4, 50, 1000));
}

void TNetServer::SetWorkers() {
  if (workers_) return;
  // One handler runs at a time: an allocator arena per worker thread would only keep each
  // thread's share of a burst of listings from going back to the system.
  ::mallopt(M_ARENA_MAX, 2);
  workers_ = std::make_unique<TWorkers>(kMaxWorkerThreads);
  core::SetHandlerThreads(true);
}

bool TNetServer::Activate(uint16_t port, uint16_t port2, std::string& error) {
  assert(listeners_.empty());
  const uint16_t wanted[2] = {port, port2};
  for (int which = 0; which < 2; ++which) {
    uint16_t actual = wanted[which];  // port 0: the port the first address got, on every address
    for (const TIpAddress& address : listenAddresses_) {
      const int fd = OpenListener(address, actual);
      if (fd < 0) {
        // Every address by default: an IPv6 the machine does not have is left out.
        if (listenDefault_ && !address.IsV4() && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL))
          continue;
        const std::string shown = address.IsV4() ? address.Text() : "[" + address.Text() + "]";
        error = "port " + std::to_string(wanted[which]) + " of " + shown + ": " + std::strerror(errno);
        Deactivate();
        return false;
      }
      actual = LocalPort(fd);
      const size_t index = listeners_.size();
      assert(index < kMaxListeners);
      listeners_.push_back({fd, which});
      epoll_event ev {};
      ev.events = EPOLLIN;
      ev.data.u64 = kTagListener + index;
      ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    }
    ports_[which] = actual;
  }
  return true;
}

void TNetServer::Deactivate() {
  // The second port's listeners, then the first's.
  for (int which : {1, 0}) {
    for (TListener& listener : listeners_) {
      if (listener.which != which || listener.fd < 0) continue;
      ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, listener.fd, nullptr);
      ::close(listener.fd);
      listener.fd = -1;
    }
    ports_[which] = 0;
  }
  listeners_.clear();
  const bool hadClients = !clients_.empty();
  const std::vector<TConnection*> live = connections_;
  for (TConnection* conn : live) {
    conn->listed_ = false;  // the list is emptied at once below
    Close(conn);
  }
  clients_.clear();
  if (hadClients) NotifyClients(clients_);
  // The handlers still running end (every wait of theirs is bounded) before the data modules
  // they use may go.
  if (workers_) workers_->WaitIdle();
  if (depth_ == 0) FreeClosed();
}

void TNetServer::RegisterStatusCommand(const std::string& word) {
  statusWord_ = word;
  RegisterFamily(word, [this](TRxTx& rx) { StatusCommand(rx); });
}

void TNetServer::Wake() {
  const uint64_t one = 1;
  const ssize_t ignored = ::write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void TNetServer::Turn(const epoll_event* ready, int count) {
  // After SIGTERM the loop is about to end: run nothing more.
  if (StopRequested()) return;
  ++depth_;
  try {
    RunTurn(ready, count);
  } catch (...) {
    // Nothing leaves the notifier's slot. (The failures of one connection are caught closer, in
    // Guarded; this is what is left.)
    core::ReportCurrentException("fMain.ServerSocket");
  }
  --depth_;
  if (depth_ == 0) FreeClosed();
}

template <class TStep>
void TNetServer::Guarded(TConnection* conn, const char* where, TStep&& step) {
  try {
    step();
  } catch (...) {
    // Not a handler's failure (the dispatcher answers those): the connection's state is not known
    // any more, so it is closed; the others are served on.
    core::ReportCurrentException(where);
    if (conn != nullptr) Close(conn);
  }
}

void TNetServer::RunTurn(const epoll_event* ready, int count) {
  epoll_event own[kEventsPerTurn];
  const epoll_event* events = ready;
  int n = count;
  if (events == nullptr) {
    events = own;
    n = ::epoll_wait(epollFd_, own, kEventsPerTurn, 0);
  }
  // The wake-up is taken only when it was given: most turns are for sockets, and the read would
  // be a system call of each that finds nothing. A wake-up given after this read comes again.
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 != kTagWake) continue;
    uint64_t wakes = 0;
    const ssize_t ignored = ::read(wakeFd_, &wakes, sizeof wakes);
    (void)ignored;
    break;
  }
  // What the handlers' threads sent meanwhile: progress lines, ended frames.
  RunPosted();

  // Connections with frames left from the last turn are served after the ready ones, once each.
  std::deque<TConnection*> again;
  again.swap(pending_);
  for (TConnection* conn : again) conn->pending_ = false;

  const uint64_t turn = ++turn_;
  for (int i = 0; i < n && !StopRequested(); ++i) {
    const uint64_t tag = events[i].data.u64;
    if (tag == kTagWake) continue;
    if (tag >= kTagListener && tag < kTagListener + kMaxListeners) {
      const size_t index = tag - kTagListener;
      if (index >= listeners_.size()) continue;
      Guarded(nullptr, kAcceptWhere[listeners_[index].which], [&] { AcceptAll(index); });
      continue;
    }
    auto* conn = reinterpret_cast<TConnection*>(tag);
    if (conn->closed_) continue;
    const uint32_t ev = events[i].events;
    Guarded(conn, kReadWhere, [&] { ConnectionEvent(conn, ev, turn); });
  }
  for (TConnection* conn : again) {
    if (StopRequested()) break;
    if (conn->closed_ || conn->servedTurn_ == turn) continue;
    conn->servedTurn_ = turn;
    Guarded(conn, kReadWhere, [&] { Serve(conn, false); });
  }
  EnforceOutputCap();
  if (!pending_.empty()) Wake();
}

void TNetServer::ConnectionEvent(TConnection* conn, uint32_t ev, uint64_t turn) {
  if ((ev & (EPOLLERR | EPOLLHUP)) != 0) {  // reset by the peer: nothing more can be delivered
    Close(conn);
    return;
  }
  if ((ev & EPOLLOUT) != 0) {
    conn->writableWait_ = false;
    Pump(conn);
    if (conn->closed_) return;
  }
  if ((ev & (EPOLLIN | EPOLLRDHUP)) != 0) {
    conn->servedTurn_ = turn;
    Serve(conn, true);
  } else {
    UpdateEvents(conn);
  }
}

void TNetServer::AcceptAll(size_t listener) {
  const int which = listeners_[listener].which;
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_storage addr {};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listeners_[listener].fd, reinterpret_cast<sockaddr*>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    const char* const where = kAcceptWhere[which];
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        core::ReportCrash(where, std::string("accept: ") + std::strerror(errno));
      }
      return;
    }
    const std::optional<TIpAddress> peer = TIpAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&addr));
    if (!peer) {  // not a TCP/IP client: nothing to serve
      ::close(fd);
      continue;
    }
    // An IPv4 client seen as ::ffff:a.b.c.d is a.b.c.d (Text and the rules take it so).
    const std::string address = peer->Text();
    if (!rules_.Allows(*peer)) {
      // Metrics: refused, not allowed.
      Metrics().Refused(TRefusal::kNotAllowed);
      Reject(fd, FailureLine(where, "Connections from " + address + " are not allowed"));
      const std::string line = refusalLog_.Refused(address, MonotonicSeconds());
      if (!line.empty()) {
        try {
          core::StatusLog(line);
        } catch (...) {
          core::ReportCurrentException(where);
        }
      }
      continue;
    }
    if (SocketList.InUseCount() >= TSocketList::kSlots) {
      Metrics().Refused(TRefusal::kServerFull);  // Metrics: refused, server full
      Reject(fd, FailureLine(where, "Server full: all " + std::to_string(TSocketList::kSlots) +
                                        " connection slots are in use"));
      continue;
    }
    auto share = perAddress_.find(address);
    if (maxPerAddress_ > 0 && share != perAddress_.end() && share->second >= maxPerAddress_) {
      Metrics().Refused(TRefusal::kPerAddress);  // Metrics: refused, too many from one address
      Reject(fd, FailureLine(where, "Too many connections from " + address + ": at most " +
                                        std::to_string(maxPerAddress_) + " from one address"));
      continue;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const uint16_t peerPort = addr.ss_family == AF_INET6
                                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    auto* conn = new TConnection(this, fd, nextHandle_++, which == 0, address, peerPort);
    if (nextHandle_ == INT32_MAX) nextHandle_ = 1;
    conn->lastReceiveMs_ = NowMs();
    TSocketFifo& slot = SocketList.Allocate(conn->handle_);
    slot.Rx.Socket = conn;
    slot.Rx.Address = conn->address_.substr(0, kMaxAddress);
    conn->slot_ = &slot;
    epoll_event ev {};
    conn->events_ = ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = reinterpret_cast<uint64_t>(conn);
    ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
    connections_.push_back(conn);
    Metrics().Accepted();  // Metrics: a connection opened
    ++perAddress_[address];
    if (conn->listed_) {
      clients_.push_back(conn->address_);
      NotifyClients(clients_);
    }
  }
}

void TNetServer::Reject(int fd, const std::string& line) {
  ++rejected_;
  const std::string bytes = line + "\r\n";
  const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;
  ::shutdown(fd, SHUT_WR);
  // Whatever the client sent already is taken, so that closing does not reset the connection
  // before the line is read.
  char buf[4096];
  for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

void TNetServer::Serve(TConnection* conn, bool readable) {
  if (conn->busy_ > 0) {
    // Its handler runs further out (this is a nested turn): it is neither read nor run until
    // that handler returns; UpdateEvents stops its read events meanwhile.
    UpdateEvents(conn);
    return;
  }
  if (readable && !conn->paused_ && !conn->readEof_ && !conn->closing_ && MayRead(conn)) {
    ReadOnce(conn);
  }
  if (conn->closed_) return;
  TQueueState state = TQueueState::kIdle;
  if (conn->AcceptsRequests()) {
    {
      // Its handlers run from here (nested turns see it busy), also when a frame fails.
      ++conn->busy_;
      struct TBusyEnd {
        TConnection* conn;
        ~TBusyEnd() { --conn->busy_; }
      } busyEnd{conn};
      std::function<void()> toWorker;
      if (workers_) toWorker = [this, conn] { StartOnWorker(conn); };
      state = DispatchQueued(*conn->slot_, kFramesPerTurn, toWorker);
    }
    if (conn->closed_) return;
    CountReceived(conn);
    if (state == TQueueState::kWorking) {  // its frame runs on a worker: nothing more until then
      conn->framesLeft_ = false;
      Pump(conn);  // the replies of the frames that ran before it
      if (!conn->closed_) UpdateEvents(conn);
      return;
    }
  } else if (!conn->closing_) {
    state = TQueueState::kMore;  // frames may wait until the output drains
  }
  conn->framesLeft_ = state == TQueueState::kMore;
  if (state == TQueueState::kMore && conn->AcceptsRequests() && !conn->pending_) {
    conn->pending_ = true;
    pending_.push_back(conn);
  }
  // The peer sent everything it will send: finish what is queued, then close.
  if (conn->readEof_ && state == TQueueState::kIdle) conn->closing_ = true;
  Pump(conn);
  if (conn->closed_) return;
  // Frames held back by output that this send has drained at once (below the high-water mark
  // without ever pausing): nothing else would bring them back, so they go on next turn.
  if (conn->framesLeft_ && !conn->pending_ && conn->AcceptsRequests()) {
    conn->pending_ = true;
    pending_.push_back(conn);
    if (depth_ == 0) Wake();
  }
  UpdateEvents(conn);
}

void TNetServer::ReadOnce(TConnection* conn) {
  // Frames are still waiting from the last read: take no more bytes before they have run.
  if (conn->framesLeft_) return;
  const ssize_t n = ::recv(conn->fd_, scratch_.get(), kReadChunk, 0);
  if (n > 0) {
    Metrics().BytesIn(static_cast<uint64_t>(n));  // Metrics: bytes received
    conn->slot_->Write(scratch_.get(), static_cast<int32_t>(n));
    conn->lastReceiveMs_ = NowMs();
    CountReceived(conn);
    conn->held_ = conn->HeldBytes();
    conn->peak_ = std::max(conn->peak_, conn->held_);
    return;
  }
  if (n == 0) {
    conn->readEof_ = true;
    return;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
  if (!Gone(errno)) ReportSocketError("recv");
  Close(conn);
}

bool TNetServer::MayRead(const TConnection* conn) const {
  // A connection holding part of a frame leaves room for a few reads of new requests.
  const int64_t room = conn->received_ > 0 ? int64_t{16} * kReadChunk : 0;
  return receivedTotal_ + kReadChunk + room <= maxReceiveTotal_;
}

void TNetServer::CountReceived(TConnection* conn) {
  const int64_t now = conn->slot_ != nullptr && !conn->closed_ ? conn->slot_->Available() : 0;
  if (now > conn->received_) passedSinceTrim_ += now - conn->received_;
  receivedTotal_ += now - conn->received_;
  conn->received_ = now;
}

void TNetServer::AddUnsent(TConnection* conn, int64_t bytes) {
  if (bytes > 0) passedSinceTrim_ += bytes;
  if (conn->unsent_ == 0 && bytes > 0) conn->sendWaitSinceMs_ = NowMs();
  conn->unsent_ += bytes;
  unsentTotal_ += bytes;
  SetUnsentTotal(unsentTotal_);
}

void TNetServer::StartOnWorker(TConnection* conn) {
  ++conn->busy_;  // until FrameFinished
  TSocketFifo& slot = *conn->slot_;
  if (TServerObserver* observer = ServerObserver()) observer->ShowRequest(*slot.Rx.Lines);
  auto job = std::make_shared<TFrameJob>();
  job->conn = conn;
  job->link = std::make_unique<TWorkerLink>(conn, conn->address_);
  job->rx = slot.Rx;
  job->rx.Socket = job->link.get();
  workers_->Submit([this, job] {
    try {
      RunFrame(job->rx);
      const TStrings& reply = *job->rx.Reply;
      const size_t total = reply.size() >= 2 ? BlockBytes(reply) : 0;
      if (total > kLinesReplyBytes) {
        job->bytes = BlockHeader(total);
        job->lines = std::move(*job->rx.Reply);
        job->rx.Reply->clear();
      } else {
        job->bytes = EncodeReply(reply);
      }
      job->file = core::Trim(job->rx.SendFile);
    } catch (...) {
      core::ReportCurrentException(kReadWhere);
      job->failed = true;
    }
    PostToEventThread([this, job] {
      Guarded(job->conn, kReadWhere, [&] { FrameFinished(job); });
    });
  });
}

void TNetServer::FrameFinished(const std::shared_ptr<TFrameJob>& job) {
  TConnection* conn = job->conn;
  // Still busy while its reply is queued: a close meanwhile (the client went, a limit) leaves
  // the slot, and the request objects the reply was built in, bound until the end.
  if (job->failed) Close(conn);
  if (!conn->closed_ && !job->bytes.empty()) {
    if (TServerObserver* observer = ServerObserver())
      observer->ShowReply(job->lines.empty() ? *job->rx.Reply : job->lines);
    if (job->lines.empty()) conn->SendText(std::move(job->bytes));
    else conn->SendLines(std::move(job->bytes), std::move(job->lines));
  }
  if (!conn->closed_ && !job->file.empty()) conn->SendFileContent(job->file);
  if (!conn->closed_) {
    conn->FrameDone();
    conn->slot_->ReleaseObjects(kKeepAfterFrame);
  }
  --conn->busy_;
  if (conn->closed_) {
    if (conn->busy_ == 0) ReleaseSlot(conn);
    return;
  }
  // The frames that waited behind it.
  Serve(conn, false);
}

void TNetServer::EnforceOutputCap() {
  while (unsentTotal_ > maxOutputTotal_) {
    TConnection* largest = nullptr;
    for (TConnection* conn : connections_) {
      if (largest == nullptr || conn->unsent_ > largest->unsent_) largest = conn;
    }
    if (largest == nullptr || largest->unsent_ == 0) return;
    ++capClosed_;
    Close(largest);
  }
}

void TNetServer::Tick() {
  if (StopRequested()) return;
  ++depth_;
  try {
    const int64_t now = NowMs();
    const std::vector<TConnection*> live = connections_;
    for (TConnection* conn : live) {
      if (conn->closed_ || conn->busy_ > 0) continue;
      if (conn->unsent_ > 0 && now - conn->sendWaitSinceMs_ > idleMs_) {
        ++idleClosed_;  // takes nothing of what it asked for
        Close(conn);
      } else if (conn->received_ > 0 && !conn->paused_ && !conn->closing_ &&
                 now - conn->lastReceiveMs_ > idleMs_) {
        ++idleClosed_;  // part of a frame, and nothing more comes
        conn->SendText(FailureLine(kReadWhere, "No complete request within " +
                                                   std::to_string(idleMs_ / 1000) + " seconds") +
                       "\r\n");
        conn->CloseAfterSending();
        conn->slot_->Clear();
        CountReceived(conn);
        Pump(conn);
      }
    }
    EnforceOutputCap();
    // After a burst (this much memory of queues and replies has come and gone since the last
    // time) and once little is held, what the allocator keeps unused goes back to the system.
    const int64_t held = receivedTotal_ + unsentTotal_ + BuildingTotal();
    if (passedSinceTrim_ >= kTrimAfterFreedBytes && held < kTrimAfterFreedBytes) {
      ::malloc_trim(0);
      passedSinceTrim_ = 0;
    }
  } catch (...) {
    core::ReportCurrentException("fMain.ServerSocket");
  }
  --depth_;
  if (depth_ == 0) FreeClosed();
}

void TNetServer::Pump(TConnection* conn) {
  if (conn->closed_) return;
  if (!WriteQueued(conn)) return;
  if (conn->out_.empty()) {
    conn->writableWait_ = false;
    if (conn->closing_) {
      Close(conn);
      return;
    }
  }
  if (conn->unsent_ > kMaxOutputBytes) {  // one reply beyond every bound, to a slow reader
    Close(conn);
    return;
  }
  UpdateBackpressure(conn);
  UpdateEvents(conn);
}

bool TNetServer::WriteQueued(TConnection* conn) {
  while (!conn->out_.empty()) {
    TConnection::TItem& item = conn->out_.front();
    const bool header = item.offset < item.bytes.size();
    if (header || item.line < item.lines.size()) {
      switch (header ? SendSome(conn, item) : SendLinesSome(conn, item)) {
        case TSent::kSome:
          continue;
        case TSent::kSocketFull:
          return true;
        case TSent::kFailed:
          Close(conn);
          return false;
      }
    }
    if (item.path.empty()) {  // a text, sent
      conn->out_.pop_front();
      continue;
    }
    if (!NextFileChunk(conn, item)) {  // a file, sent or skipped
      conn->out_.pop_front();
      --conn->files_;
    }
  }
  return true;
}

TNetServer::TSent TNetServer::SendFailed(TConnection* conn) {
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    conn->writableWait_ = true;
    return TSent::kSocketFull;
  }
  if (!Gone(errno)) ReportSocketError("send");
  return TSent::kFailed;
}

void TNetServer::CountSent(TConnection* conn, int64_t n) {
  Metrics().BytesOut(static_cast<uint64_t>(n));  // Metrics: bytes sent
  AddUnsent(conn, -n);
  // The wait for the client counts from here while bytes are left (AddUnsent starts it anew).
  if (n > 0 && conn->unsent_ > 0) conn->sendWaitSinceMs_ = NowMs();
}

TNetServer::TSent TNetServer::SendSome(TConnection* conn, TConnection::TItem& item) {
  ssize_t n;
  do {
    n = ::send(conn->fd_, item.bytes.data() + item.offset, item.bytes.size() - item.offset,
               MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SendFailed(conn);
  item.offset += static_cast<size_t>(n);
  CountSent(conn, n);
  return TSent::kSome;
}

TNetServer::TSent TNetServer::SendLinesSome(TConnection* conn, TConnection::TItem& item) {
  static const char kLineEnd[2] = {'\r', '\n'};
  iovec iov[2 * kLinesPerSend];
  size_t count = 0;
  size_t offset = item.lineOffset;
  for (size_t i = item.line; i < item.lines.size() && count + 2 <= std::size(iov); ++i) {
    const std::string& line = item.lines[i];
    if (offset < line.size()) {
      iov[count++] = {const_cast<char*>(line.data()) + offset, line.size() - offset};
      offset = line.size();
    }
    const size_t endSent = offset - line.size();  // of its CR LF
    iov[count++] = {const_cast<char*>(kLineEnd) + endSent, 2 - endSent};
    offset = 0;
  }
  msghdr message {};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(conn->fd_, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SendFailed(conn);
  // The lines sent whole give their memory back at once.
  for (size_t left = static_cast<size_t>(n); left > 0;) {
    std::string& line = item.lines[item.line];
    const size_t rest = line.size() + 2 - item.lineOffset;
    if (left < rest) {
      item.lineOffset += left;
      break;
    }
    left -= rest;
    std::string().swap(line);
    ++item.line;
    item.lineOffset = 0;
  }
  CountSent(conn, n);
  return TSent::kSome;
}

bool TNetServer::NextFileChunk(TConnection* conn, TConnection::TItem& item) {
  if (item.fd < 0) {
    item.fd = OpenFileToSend(item.path);
    if (item.fd < 0) return false;  // no longer there or not to be sent: skipped
  }
  item.bytes.resize(kFileChunk);
  ssize_t got;
  do {
    got = ::read(item.fd, item.bytes.data(), kFileChunk);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {  // the end (or a read failure: the rest is skipped)
    ::close(item.fd);
    item.fd = -1;
    return false;
  }
  item.bytes.resize(static_cast<size_t>(got));
  item.offset = 0;
  AddUnsent(conn, got);
  return true;
}

void TNetServer::UpdateBackpressure(TConnection* conn) {
  if (!conn->paused_ &&
      (conn->unsent_ > kOutputHighWater || conn->files_ >= kMaxQueuedFiles)) {
    conn->paused_ = true;
  } else if (conn->paused_ && conn->unsent_ < kOutputLowWater &&
             conn->files_ < kMaxQueuedFiles) {
    conn->paused_ = false;
    if (!conn->pending_ && !conn->closing_) {
      conn->pending_ = true;
      pending_.push_back(conn);
      if (depth_ == 0) Wake();
    }
  }
}

void TNetServer::UpdateEvents(TConnection* conn) {
  if (conn->closed_) return;
  uint32_t wanted = 0;
  if (conn->busy_ == 0 && !conn->paused_ && !conn->readEof_ && !conn->closing_) {
    wanted |= EPOLLIN | EPOLLRDHUP;
  }
  if (conn->writableWait_) wanted |= EPOLLOUT;
  if (wanted == conn->events_) return;
  epoll_event ev {};
  ev.events = wanted;
  ev.data.u64 = reinterpret_cast<uint64_t>(conn);
  ::epoll_ctl(epollFd_, EPOLL_CTL_MOD, conn->fd_, &ev);
  conn->events_ = wanted;
}

void TNetServer::Close(TConnection* conn) {
  if (conn->closed_) return;
  conn->closed_ = true;
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, conn->fd_, nullptr);
  ::close(conn->fd_);
  conn->fd_ = -1;
  for (TConnection::TItem& item : conn->out_) {
    if (item.fd >= 0) ::close(item.fd);
  }
  conn->out_.clear();
  AddUnsent(conn, -conn->unsent_);
  conn->files_ = 0;
  receivedTotal_ -= conn->received_;
  conn->received_ = 0;
  auto live = std::find(connections_.begin(), connections_.end(), conn);
  if (live != connections_.end()) connections_.erase(live);
  pending_.erase(std::remove(pending_.begin(), pending_.end(), conn), pending_.end());
  conn->pending_ = false;
  Metrics().Closed();  // Metrics: a connection closed
  auto share = perAddress_.find(conn->address_);
  if (share != perAddress_.end() && --share->second <= 0) perAddress_.erase(share);
  if (conn->listed_) {
    auto it = std::find(clients_.begin(), clients_.end(), conn->address_);
    if (it != clients_.end()) {
      clients_.erase(it);
      NotifyClients(clients_);
    }
  }
  // The slot is free at once unless a handler of the connection still runs; the object itself
  // goes at the end of the outermost turn, since events of this turn may still name it.
  if (conn->busy_ == 0) ReleaseSlot(conn);
  closed_.push_back(conn);
}

void TNetServer::ReleaseSlot(TConnection* conn) {
  if (conn->slot_ == nullptr) return;
  conn->slot_ = nullptr;
  try {
    SocketList.Deallocate(conn->handle_);  // gives back what the slot holds
  } catch (...) {
    core::ReportCurrentException(conn->listed_ ? "fMain.ServerSocketClientDisconnect"
                                               : "fMain.SecondServerClientDisconnect");
  }
}

void TNetServer::FreeClosed() {
  std::vector<TConnection*> keep;
  for (TConnection* conn : closed_) {
    if (conn->busy_ > 0) {  // a handler of it still runs; its slot stays bound until it returns
      keep.push_back(conn);
      continue;
    }
    ReleaseSlot(conn);
    delete conn;
  }
  closed_.swap(keep);
}

void TNetServer::StatusCommand(TRxTx& rx) {
  size_t total = 0;
  int files = 0;
  std::vector<std::string> lines;
  for (TConnection* conn : connections_) {
    conn->Measure();
    total += conn->held_;
    int open = 0;
    for (const TConnection::TItem& item : conn->out_) open += item.fd >= 0 ? 1 : 0;
    files += open;
    std::string state;
    if (conn->paused_) state += 'P';
    if (conn->readEof_) state += 'E';
    if (conn->closing_) state += 'C';
    lines.push_back(JoinFields({"CONN", std::to_string(conn->port_), std::to_string(conn->held_),
                                std::to_string(conn->peak_), std::to_string(conn->slot_->Available()),
                                std::to_string(conn->unsent_), std::to_string(conn->files_),
                                std::to_string(open), std::to_string(conn->frames_), state}));
  }
  AddReply(rx, JoinFields({"NETSTAT", "CONNECTIONS", std::to_string(connections_.size())}));
  AddReply(rx, JoinFields({"NETSTAT", "SLOTS", std::to_string(SocketList.InUseCount())}));
  AddReply(rx, JoinFields({"NETSTAT", "HELD", std::to_string(total)}));
  AddReply(rx, JoinFields({"NETSTAT", "OPENFILES", std::to_string(files)}));
  AddReply(rx, JoinFields({"NETSTAT", "REJECTED", std::to_string(rejected_)}));
  AddReply(rx, JoinFields({"NETSTAT", "RECEIVED", std::to_string(receivedTotal_)}));
  AddReply(rx, JoinFields({"NETSTAT", "UNSENT", std::to_string(unsentTotal_)}));
  AddReply(rx, JoinFields({"NETSTAT", "BUILDING", std::to_string(BuildingTotal())}));
  AddReply(rx, JoinFields({"NETSTAT", "IDLECLOSED", std::to_string(idleClosed_)}));
  AddReply(rx, JoinFields({"NETSTAT", "CAPCLOSED", std::to_string(capClosed_)}));
  AddReply(rx, JoinFields({"NETSTAT", "WORKERS", std::to_string(workers_ ? workers_->Threads() : 0)}));
  for (const std::string& line : lines) AddReply(rx, line);
  ReplyOK(rx);
}

}  // namespace tallimo::net
