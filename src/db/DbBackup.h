// The database's part of a backup, without stopping the server that uses it.
//
// A database file of the embedded engine is copied while it is frozen: BeginBackup puts the
// database into the engine's backup mode, in which the main file is no longer written (changes
// go to a difference file "<file>.delta" beside it) and holds every transaction committed before
// the call; EndBackup merges the changes back. A copy of the frozen file still says "frozen" in
// its header page; ThawHeaderPage makes it an ordinary database file of its own.
//
// A database on a Firebird server is read through the server's services as a backup in
// Firebird's backup format (TServiceBackup), streamed to us, so that the file never needs to be
// reachable from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Firebird {
class IService;
}

namespace tallimo::db {

class TSqlConnection;

// The database's backup state: kNormal, kStalled (frozen by BeginBackup), kMerge (EndBackup
// merging). Throws ESqlError.
enum class TDbBackupState { kNormal = 0, kStalled = 1, kMerge = 2 };
TDbBackupState DbBackupState(TSqlConnection& c);

// Freezes the database's main file (see above). A database still frozen, or still merging, after a
// backup that was cut short (its process killed) is merged first, so the copy holds everything
// committed up to now.
// REQUIRES: no other backup of this database is running. Throws ESqlError.
void BeginBackup(TSqlConnection& c);
// Ends the frozen state and merges the changes made meanwhile. Throws ESqlError.
void EndBackup(TSqlConnection& c);

// The header page of a Firebird 3 database file (on-disk structure 12): page type 1 at byte 0,
// the structure's version at 18 (u16, 12 with the high bit set), the flags at 42 (u16) whose bits
// 0x0C00 hold the backup state.
inline constexpr size_t kFbHeaderBytes = 64;
inline constexpr size_t kFbFlagsOffset = 42;
inline constexpr uint16_t kFbBackupStateMask = 0x0C00;
inline constexpr uint16_t kFbStalledState = 0x0400;

// Clears the frozen state in the first bytes of a copied database file (at least
// kFbHeaderBytes). Returns "" when done, else why the bytes are not the header page of a frozen
// Firebird 3 database.
std::string ThawHeaderPage(char* page, size_t n);
// "" when the first bytes are the header page of a Firebird 3 database in its normal state (a
// copy that opens on its own), else why not.
std::string CheckHeaderPage(const char* page, size_t n);

// A backup in Firebird's backup format made by a Firebird server's services and streamed to us.
class TServiceBackup {
 public:
  TServiceBackup() = default;
  ~TServiceBackup();  // detaches; never throws
  TServiceBackup(const TServiceBackup&) = delete;
  TServiceBackup& operator=(const TServiceBackup&) = delete;

  // Starts the backup of `database` (an alias such as "POS", or a path on the server) on the
  // server `host` (port 0: the default). The server takes its snapshot once it has started.
  // Throws ESqlError with the server's message.
  void Start(const std::string& host, int port, const std::string& user, const std::string& password,
             const std::string& database);
  // The next piece of the backup (empty while none is ready yet). Returns false once the backup
  // is complete. Throws ESqlError when the server reports a failure.
  bool Read(std::string& piece);
  // Ends the service (also when not complete). Never throws.
  void Close();

 private:
  Firebird::IService* svc_ = nullptr;
  bool done_ = false;
};

}  // namespace tallimo::db
