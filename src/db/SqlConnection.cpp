#include "db/SqlConnection.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>

#include "core/HandlerLock.h"

using namespace Firebird;

namespace tallimo::db {

namespace {

constexpr const char* kNoDriver = "Requested database driver was not found";
constexpr unsigned kDialect = 3;

// Protocols with a driver; "mssql" has none.
bool HasDriver(const std::string& protocol) {
  static const char* const kDrivers[] = {"firebird-1.0", "firebird-1.5", "firebird-2.0",
                                         "firebird-2.1", "firebird-2.5", "interbase-6",
                                         "interbase-7"};
  return std::find_if(std::begin(kDrivers), std::end(kDrivers),
                      [&](const char* d) { return protocol == d; }) != std::end(kDrivers);
}

struct Status {
  Status() : wrapper(FbMaster()->getStatus()) {}
  ~Status() { wrapper.dispose(); }
  ThrowStatusWrapper wrapper;
};

std::vector<unsigned char> MakeDpb(ThrowStatusWrapper* st, const std::string& user,
                                   const std::string& password, bool create,
                                   int connectTimeout = 0) {
  IXpbBuilder* dpb = FbMaster()->getUtilInterface()->getXpbBuilder(st, IXpbBuilder::DPB, nullptr, 0);
  std::vector<unsigned char> out;
  try {
    if (!user.empty()) dpb->insertString(st, isc_dpb_user_name, user.c_str());
    if (!password.empty()) dpb->insertString(st, isc_dpb_password, password.c_str());
    dpb->insertString(st, isc_dpb_lc_ctype, "WIN1252");
    if (create) dpb->insertString(st, isc_dpb_set_db_charset, "WIN1252");
    if (connectTimeout > 0) dpb->insertInt(st, isc_dpb_connect_timeout, connectTimeout);
    const unsigned char* b = dpb->getBuffer(st);
    out.assign(b, b + dpb->getBufferLength(st));
  } catch (...) {
    dpb->dispose();
    throw;
  }
  dpb->dispose();
  return out;
}

}  // namespace

namespace {
constexpr int kOwnSignals[2] = {SIGINT, SIGTERM};

// Rolls a transaction back; when the rollback fails (the server is gone), the handle is released.
// Returns whether it was rolled back.
bool RollbackOrRelease(ITransaction* tra) {
  Status st;
  try {
    tra->rollback(&st.wrapper);
    return true;
  } catch (const FbException&) {
    tra->release();
    return false;
  }
}
}

TEngineSignalGuard::TEngineSignalGuard() {
  static_assert(sizeof(sigset_t) <= sizeof(saved_));
  static_assert(sizeof(struct sigaction) <= sizeof(actions_[0]));
  for (int i = 0; i < 2; ++i) {
    struct sigaction action {};
    sigaction(kOwnSignals[i], nullptr, &action);
    std::memcpy(actions_[i], &action, sizeof action);
  }
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::memcpy(saved_, &old, sizeof old);
}

TEngineSignalGuard::~TEngineSignalGuard() {
  for (int i = 0; i < 2; ++i) {
    struct sigaction action;
    std::memcpy(&action, actions_[i], sizeof action);
    sigaction(kOwnSignals[i], &action, nullptr);
  }
  sigset_t old;
  std::memcpy(&old, saved_, sizeof old);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

namespace {
std::atomic<bool> g_engineUsed{false};  // the client library has been started in this process
}

IMaster* FbMaster() {
  g_engineUsed.store(true, std::memory_order_relaxed);
  // Only the first call starts the client library, so only it needs the guard: every later call
  // (several per listed row) would otherwise cost six signal system calls.
  static IMaster* const master = [] {
    TEngineSignalGuard guard;
    return fb_get_master_interface();
  }();
  return master;
}

std::vector<long> FbErrorCodes(const void* fbStatus) {
  std::vector<long> codes;
  const ISC_STATUS* v = static_cast<IStatus*>(const_cast<void*>(fbStatus))->getErrors();
  // Pairs of an argument type and its value; a counted string takes two values.
  while (v != nullptr && *v != isc_arg_end) {
    if (v[0] == isc_arg_gds) codes.push_back(static_cast<long>(v[1]));
    v += v[0] == isc_arg_cstring ? 3 : 2;
  }
  return codes;
}

bool ESqlError::HasCode(long code) const {
  return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

std::string FbErrorText(const void* fbStatus) {
  char buf[1024];
  FbMaster()->getUtilInterface()->formatStatus(buf, sizeof buf,
                                               static_cast<IStatus*>(const_cast<void*>(fbStatus)));
  std::string s = buf;
  // One line: the client library separates the status vector's parts with line breaks.
  std::replace(s.begin(), s.end(), '\n', ' ');
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// ---- The executor: one thread and one attachment --------------------------------------------

// One call on the executor. The caller waits for done; the executor's thread sets everything else
// before done, under mutex.
struct TSqlConnection::TCall {
  TBody body;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  bool started = false;     // the body began (false: the executor ended before it)
  bool dead = false;        // the attachment was found broken
  bool committing = false;  // the failure came at the commit or after it: the outcome is unknown
  bool abandoned = false;   // the caller gave up waiting
  bool attaches = false;    // the connect: the client library may set its signal handlers
  std::exception_ptr error;
};

struct TSqlConnection::TExecutor {
  uint64_t generation = 0;
  std::mutex mutex;  // guards what follows
  std::condition_variable wake;
  std::deque<std::shared_ptr<TCall>> queue;
  IAttachment* att = nullptr;          // set by the connect; the executor's thread uses it
  std::string connectError;            // why the connect failed
  std::vector<ITransaction*> orphans;  // open transactions rolled back at the end
  bool quit = false;     // end once the running call returns
  bool cleanup = true;   // at the end: roll back and detach (false: drop without a call)
  bool finished = false;
  std::condition_variable ended;
  std::atomic<bool> connected{false};

  // The thread's life: the calls in order, then the end.
  static void Run(std::shared_ptr<TExecutor> self);
  // The call ends with the given failure, without running (REQUIRES: mutex held).
  static void FailUnstarted(TCall& call);
  // Pings the attachment; false (and no longer connected) when it is gone.
  bool Alive();
};

void TSqlConnection::TExecutor::FailUnstarted(TCall& call) {
  {
    std::lock_guard<std::mutex> hold(call.mutex);
    call.error = std::make_exception_ptr(ESqlError(kTimedOutText));
    call.done = true;
  }
  call.cv.notify_all();
}

bool TSqlConnection::TExecutor::Alive() {
  if (att == nullptr) return false;
  Status st;
  try {
    att->ping(&st.wrapper);
    return true;
  } catch (const FbException&) {
    connected = false;
    return false;
  }
}

void TSqlConnection::TExecutor::Run(std::shared_ptr<TExecutor> self) {
  TExecutor& ex = *self;
  for (;;) {
    std::shared_ptr<TCall> call;
    {
      std::unique_lock<std::mutex> hold(ex.mutex);
      ex.wake.wait(hold, [&] { return ex.quit || !ex.queue.empty(); });
      if (ex.quit) {
        for (const auto& waiting : ex.queue) FailUnstarted(*waiting);
        ex.queue.clear();
        break;
      }
      call = ex.queue.front();
      ex.queue.pop_front();
    }
    std::exception_ptr error;
    {
      // The thread blocks the termination signals for its whole life (ExecutorLocked), so the
      // threads the client library starts from it inherit that. Only an attach may set the
      // library's own handlers: the connect runs under the guard that puts the program's back,
      // and the other calls, several per request, need no signal system call at all.
      std::optional<TEngineSignalGuard> guard;
      if (call->attaches) guard.emplace();
      call->started = true;
      try {
        call->body(ex, *call);
      } catch (...) {
        error = std::current_exception();
      }
    }
    {
      std::lock_guard<std::mutex> hold(call->mutex);
      call->error = error;
      call->done = true;
    }
    call->cv.notify_all();
  }
  // The end: the connection no longer knows this attachment.
  std::vector<ITransaction*> orphans;
  IAttachment* att = nullptr;
  bool cleanup = false;
  {
    std::lock_guard<std::mutex> hold(ex.mutex);
    orphans.swap(ex.orphans);
    att = ex.att;
    ex.att = nullptr;
    cleanup = ex.cleanup;
  }
  if (cleanup) {
    TEngineSignalGuard guard;
    for (ITransaction* tra : orphans) RollbackOrRelease(tra);
    if (att != nullptr) {
      Status st;
      try {
        att->detach(&st.wrapper);
      } catch (const FbException&) {
        att->release();  // the server is gone: just drop it
      }
    }
  }
  ex.connected = false;
  {
    std::lock_guard<std::mutex> hold(ex.mutex);
    ex.finished = true;
  }
  ex.ended.notify_all();
}

TSqlConnection::TSqlConnection() = default;

TSqlConnection::~TSqlConnection() { Disconnect(); }

std::string TSqlConnection::ConnectString() const {
  if (HostName.empty() || HostName == "embedded") {
    if (Database.find('/') != std::string::npos) return Database;
    std::string name = Database;
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".fdb") != 0) name += ".fdb";
    return (EmbeddedFolder.empty() ? std::string(".") : EmbeddedFolder) + "/" + name;
  }
  std::string s = HostName;
  if (Port != 0) s += "/" + std::to_string(Port);
  return s + ":" + Database;
}

std::shared_ptr<TSqlConnection::TExecutor> TSqlConnection::ExecutorLocked() {
  if (exec_) return exec_;
  if (!HasDriver(Protocol)) throw ESqlError(kNoDriver);
  auto ex = std::make_shared<TExecutor>();
  ex->generation = ++generation_;
  // The connect, first in its queue; the calls behind it find its attachment or its failure.
  const std::string name = ConnectString();
  const std::string user = User;
  const std::string password = Password;
  const bool remote = !(HostName.empty() || HostName == "embedded");
  const int connectTimeout = remote ? Timeout : 0;
  auto connect = std::make_shared<TCall>();
  connect->body = [name, user, password, connectTimeout](TExecutor& e, TCall&) {
    Status st;
    IProvider* prov = FbMaster()->getDispatcher();
    IAttachment* att = nullptr;
    try {
      std::vector<unsigned char> dpb = MakeDpb(&st.wrapper, user, password, false, connectTimeout);
      att = prov->attachDatabase(&st.wrapper, name.c_str(), static_cast<unsigned>(dpb.size()),
                                 dpb.data());
    } catch (const FbException& failure) {
      prov->release();
      std::lock_guard<std::mutex> hold(e.mutex);
      e.connectError = FbErrorText(failure.getStatus());
      return;
    }
    prov->release();
    std::lock_guard<std::mutex> hold(e.mutex);
    e.att = att;
    e.connected = true;
  };
  connect->attaches = true;
  ex->queue.push_back(connect);
  // The executor's thread, and the threads the client library starts from it, never take the
  // termination signals: they go to the program's own thread.
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread(&TExecutor::Run, ex).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  exec_ = ex;
  return ex;
}

TSqlConnection::TWaited TSqlConnection::Perform(const std::shared_ptr<TExecutor>& ex,
                                                const std::shared_ptr<TCall>& call) {
  {
    std::lock_guard<std::mutex> hold(ex->mutex);
    if (ex->quit) {
      TExecutor::FailUnstarted(*call);  // given up meanwhile: the caller tries the next one
      return TWaited::kEnded;
    }
    ex->queue.push_back(call);
  }
  ex->wake.notify_one();
  const int timeout = Timeout;
  // Waits with the handler lock given up: the other handlers go on meanwhile.
  core::TWithoutHandlerLock unlocked;
  std::unique_lock<std::mutex> hold(call->mutex);
  if (timeout <= 0) {
    call->cv.wait(hold, [&] { return call->done; });
    return TWaited::kEnded;
  }
  if (call->cv.wait_for(hold, std::chrono::seconds(timeout), [&] { return call->done; })) {
    return TWaited::kEnded;
  }
  hold.unlock();
  // Too long: cancelled, from a thread of its own (a cancel may itself wait on a server that does
  // not answer). The attachment is kept alive for it by its reference.
  IAttachment* att = nullptr;
  {
    std::lock_guard<std::mutex> exHold(ex->mutex);
    att = ex->att;
    if (att != nullptr) att->addRef();
  }
  if (att != nullptr) {
    std::thread([att] {
      TEngineSignalGuard guard;
      Status st;
      try {
        att->cancelOperation(&st.wrapper, fb_cancel_raise);
      } catch (const FbException&) {
        // nothing running, or the server is gone: the abandon below settles it
      }
      att->release();
    }).detach();
  }
  hold.lock();
  if (call->cv.wait_for(hold, std::chrono::milliseconds(kCancelGraceMs), [&] { return call->done; })) {
    return TWaited::kCancelled;
  }
  call->abandoned = true;
  hold.unlock();
  Drop(ex, true);  // the next call connects anew; this one's thread ends when its call returns
  return TWaited::kAbandoned;
}

void TSqlConnection::DropLocked(const std::shared_ptr<TExecutor>& ex, bool cleanup) {
  if (exec_ != ex) return;
  exec_ = nullptr;
  // The threads' transactions on it go with it. Each thread keeps a mark of its lost one, so
  // that its next statement or Commit fails as lost instead of running in a transaction of its
  // own on the next attachment.
  std::vector<ITransaction*> orphans;
  for (auto& [thread, t] : transactions_) {
    if (t.generation == ex->generation && t.tra != nullptr) {
      orphans.push_back(t.tra);
      t.tra = nullptr;
    }
  }
  {
    std::lock_guard<std::mutex> hold(ex->mutex);
    ex->orphans.insert(ex->orphans.end(), orphans.begin(), orphans.end());
    ex->quit = true;
    ex->cleanup = ex->cleanup && cleanup;
  }
  ex->wake.notify_all();
}

void TSqlConnection::Drop(const std::shared_ptr<TExecutor>& ex, bool cleanup) {
  std::lock_guard<std::mutex> hold(mutex_);
  DropLocked(ex, cleanup);
}

void TSqlConnection::Call(const TBody& body, bool retryable, bool* broken) {
  if (broken != nullptr) *broken = false;
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<TExecutor> ex;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      ex = ExecutorLocked();
    }
    auto call = std::make_shared<TCall>();
    call->body = body;
    const TWaited waited = Perform(ex, call);
    if (waited == TWaited::kAbandoned) throw ESqlError(kTimedOutText);
    if (!call->error) return;  // also when the cancel came too late to stop it
    if (waited == TWaited::kCancelled) throw ESqlError(kTimedOutText);
    const bool connectFailed = call->started && !ex->connected && !call->dead;
    if (call->dead || !call->started || connectFailed) {
      // Broken, given up, or never connected: the next call makes a new attachment.
      Drop(ex, true);
    }
    const bool safe = !call->started || (call->dead && !call->committing);
    if (retryable && safe && !connectFailed && attempt == 0) continue;
    if (broken != nullptr) *broken = safe && !connectFailed;
    std::rethrow_exception(call->error);
  }
}

