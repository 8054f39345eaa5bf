// The SQL connection over the Firebird client library's object interface.
//
// One attachment with the connection character set WIN1252, so text passes as
// Windows-1252 bytes both ways. Statements run in an automatic transaction of their own
// (committed when they succeed) unless the calling thread opened an explicit one with
// StartTransaction (each thread has its own; another thread's statements never run in it).
// Every failure raises ESqlError with the database's message text.
//
// Every call into the client library runs on the attachment's own thread (its executor); the
// caller waits at most Timeout seconds, with the handler lock given up (core/HandlerLock.h), so
// that a database that stops answering holds no more than the requests that need it:
//   - past Timeout the operation is cancelled; when it does not end within a moment (a server
//     that does not answer at all) the attachment and its thread are abandoned, and the next
//     call connects anew; the caller gets ESqlError kTimedOutText;
//   - a call that finds the attachment broken (the server restarted, the network was cut) before
//     anything was committed, outside an explicit transaction, runs once more on a new
//     attachment, so the first request after a reset succeeds;
//   - a thread's explicit transaction on an attachment that was given up is lost: its next
//     statement and its Commit raise ESqlError kTransactionLostText, its Rollback does nothing;
//   - except while no statement has run in it yet: then its first statement, finding it lost or
//     its attachment broken (not a time-out), starts it anew, once, and runs there, as if it had
//     been started just then (nothing was done in it to be lost).
// The object may be used from several threads at once; the calls of all of them run one after
// another on the executor.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace Firebird {
class IAttachment;
class ITransaction;
class IMaster;
}

namespace tallimo::db {

class ESqlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A failure the database reported: its message and the error codes of its status (isc_...).
  ESqlError(const std::string& message, std::vector<long> codes)
      : std::runtime_error(message), codes_(std::move(codes)) {}
  // The database's error codes, most general first (empty for the layer's own failures).
  const std::vector<long>& Codes() const { return codes_; }
  bool HasCode(long code) const;

 private:
  std::vector<long> codes_;
};

// The kinds of explicit transaction.
enum class TIsolation {
  kSnapshot,       // the client library's default: concurrency (one snapshot), wait for locks
  kReadCommitted,  // each statement sees what is committed when it runs; write; wait for locks
};

// An exact decimal number: value × 10^-scale ({125000, 4} is 12.5); bound as a 64-bit
// NUMERIC with that scale, so no digit passes through floating point.
struct TSqlDecimal {
  std::int64_t value = 0;
  int scale = 0;  // 0..18
  bool operator==(const TSqlDecimal&) const = default;
};

// A calendar date; bound as DATE.
struct TSqlDate {
  int year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const TSqlDate&) const = default;
};

// A date and a time of day; bound as TIMESTAMP.
struct TSqlTimestamp {
  TSqlDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int fraction = 0;  // ten-thousandths of a second, 0..9999
  bool operator==(const TSqlTimestamp&) const = default;
};

// A statement parameter or a field value: NULL, integer, floating point, text, exact decimal,
// date or date and time. Field values (TField::Value) use the first four kinds only.
//
// Every parameter reaches the database with the type of its value, never with the type of the
// column or expression it meets: the SQL layer writes each "?" of a statement as
// CAST(? AS <type>) — BIGINT, DOUBLE PRECISION, NUMERIC(18, scale), DATE, TIMESTAMP or
// VARCHAR(length) CHARACTER SET WIN1252 — so that, for example, 1.5 in "OFFRITEM * ?" stays 1.5
// on an INTEGER column. Only a NULL parameter stays a bare "?": it has no value to change.
using TSqlValue = std::variant<std::monostate, std::int64_t, double, std::string, TSqlDecimal,
                               TSqlDate, TSqlTimestamp>;
using TSqlParams = std::vector<TSqlValue>;

// The texts of the connection's own failures.
inline constexpr const char* kTimedOutText = "The database did not answer within the time allowed";
inline constexpr const char* kTransactionLostText =
    "The connection to the database was lost during the transaction";

class TSqlConnection {
 public:
  // [Sql] Timeout by default: seconds an SQL statement, a commit or a connect may take.
  static constexpr int kDefaultTimeout = 15;
  // How long a cancelled operation may take to end before its attachment is abandoned.
  static constexpr int kCancelGraceMs = 1000;

  TSqlConnection();
  ~TSqlConnection();
  TSqlConnection(const TSqlConnection&) = delete;
  TSqlConnection& operator=(const TSqlConnection&) = delete;

  // Settings, written before Connect.
  std::string Protocol = "firebird-2.5";
  std::string HostName;
  std::string User;
  std::string Password;
  std::string Database = "POS";
  int Port = 0;
  // Folder of the embedded database file: HostName "embedded" (or empty) opens
  // "<EmbeddedFolder>/<Database>.fdb" (Database itself when it already names a file).
  std::string EmbeddedFolder = ".";
  // Seconds a statement, a commit or a connect may take (0: no bound). Read at each call.
  int Timeout = kDefaultTimeout;

  // The name handed to the client library, e.g. "/home/POS.fdb" or "srv/3051:POS".
  std::string ConnectString() const;

