// The database's part of a backup; see DbBackup.h.
#include "db/DbBackup.h"

#include <firebird/Interface.h>
#include <ibase.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "db/SqlConnection.h"
#include "db/SqlQuery.h"

using namespace Firebird;

namespace tallimo::db {

namespace {

constexpr unsigned char kPageTypeHeader = 1;
constexpr int kBeginAttempts = 50;  // 5 seconds for a merge left by a backup cut short
constexpr int kBeginRetryMs = 100;
constexpr uint16_t kOds12 = 0x800C;  // version 12 with the high bit of this engine's structures

uint16_t U16At(const char* p, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(p[at]) |
                               (static_cast<unsigned char>(p[at + 1]) << 8));
}

// Why the bytes are not a Firebird 3 header page ("" when they are).
std::string HeaderProblem(const char* page, size_t n) {
  if (n < kFbHeaderBytes) return "the file is too short for a database";
  if (static_cast<unsigned char>(page[0]) != kPageTypeHeader) return "the file does not begin with a database header page";
  if (U16At(page, 18) != kOds12) return "the database is not of the Firebird 3 on-disk structure";
  return "";
}

// END BACKUP, its failure ignored (the state is read again afterwards).
void TryEndBackup(TSqlConnection& c) {
  try {
    c.ExecuteDirect("ALTER DATABASE END BACKUP");
  } catch (const ESqlError&) {
  }
}

struct TStatus {
  TStatus() : wrapper(FbMaster()->getStatus()) {}
  ~TStatus() { wrapper.dispose(); }
  ThrowStatusWrapper wrapper;
};

}  // namespace

TDbBackupState DbBackupState(TSqlConnection& c) {
  TSqlQuery q(&c);
  q.SetSQL("SELECT MON$BACKUP_STATE FROM MON$DATABASE");
  q.Open();
  const int64_t state = q.Eof() ? 0 : q.Fields(0).AsInteger();
  q.Close();
  if (state == 1) return TDbBackupState::kStalled;
  if (state == 2) return TDbBackupState::kMerge;
  return TDbBackupState::kNormal;
}

void BeginBackup(TSqlConnection& c) {
  // A database found frozen or merging was left so by a backup whose process was killed; its
  // changes since then are in the difference file, not in the main file: it is merged first, and
  // the freeze that counts is a new one. Seen after kills:
  //   - frozen: END BACKUP merges;
  //   - a merge cut short reads as normal, yet refuses BEGIN BACKUP until END BACKUP finishes it;
  //   - a freeze cut short reads as frozen, yet END BACKUP says it is not; BEGIN BACKUP asserts the
  //     freeze again, and then END BACKUP merges.
  std::string last;
  for (int attempt = 1; attempt <= kBeginAttempts; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(kBeginRetryMs));
    if (DbBackupState(c) == TDbBackupState::kNormal) {
      try {
        c.ExecuteDirect("ALTER DATABASE BEGIN BACKUP");
      } catch (const ESqlError& e) {
        last = e.what();
        TryEndBackup(c);
        continue;
      }
      if (DbBackupState(c) == TDbBackupState::kStalled) return;
      last = "The database did not enter its backup state";
      continue;
    }
    try {
      EndBackup(c);
    } catch (const ESqlError& e) {
      last = e.what();
      try {
        c.ExecuteDirect("ALTER DATABASE BEGIN BACKUP");
      } catch (const ESqlError&) {
        // The next round tells.
      }
      TryEndBackup(c);
    }
  }
  throw ESqlError(last);
}

void EndBackup(TSqlConnection& c) { c.ExecuteDirect("ALTER DATABASE END BACKUP"); }

std::string ThawHeaderPage(char* page, size_t n) {
  if (std::string why = HeaderProblem(page, n); !why.empty()) return why;
  const uint16_t flags = U16At(page, kFbFlagsOffset);
  if ((flags & kFbBackupStateMask) != kFbStalledState) return "the copied database was not in its backup state";
  const uint16_t thawed = static_cast<uint16_t>(flags & ~kFbBackupStateMask);
  page[kFbFlagsOffset] = static_cast<char>(thawed & 0xFF);
  page[kFbFlagsOffset + 1] = static_cast<char>(thawed >> 8);
  return "";
}