void TSqlConnection::Connect() {
  Call(
      [](TExecutor& e, TCall&) {
        std::lock_guard<std::mutex> hold(e.mutex);
        if (e.att == nullptr) throw ESqlError(e.connectError);
      },
      false);
}

bool TSqlConnection::Connected() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return exec_ != nullptr && exec_->connected;
}

void TSqlConnection::Run(const TWork& work) { RunWork(work, true); }

void TSqlConnection::RunWork(const TWork& work, bool restart) {
  ITransaction* tra = nullptr;
  uint64_t generation = 0;
  bool unused = false;  // the explicit transaction has had no statement yet
  TIsolation isolation = TIsolation::kSnapshot;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = transactions_.find(std::this_thread::get_id());
    if (it != transactions_.end()) {
      unused = !it->second.used;
      isolation = it->second.isolation;
      if (!exec_ || it->second.generation != exec_->generation) {
        transactions_.erase(it);
        if (!unused || !restart) throw ESqlError(kTransactionLostText);
        tra = nullptr;
      } else {
        tra = it->second.tra;
        generation = it->second.generation;
        it->second.used = true;
      }
    }
  }
  if (unused && tra == nullptr) {
    // Lost with its attachment before anything ran in it: started anew, as if just now.
    StartTransaction(isolation);
    RunWork(work, false);
    return;
  }
  bool broken = false;
  try {
    RunCall(work, tra, generation, &broken);
  } catch (...) {
    if (!(unused && restart && broken)) throw;
    // The attachment was found broken by the transaction's first statement: nothing was done in
    // the transaction, so it starts anew on a new attachment and the statement runs there.
    Rollback();  // only forgets it: it went with its attachment
    StartTransaction(isolation);
    RunWork(work, false);
  }
}

