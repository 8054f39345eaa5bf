#include "db/SqlConnection.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <memory>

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
                                   const std::string& password, bool create) {
  IXpbBuilder* dpb = FbMaster()->getUtilInterface()->getXpbBuilder(st, IXpbBuilder::DPB, nullptr, 0);
  std::vector<unsigned char> out;
  try {
    if (!user.empty()) dpb->insertString(st, isc_dpb_user_name, user.c_str());
    if (!password.empty()) dpb->insertString(st, isc_dpb_password, password.c_str());
    dpb->insertString(st, isc_dpb_lc_ctype, "WIN1252");
    if (create) dpb->insertString(st, isc_dpb_set_db_charset, "WIN1252");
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
bool g_engineUsed = false;  // the client library has been started in this process
}

IMaster* FbMaster() {
  TEngineSignalGuard guard;
  g_engineUsed = true;
  static IMaster* master = fb_get_master_interface();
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

void TSqlConnection::Connect() {
  if (att_) return;
  if (!HasDriver(Protocol)) throw ESqlError(kNoDriver);
  TEngineSignalGuard guard;
  Status st;
  IProvider* prov = FbMaster()->getDispatcher();
  try {
    std::vector<unsigned char> dpb = MakeDpb(&st.wrapper, User, Password, false);
    std::string name = ConnectString();
    att_ = prov->attachDatabase(&st.wrapper, name.c_str(), static_cast<unsigned>(dpb.size()), dpb.data());
  } catch (const FbException& e) {
    prov->release();
    throw ESqlError(FbErrorText(e.getStatus()), FbErrorCodes(e.getStatus()));
  }
  prov->release();
}

void TSqlConnection::Disconnect() {
  TEngineSignalGuard guard;
  if (explicitTra_) {
    Status st;
    try {
      explicitTra_->rollback(&st.wrapper);
    } catch (const FbException&) {
      explicitTra_->release();
    }
    explicitTra_ = nullptr;
  }
  if (!att_) return;
  Status st;
  try {
    att_->detach(&st.wrapper);
  } catch (const FbException&) {
    att_->release();  // the server is gone: just drop it
  }
  att_ = nullptr;
}

void TSqlConnection::Abandon() {
  explicitTra_ = nullptr;
  att_ = nullptr;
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

IAttachment* TSqlConnection::Attachment() {
  if (!att_) Connect();
  return att_;
}

ITransaction* TSqlConnection::BeginAuto() {
  IAttachment* att = Attachment();
  if (explicitTra_) return explicitTra_;
  Status st;
  try {
    return att->startTransaction(&st.wrapper, 0, nullptr);
  } catch (const FbException& e) {
    std::string msg = FbErrorText(e.getStatus());
    CheckAlive();
    throw ESqlError(msg, FbErrorCodes(e.getStatus()));
  }
}

void TSqlConnection::EndAuto(ITransaction* tra, bool ok) {
  if (!tra || tra == explicitTra_) return;
  Status st;
  try {
    if (ok)
      tra->commit(&st.wrapper);
    else
      tra->rollback(&st.wrapper);
  } catch (const FbException& e) {
    tra->release();
    if (ok) {
      std::string msg = FbErrorText(e.getStatus());
      CheckAlive();
      throw ESqlError(msg, FbErrorCodes(e.getStatus()));
    }
  }
}

void TSqlConnection::CheckAlive() {
  if (!att_) return;
  Status st;
  try {
    att_->ping(&st.wrapper);
  } catch (const FbException&) {
    if (explicitTra_) {
      explicitTra_->release();
      explicitTra_ = nullptr;
    }
    att_->release();
    att_ = nullptr;
  }
}

void TSqlConnection::ExecuteDirect(const std::string& sql, const TSqlParams& params) {
  ExecuteDirectCount(sql, params);
}

void TSqlConnection::StartTransaction(TIsolation isolation) {
  if (explicitTra_) throw ESqlError("A transaction is already active");
  TEngineSignalGuard guard;
  IAttachment* att = Attachment();
  Status st;
  // The default (no parameters) is concurrency, write, wait.
  static const unsigned char kReadCommitted[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                                 isc_tpb_rec_version, isc_tpb_wait};
  const bool readCommitted = isolation == TIsolation::ReadCommitted;
  try {
    explicitTra_ = att->startTransaction(&st.wrapper, readCommitted ? sizeof kReadCommitted : 0,
                                         readCommitted ? kReadCommitted : nullptr);
  } catch (const FbException& e) {
    std::string msg = FbErrorText(e.getStatus());
    CheckAlive();
    throw ESqlError(msg, FbErrorCodes(e.getStatus()));
  }
}

void TSqlConnection::Commit() {
  if (!explicitTra_) throw ESqlError("No transaction is active");
  Status st;
  ITransaction* tra = explicitTra_;
  explicitTra_ = nullptr;
  try {
    tra->commit(&st.wrapper);
  } catch (const FbException& e) {
    std::string msg = FbErrorText(e.getStatus());
    try {
      tra->rollback(&st.wrapper);
    } catch (const FbException&) {
      tra->release();
    }
    CheckAlive();
    throw ESqlError(msg, FbErrorCodes(e.getStatus()));
  }
}

void TSqlConnection::Rollback() {
  if (!explicitTra_) return;
  Status st;
  ITransaction* tra = explicitTra_;
  explicitTra_ = nullptr;
  try {
    tra->rollback(&st.wrapper);
  } catch (const FbException&) {
    tra->release();
    CheckAlive();
  }
}

}  // namespace tallimo::db