  // Throws ESqlError("Requested database driver was not found") for a protocol without a
  // driver, or with the server's message, or kTimedOutText.
  void Connect();
  // Rolls back the open transactions and closes the attachment, waiting at most Timeout; never
  // throws (a dead attachment is just dropped).
  void Disconnect();
  // Forgets the attachment without a call into the client library (before ShutdownEngine).
  void Abandon();
  // Closes every attachment of the process and stops the embedded engine, waiting at most
  // timeoutMs. The way to end a program that used the embedded engine: after a SIGTERM the
  // client library shuts the engine down on its own thread, and a plain detach racing with
  // that never returns.
  static void ShutdownEngine(unsigned timeoutMs);
  bool Connected() const;

  // Runs one statement that returns no rows; the second form gives the rows affected.
  void ExecuteDirect(const std::string& sql, const TSqlParams& params = {});
  std::int64_t ExecuteDirectCount(const std::string& sql, const TSqlParams& params = {});

  // The calling thread's explicit transaction. Rollback never throws. Throws
  // ESqlError("A transaction is already active") when one is.
  void StartTransaction(TIsolation isolation = TIsolation::kSnapshot);
  void Commit();
  void Rollback();
  bool InTransaction() const;

  // Creates a database file (embedded or "host:path") with default character set WIN1252.
  static void CreateDatabase(const std::string& name, const std::string& user,
                             const std::string& password);

  // Runs work with the attachment and the transaction to use: the calling thread's explicit
  // one, or an automatic one started before work and committed after it (rolled back when work
  // throws). Connects first when closed. Waits and retries as told at the top of this file.
  // work runs on the executor's thread, possibly twice: it may use only what it owns (values it
  // captured, a result it shares with the caller), never the caller's objects, and it starts
  // its result afresh. A client library failure becomes ESqlError with its text; any other
  // exception passes as it is.
  using TWork = std::function<void(Firebird::IAttachment*, Firebird::ITransaction*)>;
  void Run(const TWork& work);

 private:
  struct TExecutor;
  struct TCall;
  struct TThreadTransaction {
    Firebird::ITransaction* tra = nullptr;
    uint64_t generation = 0;  // the executor it belongs to
    TIsolation isolation = TIsolation::kSnapshot;
    bool used = false;  // a statement has run in it
  };
  using TBody = std::function<void(TExecutor&, TCall&)>;

  // The current executor, made (with its connect queued first) when there is none.
  // REQUIRES: mutex_ held.
  std::shared_ptr<TExecutor> ExecutorLocked();
  // Queues the call on the executor and waits for it (Timeout). Past Timeout it is cancelled; a
  // call that does not end within kCancelGraceMs then is abandoned with its executor.
  enum class TWaited { kEnded, kCancelled, kAbandoned };
  TWaited Perform(const std::shared_ptr<TExecutor>& ex, const std::shared_ptr<TCall>& call);
  // The executor is no longer the connection's (when it still is): its thread ends after the
  // call it runs, rolling back the open transactions and detaching (cleanup) or just dropping
  // them. REQUIRES: mutex_ held.
  void DropLocked(const std::shared_ptr<TExecutor>& ex, bool cleanup);
  void Drop(const std::shared_ptr<TExecutor>& ex, bool cleanup);
  // One call with the handling common to all: throws its failure as told above. *broken (when
  // given) tells whether a failure found the attachment broken or given up before the call ran.
  void Call(const TBody& body, bool retryable, bool* broken = nullptr);
  // Run in the calling thread's explicit transaction, if any; restart: a transaction in which
  // nothing ran yet may be started anew (see the top of this file).
  void RunWork(const TWork& work, bool restart);
  void RunCall(const TWork& work, Firebird::ITransaction* tra, uint64_t generation, bool* broken);

  mutable std::mutex mutex_;  // guards what follows
  std::shared_ptr<TExecutor> exec_;
  uint64_t generation_ = 0;
  std::map<std::thread::id, TThreadTransaction> transactions_;
};

// Blocks the termination signals on this thread for its life. Calls that may start engine
// threads run under one: the threads inherit the mask, so SIGINT and SIGTERM reach the
// program's own thread and never interrupt the engine's. At its end it also puts back the
// program's own handling of SIGINT and SIGTERM: the client library installs handlers of its own
// at the first attach, which shut it down on a thread of its own, at the same time as the
// program's end (ShutdownEngine) or its exit, and crash it now and then.
class TEngineSignalGuard {
 public:
  TEngineSignalGuard();
  ~TEngineSignalGuard();
  TEngineSignalGuard(const TEngineSignalGuard&) = delete;
  TEngineSignalGuard& operator=(const TEngineSignalGuard&) = delete;

 private:
  unsigned char saved_[128];  // sigset_t of the caller
  unsigned char actions_[2][256];  // struct sigaction of SIGINT and SIGTERM
};

// The message of a client library failure, for ESqlError.
std::string FbErrorText(const void* fbStatus);
// The error codes of a client library failure (its status vector's isc_arg_gds entries).
std::vector<long> FbErrorCodes(const void* fbStatus);
Firebird::IMaster* FbMaster();

}  // namespace tallimo::db