void TSqlConnection::RunCall(const TWork& work, ITransaction* tra, uint64_t generation, bool* broken) {
  Call(
      [work, tra, generation](TExecutor& e, TCall& call) {
        if (e.att == nullptr) throw ESqlError(e.connectError);
        if (tra != nullptr && generation != e.generation) throw ESqlError(kTransactionLostText);
        Status st;
        ITransaction* own = nullptr;  // the automatic transaction
        try {
          if (tra == nullptr) own = e.att->startTransaction(&st.wrapper, 0, nullptr);
          work(e.att, tra != nullptr ? tra : own);
          if (own != nullptr) {
            call.committing = true;
            own->commit(&st.wrapper);
            own = nullptr;
          }
        } catch (const FbException& failure) {
          const std::string message = FbErrorText(failure.getStatus());
          if (own != nullptr) RollbackOrRelease(own);
          if (!e.Alive()) call.dead = true;
          throw ESqlError(message, FbErrorCodes(failure.getStatus()));
        } catch (...) {
          if (own != nullptr) RollbackOrRelease(own);
          throw;
        }
      },
      // Outside an explicit transaction nothing is left half done by a broken attachment: the
      // statement runs again. Inside one, the transaction is lost with it.
      tra == nullptr, broken);
}

void TSqlConnection::Disconnect() {
  std::shared_ptr<TExecutor> ex;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    ex = exec_;
    if (ex) DropLocked(ex, true);
    transactions_.clear();
  }
  if (!ex) return;
  // Waits for the rollbacks and the detach, as long as a call may take.
  core::TWithoutHandlerLock unlocked;
  std::unique_lock<std::mutex> hold(ex->mutex);
  const int timeout = Timeout;
  if (timeout <= 0) {
    ex->ended.wait(hold, [&] { return ex->finished; });
  } else {
    ex->ended.wait_for(hold, std::chrono::seconds(timeout), [&] { return ex->finished; });
  }
}