std::string CheckHeaderPage(const char* page, size_t n) {
  if (std::string why = HeaderProblem(page, n); !why.empty()) return why;
  if ((U16At(page, kFbFlagsOffset) & kFbBackupStateMask) != 0) return "the database file is still in a backup state";
  return "";
}

// ---- TServiceBackup ----------------------------------------------------------------------------

TServiceBackup::~TServiceBackup() { Close(); }

void TServiceBackup::Close() {
  if (!svc_) return;
  TEngineSignalGuard guard;
  TStatus st;
  try {
    svc_->detach(&st.wrapper);
  } catch (const FbException&) {
    svc_->release();
  }
  svc_ = nullptr;
}

void TServiceBackup::Start(const std::string& host, int port, const std::string& user,
                           const std::string& password, const std::string& database) {
  Close();
  done_ = false;
  TEngineSignalGuard guard;
  TStatus st;
  IUtil* util = FbMaster()->getUtilInterface();
  IProvider* prov = FbMaster()->getDispatcher();
  IXpbBuilder* attach = nullptr;
  IXpbBuilder* start = nullptr;
  try {
    attach = util->getXpbBuilder(&st.wrapper, IXpbBuilder::SPB_ATTACH, nullptr, 0);
    if (!user.empty()) attach->insertString(&st.wrapper, isc_spb_user_name, user.c_str());
    if (!password.empty()) attach->insertString(&st.wrapper, isc_spb_password, password.c_str());
    std::string manager = host;
    if (port != 0) manager += "/" + std::to_string(port);
    manager += ":service_mgr";
    svc_ = prov->attachServiceManager(&st.wrapper, manager.c_str(), attach->getBufferLength(&st.wrapper),
                                      attach->getBuffer(&st.wrapper));
    start = util->getXpbBuilder(&st.wrapper, IXpbBuilder::SPB_START, nullptr, 0);
    start->insertTag(&st.wrapper, isc_action_svc_backup);
    start->insertString(&st.wrapper, isc_spb_dbname, database.c_str());
    // "stdout": the backup comes back to us through the service's output.
    start->insertString(&st.wrapper, isc_spb_bkp_file, "stdout");
    svc_->start(&st.wrapper, start->getBufferLength(&st.wrapper), start->getBuffer(&st.wrapper));
  } catch (const FbException& e) {
    const std::string message = FbErrorText(e.getStatus());
    if (attach) attach->dispose();
    if (start) start->dispose();
    prov->release();
    Close();
    throw ESqlError(message);
  }
  attach->dispose();
  start->dispose();
  prov->release();
}

bool TServiceBackup::Read(std::string& piece) {
  piece.clear();
  if (done_ || !svc_) return false;
  TEngineSignalGuard guard;
  TStatus st;
  // Wait at most a second for output, so that a caller on the event loop gets control back.
  const unsigned char send[] = {isc_info_svc_timeout, 4, 0, 1, 0, 0, 0};
  const unsigned char items[] = {isc_info_svc_to_eof};
  // The answer's length field has 16 bits: the buffer stays below 64 KiB.
  std::vector<unsigned char> buffer(32 * 1024);
  try {
    svc_->query(&st.wrapper, sizeof send, send, sizeof items, items, static_cast<unsigned>(buffer.size()),
                buffer.data());
  } catch (const FbException& e) {
    throw ESqlError(FbErrorText(e.getStatus()));
  }
  size_t at = 0;
  bool timedOut = false;
  size_t length = 0;
  while (at < buffer.size()) {
    const unsigned char item = buffer[at++];
    if (item == isc_info_end) break;
    if (item == isc_info_svc_timeout || item == isc_info_data_not_ready) {
      timedOut = true;
      continue;
    }
    if (item == isc_info_truncated) break;  // the rest comes with the next query
    if (item != isc_info_svc_to_eof || at + 2 > buffer.size())
      throw ESqlError("Unexpected answer of the Firebird service");
    length = static_cast<size_t>(buffer[at]) | (static_cast<size_t>(buffer[at + 1]) << 8);
    at += 2;
    if (at + length > buffer.size()) throw ESqlError("Unexpected answer of the Firebird service");
    piece.append(reinterpret_cast<const char*>(buffer.data() + at), length);
    at += length;
  }
  if (length == 0 && !timedOut) {
    done_ = true;
    return false;
  }
  return true;
}

}  // namespace tallimo::db
