// A backup of a home: `tallimo --home HOME --backup DIR`, the daily backup of the running server,
// and what both share.
//
// TBackupJob writes DIR/tallimo-YYYYMMDD-HHMMSS/ with
//   home/tallimo.ini, home/tallimo.key    the settings and the key of their protected passwords
//   home/POS.fdb                          the embedded database, copied while frozen (DbBackup.h)
//   home/POS.fbk                          or: a database on a Firebird server, in its backup format
//   system/DbfAlias.cfg                   the alias file naming the data folder
//   data/...                              the data folder's files, each table locked against
//                                         writers while it is copied with its memo and indexes
//   MANIFEST                              sizes and checksums (BackupManifest.h), written last
// Everything is written under the name .tallimo-YYYYMMDD-HHMMSS.partial and renamed when the
// manifest is on the disk, so a folder of the final name is always complete; a job that fails or
// is aborted removes its partial folder (one left by a killed process is never taken for a
// backup, and the schedule removes it after a day).
//
// The database is frozen and the tables the server writes in the same request as the database
// (TableCopy.h, kCoupledTables) are copied in one step: in the server that step runs between two
// requests, so every deposit is either in both the database and TRACKLOG of the backup or in
// neither.
//
// The work is cut into steps of bounded length, so that the server can run it between requests
// (its event loop calls Step again); the command line runs the steps one after another when the
// server of the home is stopped.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/BackupManifest.h"
#include "app/TableCopy.h"

namespace tallimo::db {
class TSqlConnection;
class TServiceBackup;
}

namespace tallimo::app {

// How long the tables of a group are tried for before the backup gives up.
inline constexpr int kGroupLockTimeoutMs = 60000;
inline constexpr int kGroupRetryMs = 50;

class TBackupJob {
 public:
  enum class TStep { kMore, kWait, kDone, kFailed };

  // home and systemDir: of the home to back up; target: the folder the backup goes into (must
  // exist). Nothing is done before the first Step.
  TBackupJob(std::string home, std::string systemDir, std::string target);
  ~TBackupJob();  // aborts when not finished
  TBackupJob(const TBackupJob&) = delete;
  TBackupJob& operator=(const TBackupJob&) = delete;

  // One step: kMore (call again at once), kWait (call again after kGroupRetryMs), kDone (Folder()
  // is the finished backup), kFailed (Error() says why; nothing is left behind).
  TStep Step();
  // Ends the job: the database thawed, locks released, the partial folder removed. Nothing
  // after kDone.
  void Abort(const std::string& why);

  // The next step freezes the database and copies the tables written together with it: in the
  // server it runs while no request is in progress (core::TQuietRequests).
  bool NextStepFreezes() const { return phase_ == TPhase::kFreeze; }

  const std::string& Folder() const { return folder_; }
  const std::string& Error() const { return error_; }
  std::time_t Started() const { return started_; }
  // Progress texts ("Database copied", ...), for the operator.
  std::function<void(const std::string&)> OnProgress;

 private:
  enum class TPhase { kStart, kHomeFiles, kFreeze, kDatabase, kTables, kManifest, kDone, kFailed };
  TStep Fail(const std::string& why);
  void StepStart();
  void StepHomeFiles();
  TStep StepFreeze();
  TStep StepDatabase();
  TStep StepTables();
  void StepManifest();
  void Cleanup();
  void Progress(const std::string& text);

  std::string home_, systemDir_, target_;
  std::string dataFolder_;
  std::string partial_;  // the folder being written
  std::string folder_;   // the finished folder
  std::string error_;
  std::time_t started_ = 0;
  TPhase phase_ = TPhase::kStart;
  TManifest manifest_;
  TDataFolderPlan plan_;
  size_t nextGroup_ = 0;
  int64_t waitingSinceMs_ = -1;  // since when the current group's locks are refused

  // The database: embedded (copied while frozen) or on a server (its services' backup).
  bool embedded_ = true;
  std::string dbHost_, dbUser_, dbPassword_, dbName_;
  std::unique_ptr<db::TSqlConnection> sql_;
  std::unique_ptr<db::TServiceBackup> service_;
  bool frozen_ = false;
  int dbSource_ = -1;  // the open database file being copied
  uint64_t dbOffset_ = 0;
  std::unique_ptr<TCopySink> dbSink_;
  TManifestFile dbEntry_;
};

// Runs a job to its end in this process (the server of the home is stopped). stop: asked between
// steps; when it turns true the job is aborted. Returns the job's outcome (kDone or kFailed).
TBackupJob::TStep RunBackupJob(TBackupJob& job, const std::function<bool()>& stop = {});

// The finished backups in a folder (names tallimo-YYYYMMDD-HHMMSS[-N] holding a manifest), oldest
// first.
std::vector<std::string> FinishedBackups(const std::string& target);
// Deletes the oldest finished backups of a folder so that `keep` remain, and partial folders
// older than a day. Returns the folders deleted.
std::vector<std::string> PruneBackups(const std::string& target, int keep);

}  // namespace tallimo::app