void TSqlConnection::Abandon() {
  std::lock_guard<std::mutex> hold(mutex_);
  const std::shared_ptr<TExecutor> ex = exec_;  // DropLocked clears exec_
  if (ex) DropLocked(ex, false);
  transactions_.clear();
}

void TSqlConnection::ShutdownEngine(unsigned timeoutMs) {
  if (!g_engineUsed) return;
  TEngineSignalGuard guard;
  fb_shutdown(timeoutMs, fb_shutrsn_app_stopped);
}

void TSqlConnection::CreateDatabase(const std::string& name, const std::string& user,
                                    const std::string& password) {
  TEngineSignalGuard guard;
  Status st;
  IProvider* prov = FbMaster()->getDispatcher();
  try {
    std::vector<unsigned char> dpb = MakeDpb(&st.wrapper, user, password, true);
    IAttachment* att = prov->createDatabase(&st.wrapper, name.c_str(),
                                            static_cast<unsigned>(dpb.size()), dpb.data());
    att->detach(&st.wrapper);
  } catch (const FbException& e) {
    prov->release();
    throw ESqlError(FbErrorText(e.getStatus()), FbErrorCodes(e.getStatus()));
  }
  prov->release();
}

void TSqlConnection::ExecuteDirect(const std::string& sql, const TSqlParams& params) {
  ExecuteDirectCount(sql, params);
}

bool TSqlConnection::InTransaction() const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = transactions_.find(std::this_thread::get_id());
  return it != transactions_.end() && exec_ && it->second.generation == exec_->generation;
}

void TSqlConnection::StartTransaction(TIsolation isolation) {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = transactions_.find(std::this_thread::get_id());
    if (it != transactions_.end()) {
      if (exec_ && it->second.generation == exec_->generation)
        throw ESqlError("A transaction is already active");
      transactions_.erase(it);  // lost with its attachment
    }
  }
  struct TStarted {
    ITransaction* tra = nullptr;
    uint64_t generation = 0;
  };
  auto started = std::make_shared<TStarted>();
  const bool readCommitted = isolation == TIsolation::kReadCommitted;
  Call(
      [started, readCommitted](TExecutor& e, TCall& call) {
        if (e.att == nullptr) throw ESqlError(e.connectError);
        started->tra = nullptr;
        Status st;
        // The default (no parameters) is concurrency, write, wait.
        static const unsigned char kReadCommitted[] = {isc_tpb_version3, isc_tpb_write,
                                                       isc_tpb_read_committed, isc_tpb_rec_version,
                                                       isc_tpb_wait};
        try {
          started->tra = e.att->startTransaction(&st.wrapper, readCommitted ? sizeof kReadCommitted : 0,
                                                 readCommitted ? kReadCommitted : nullptr);
          started->generation = e.generation;
        } catch (const FbException& failure) {
          const std::string message = FbErrorText(failure.getStatus());
          if (!e.Alive()) call.dead = true;
          throw ESqlError(message, FbErrorCodes(failure.getStatus()));
        }
        bool abandoned = false;
        {
          std::lock_guard<std::mutex> hold(call.mutex);
          abandoned = call.abandoned;
        }
        if (abandoned) {  // no one will use it: it ends with its attachment
          std::lock_guard<std::mutex> hold(e.mutex);
          e.orphans.push_back(started->tra);
          started->tra = nullptr;
        }
      },
      true);  // nothing is started when it fails
  std::lock_guard<std::mutex> hold(mutex_);
  if (started->tra == nullptr) throw ESqlError(kTimedOutText);
  if (!exec_ || exec_->generation != started->generation) {
    // Given up between its start and now: it ends with that attachment.
    throw ESqlError(kTransactionLostText);
  }
  transactions_[std::this_thread::get_id()] = {started->tra, started->generation, isolation, false};
}

void TSqlConnection::Commit() {
  ITransaction* tra = nullptr;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = transactions_.find(std::this_thread::get_id());
    if (it == transactions_.end()) throw ESqlError("No transaction is active");
    tra = it->second.tra;
    generation = it->second.generation;
    transactions_.erase(it);
    if (!exec_ || generation != exec_->generation) throw ESqlError(kTransactionLostText);
  }
  Call(
      [tra, generation](TExecutor& e, TCall& call) {
        if (generation != e.generation) throw ESqlError(kTransactionLostText);
        Status st;
        call.committing = true;
        try {
          tra->commit(&st.wrapper);
        } catch (const FbException& failure) {
          const std::string message = FbErrorText(failure.getStatus());
          RollbackOrRelease(tra);
          if (!e.Alive()) call.dead = true;
          throw ESqlError(message, FbErrorCodes(failure.getStatus()));
        }
      },
      false);
}

void TSqlConnection::Rollback() {
  ITransaction* tra = nullptr;
  uint64_t generation = 0;
  std::shared_ptr<TExecutor> ex;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = transactions_.find(std::this_thread::get_id());
    if (it == transactions_.end()) return;
    tra = it->second.tra;
    generation = it->second.generation;
    transactions_.erase(it);
    if (!exec_ || generation != exec_->generation) return;  // ended with its attachment
  }
  try {
    Call(
        [tra](TExecutor& e, TCall& call) {
          if (!RollbackOrRelease(tra) && !e.Alive()) call.dead = true;
        },
        false);
  } catch (...) {
    // Never fails: a transaction that cannot be rolled back ends with its attachment.
  }
}

}  // namespace tallimo::db
