// A backup of a home; see Backup.h.
#include "app/Backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <thread>

#include "app/HomeFiles.h"
#include "core/DataPathFile.h"
#include "core/Program.h"
#include "core/Settings.h"
#include "db/DbBackup.h"
#include "db/SqlConnection.h"

namespace tallimo::app {

namespace fs = std::filesystem;

namespace {

// Caps the database copy done in one Step at 8u << 20 = 8,388,608 bytes. The embedded path reads
// exactly one chunk per call. The server path stops once it has at least this much, so it can go
// over by part of the last piece.
constexpr size_t kDatabaseChunk = 8u << 20;  // bytes of the database copied per step

// Steady clock, so the lock-wait timeout is measured by differences that wall-clock changes cannot
// disturb.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Throws if the folder already exists, which is why StepStart searches for a free partial name
// first. The exception reaches Step, which turns it into Fail.
void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0)
    throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
}

// An empty host counts as embedded, the same as the literal "embedded".
bool IsEmbeddedHost(const std::string& host) { return host.empty() || host == "embedded"; }

// Compiled once. regex_match needs the whole name to fit, so dot-prefixed ".partial" folders never
// match. A matching name is "tallimo-", eight digits, a dash and six digits (23 characters),
// optionally followed by "-N".
const std::regex& FinishedName() {
  static const std::regex name("tallimo-[0-9]{8}-[0-9]{6}(-[0-9]+)?");
  return name;
}

}  // namespace

TBackupJob::TBackupJob(std::string home, std::string systemDir, std::string target)
    : home_(AbsolutePath(home)), systemDir_(AbsolutePath(systemDir)), target_(AbsolutePath(target)) {}

// A job destroyed before reaching kDone or kFailed is failed through Abort. That closes handles,
// ends any freeze and removes the partial folder.
TBackupJob::~TBackupJob() {
  if (phase_ != TPhase::kDone && phase_ != TPhase::kFailed) Abort("the backup was ended");
}

void TBackupJob::Progress(const std::string& text) {
  if (OnProgress) OnProgress(text);
}

// Cleanup runs before phase_ becomes kFailed. From then on every Step returns kFailed, and error_
// keeps this reason.
TBackupJob::TStep TBackupJob::Fail(const std::string& why) {
  error_ = why;
  Cleanup();
  phase_ = TPhase::kFailed;
  return TStep::kFailed;
}

// Does nothing once the job is done or failed, so an earlier error_ is not overwritten and Cleanup
// never runs twice.
void TBackupJob::Abort(const std::string& why) {
  if (phase_ == TPhase::kDone || phase_ == TPhase::kFailed) return;
  Fail(why);
}

// Closes the file copy first, then ends the freeze while the connection still exists, then
// disconnects. StepManifest clears partial_ after its rename, so a finished backup is never
// deleted here.
void TBackupJob::Cleanup() {
  if (dbSource_ >= 0) ::close(dbSource_);
  dbSource_ = -1;
  dbSink_.reset();
  if (frozen_ && sql_) {
    try {
      db::EndBackup(*sql_);
    } catch (const std::exception&) {
      // The next backup ends a freeze it finds (BeginBackup).
    }
  }
  frozen_ = false;
  if (sql_) sql_->Disconnect();
  sql_.reset();
  if (service_) service_->Close();
  service_.reset();
  if (!partial_.empty()) {
    std::error_code ec;
    fs::remove_all(partial_, ec);
  }
}

// Each call runs one slice of the current phase, and the phase handlers advance phase_ themselves.
// Any exception becomes Fail, so callers only need the returned TStep and error_.
TBackupJob::TStep TBackupJob::Step() {
  try {
    switch (phase_) {
      case TPhase::kStart:
        StepStart();
        return TStep::kMore;
      case TPhase::kHomeFiles:
        StepHomeFiles();
        return TStep::kMore;
      case TPhase::kFreeze:
        return StepFreeze();
      case TPhase::kDatabase:
        return StepDatabase();
      case TPhase::kTables:
        return StepTables();
      case TPhase::kManifest:
        StepManifest();
        return TStep::kDone;
      case TPhase::kDone:
        return TStep::kDone;
      case TPhase::kFailed:
        return TStep::kFailed;
    }
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  // Reached only when phase_ holds a value outside the enum.
  return TStep::kFailed;
}

void TBackupJob::StepStart() {
  // Fixed once, so the partial name and the final name carry the same stamp.
  started_ = std::time(nullptr);
  std::error_code ec;
  if (!fs::is_directory(target_, ec)) throw std::runtime_error("the backup folder " + target_ + " does not exist");
  if (!fs::is_directory(home_, ec)) throw std::runtime_error("the home " + home_ + " does not exist");

  core::TSettings settings(home_);
  const int provider = settings.Provider();
  if (provider != 0) throw std::runtime_error("only a Firebird database can be backed up (see [Sql] Provider in " + settings.Path() + ")");
  const core::TConnectionFields fields = settings.ReadConnection(0);
  embedded_ = IsEmbeddedHost(fields.host);
  dbHost_ = fields.host;
  dbUser_ = fields.user;
  dbPassword_ = fields.password;
  // The database the server connects to there (db::TDM::SqlConnect): the alias POS unless named.
  dbName_ = settings.ReadString("Firebird", "Database", "");
  if (dbName_.empty()) dbName_ = "POS";
  if (embedded_ && !fs::exists(home_ + "/" + kEmbeddedDbName))
    throw std::runtime_error("the database " + home_ + "/" + kEmbeddedDbName + " is missing");

  dataFolder_ = core::ReadAliasFolder(systemDir_);
  if (dataFolder_.empty())
    throw std::runtime_error("the alias file " + systemDir_ + "/" + core::kAliasFileName + " names no data folder");
  if (!fs::is_directory(dataFolder_, ec)) throw std::runtime_error("the data folder " + dataFolder_ + " is missing");
  // The plan splits the data folder into table groups. Coupled groups are copied under the freeze
  // in StepFreeze, and the rest one at a time in StepTables.
  plan_ = PlanDataFolder(dataFolder_);

  const std::string stamp = StampName(started_);
  // A hidden name ending in ".partial". If it exists, "-2", "-3" and so on are inserted before the
  // suffix until a free name turns up.
  partial_ = target_ + "/." + kBackupPrefix + stamp + ".partial";
  for (int n = 2; fs::exists(partial_, ec); ++n)
    partial_ = target_ + "/." + kBackupPrefix + stamp + "-" + std::to_string(n) + ".partial";
  MakeFolder(partial_);
  // These subfolders match the "home/", "system/" and "data/" prefixes of the manifest paths.
  for (const char* part : {"/home", "/system", "/data"}) MakeFolder(partial_ + part);

  manifest_.created = StampText(started_);
  manifest_.version = core::VersionText(true);
  manifest_.home = home_;
  manifest_.systemDir = systemDir_;
  manifest_.dataFolder = dataFolder_;
  manifest_.database = embedded_ ? std::string("embedded") : "server " + dbHost_;
  phase_ = TPhase::kHomeFiles;
}

void TBackupJob::StepHomeFiles() {
  const std::pair<std::string, std::string> files[] = {
      {home_ + "/" + kSettingsFileName, std::string("home/") + kSettingsFileName},
      {home_ + "/" + kKeyFileName, std::string("home/") + kKeyFileName},
      {systemDir_ + "/" + core::kAliasFileName, std::string("system/") + core::kAliasFileName},
  };
  for (const auto& [from, to] : files) {
    // Missing files are skipped, so the manifest lists only what was copied.
    if (!fs::exists(from)) continue;
    TManifestFile entry;
    entry.path = to;
    CopyPlainFile(from, partial_ + "/" + to, entry);
    manifest_.files.push_back(std::move(entry));
  }
  Progress("Settings, key and alias file copied");
  phase_ = TPhase::kFreeze;
}

// The connection is made once and reused across kWait retries. If any coupled group is busy, every
// lock taken so far is dropped and the freeze ended, so nothing is held while waiting.
TBackupJob::TStep TBackupJob::StepFreeze() {
  if (embedded_) {
    if (!sql_) {
      sql_ = std::make_unique<db::TSqlConnection>();
      sql_->HostName = "embedded";
      sql_->EmbeddedFolder = home_;
      sql_->User = dbUser_;
      sql_->Password = dbPassword_;
      sql_->Connect();
    }
    // Frozen before any table is locked: ending a freeze left by a killed backup may take a while.
    db::BeginBackup(*sql_);
    frozen_ = true;
  }
  // The server's own tables, all locked at once while the database stays as it is now.
  std::vector<std::unique_ptr<TLockedGroup>> held;
  for (const TTableGroup& g : plan_.groups) {
    if (!g.coupled) continue;
    auto lock = std::make_unique<TLockedGroup>();
    std::string busy;
    if (!lock->TryLock(dataFolder_, g, busy)) {
      held.clear();
      if (frozen_) {
        db::EndBackup(*sql_);
        frozen_ = false;
      }
      // waitingSinceMs_ is -1 while not waiting, and this function shares it with StepTables. The
      // timeout counts from the first refusal, not from each retry.
      if (waitingSinceMs_ < 0) waitingSinceMs_ = NowMs();
      if (NowMs() - waitingSinceMs_ > kGroupLockTimeoutMs)
        return Fail("the table file " + dataFolder_ + busy + " stayed in use by another program");
      return TStep::kWait;
    }
    held.push_back(std::move(lock));
  }
  waitingSinceMs_ = -1;
  // The server backup starts while all coupled groups are still locked, before they are copied and
  // released.
  if (!embedded_) {
    service_ = std::make_unique<db::TServiceBackup>();
    service_->Start(dbHost_, 0, dbUser_, dbPassword_, dbName_);
  }
  for (auto& lock : held) lock->CopyTo(partial_ + "/data/", "data/", manifest_.files);
  held.clear();
  Progress(embedded_ ? "Database frozen; its tables copied" : "Database backup started; its tables copied");
  phase_ = TPhase::kDatabase;
  return TStep::kMore;
}

// On the server path an empty piece returns kMore rather than kWait, so RunBackupJob calls again
// at once without sleeping. Read returning false ends the stream and finishes the entry.
TBackupJob::TStep TBackupJob::StepDatabase() {
  if (!embedded_) {
    if (!dbSink_) {
      dbSink_ = std::make_unique<TCopySink>(partial_ + "/home/POS.fbk");
      dbEntry_ = TManifestFile();
      dbEntry_.path = "home/POS.fbk";
    }
    std::string piece;
    size_t copied = 0;
    while (copied < kDatabaseChunk) {
      if (!service_->Read(piece)) {
        dbSink_->Finish(dbEntry_);
        dbSink_.reset();
        service_->Close();
        service_.reset();
        manifest_.files.push_back(dbEntry_);
        Progress("Database backup received");
        phase_ = TPhase::kTables;
        return TStep::kMore;
      }
      if (piece.empty()) break;  // nothing ready within the service's wait
      dbSink_->Write(piece.data(), piece.size());
      copied += piece.size();
    }
    return TStep::kMore;
  }
  // Opened on the first call only. The permission bits, including setuid, setgid and sticky
  // (07777), go into the manifest entry.
  if (dbSource_ < 0) {
    const std::string path = home_ + "/" + kEmbeddedDbName;
    dbSource_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (dbSource_ < 0) return Fail("cannot read " + path + ": " + std::strerror(errno));
    struct stat st {};
    ::fstat(dbSource_, &st);
    dbEntry_ = TManifestFile();
    dbEntry_.path = std::string("home/") + kEmbeddedDbName;
    dbEntry_.mode = st.st_mode & 07777;
    dbSink_ = std::make_unique<TCopySink>(partial_ + "/" + dbEntry_.path);
    dbOffset_ = 0;
  }
  std::string buffer(kDatabaseChunk, '\0');
  // Reading at dbOffset_ lets each call continue where the previous one stopped.
  const ssize_t n = ::pread(dbSource_, buffer.data(), buffer.size(), static_cast<off_t>(dbOffset_));
  if (n < 0) return Fail(std::string("cannot read the database: ") + std::strerror(errno));
  if (n > 0) {
    // Only the first chunk is passed to ThawHeaderPage, and it changes the buffer being written,
    // not the source file.
    if (dbOffset_ == 0) {
      // The copy is a database of its own, not one waiting for its changes to be merged.
      if (std::string why = db::ThawHeaderPage(buffer.data(), static_cast<size_t>(n)); !why.empty())
        return Fail("cannot use the copied database: " + why);
    }
    dbSink_->Write(buffer.data(), static_cast<size_t>(n));
    dbOffset_ += static_cast<uint64_t>(n);
    return TStep::kMore;
  }
  // A zero-byte read means end of file. The copy is finished, then the freeze ended and the
  // connection dropped.
  dbSink_->Finish(dbEntry_);
  dbSink_.reset();
  ::close(dbSource_);
  dbSource_ = -1;
  db::EndBackup(*sql_);
  frozen_ = false;
  sql_->Disconnect();
  sql_.reset();
  manifest_.files.push_back(dbEntry_);
  Progress("Database copied");
  phase_ = TPhase::kTables;
  return TStep::kMore;
}

TBackupJob::TStep TBackupJob::StepTables() {
  while (nextGroup_ < plan_.groups.size() && plan_.groups[nextGroup_].coupled) ++nextGroup_;
  if (nextGroup_ < plan_.groups.size()) {
    const TTableGroup& g = plan_.groups[nextGroup_];
    TLockedGroup lock;
    std::string busy;
    if (!lock.TryLock(dataFolder_, g, busy)) {
      if (waitingSinceMs_ < 0) waitingSinceMs_ = NowMs();
      if (NowMs() - waitingSinceMs_ > kGroupLockTimeoutMs)
        return Fail("the table file " + dataFolder_ + busy + " stayed in use by another program");
      return TStep::kWait;
    }
    waitingSinceMs_ = -1;
    lock.CopyTo(partial_ + "/data/", "data/", manifest_.files);
    ++nextGroup_;
    return TStep::kMore;
  }
  // These files are copied without any lock, and missing ones are skipped.
  for (const std::string& name : plan_.others) {
    if (!fs::exists(dataFolder_ + name)) continue;
    TManifestFile entry;
    entry.path = "data/" + name;
    CopyPlainFile(dataFolder_ + name, partial_ + "/" + entry.path, entry);
    manifest_.files.push_back(std::move(entry));
  }
  Progress("Data folder copied");
  phase_ = TPhase::kManifest;
  return TStep::kMore;
}

void TBackupJob::StepManifest() {
  // The subfolders, the manifest and the partial folder are synced before the rename. That way the
  // final name only appears once its contents are on disk.
  for (const char* part : {"/home", "/system", "/data"}) SyncFolder(partial_ + part);
  {
    TCopySink manifest(partial_ + "/" + kManifestName);
    const std::string text = manifest_.Encode();
    manifest.Write(text.data(), text.size());
    TManifestFile ignored;
    // The manifest does not list itself, so its entry is discarded.
    manifest.Finish(ignored);
  }
  SyncFolder(partial_);
  // The final name, never replacing another backup.
  const std::string base = target_ + "/" + kBackupPrefix + StampName(started_);
  std::string name = base;
  for (int n = 2;; ++n) {
    // RENAME_NOREPLACE refuses a taken name. On EEXIST or ENOTEMPTY the loop tries base-2, base-3
    // and so on, and any other error aborts the job.
    if (::renameat2(AT_FDCWD, partial_.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) break;
    if (errno != EEXIST && errno != ENOTEMPTY)
      throw std::runtime_error("cannot rename " + partial_ + " to " + name + ": " + std::strerror(errno));
    name = base + "-" + std::to_string(n);
  }
  partial_.clear();
  folder_ = name;
  // Syncs the target folder so the rename itself is durable.
  SyncFolder(target_);
  // Set before WriteLastBackup, so a failure there is only reported and the backup stays.
  phase_ = TPhase::kDone;
  try {
    WriteLastBackup(home_, {started_, folder_});
  } catch (const std::exception& e) {
    Progress(std::string("The time of this backup could not be noted in the home: ") + e.what());
  }
}

// The stop callback is checked before every step. kWait sleeps kGroupRetryMs, while kMore loops
// immediately.
TBackupJob::TStep RunBackupJob(TBackupJob& job, const std::function<bool()>& stop) {
  for (;;) {
    if (stop && stop()) {
      job.Abort("the backup was interrupted");
      return TBackupJob::TStep::kFailed;
    }
    switch (job.Step()) {
      case TBackupJob::TStep::kMore:
        break;
      case TBackupJob::TStep::kWait:
        std::this_thread::sleep_for(std::chrono::milliseconds(kGroupRetryMs));
        break;
      case TBackupJob::TStep::kDone:
        return TBackupJob::TStep::kDone;
      case TBackupJob::TStep::kFailed:
        return TBackupJob::TStep::kFailed;
    }
  }
}

std::vector<std::string> FinishedBackups(const std::string& target) {
  std::vector<std::string> found;
  std::error_code ec;
  // An iteration error ends the scan quietly with whatever was found so far.
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_directory(ec) && std::regex_match(name, FinishedName()) &&
        fs::exists(it->path() / kManifestName, ec))
      found.push_back(it->path().string());
  }
  // The order is oldest first, because the stamp at the start of the name sorts as text.
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    // "-N" of a second backup in the same second sorts after the first one.
    const std::string sa = fs::path(a).filename().string(), sb = fs::path(b).filename().string();
    const std::string ka = sa.substr(0, 23), kb = sb.substr(0, 23);
    if (ka != kb) return ka < kb;
    // With the same stamp, the shorter name comes first, so the base precedes "-2". "-2" also
    // sorts before "-10" because it is shorter, even though a plain text compare would put "-10"
    // first.
    return sa.size() != sb.size() ? sa.size() < sb.size() : sa < sb;
  });
  return found;
}

std::vector<std::string> PruneBackups(const std::string& target, int keep) {
  std::vector<std::string> removed;
  std::error_code ec;
  // keep <= 0 prunes no finished backups. With keep 3 and five finished, indices 0 and 1 (the two
  // oldest) are removed.
  if (keep > 0) {
    const std::vector<std::string> finished = FinishedBackups(target);
    for (size_t i = 0; i + static_cast<size_t>(keep) < finished.size(); ++i) {
      fs::remove_all(finished[i], ec);
      if (!ec) removed.push_back(finished[i]);
    }
  }
  const auto dayAgo = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (fs::directory_iterator it(target, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const bool partial = IsUnfinishedBackupName(name);
    std::error_code timeEc;
    // Only unfinished folders last written more than 24 hours ago are removed. Younger ones may
    // belong to a job still running.
    if (partial && it->is_directory(timeEc) && fs::last_write_time(it->path(), timeEc) < dayAgo && !timeEc) {
      std::error_code removeEc;
      fs::remove_all(it->path(), removeEc);
      if (!removeEc) removed.push_back(it->path().string());
    }
  }
  return removed;
}

}  // namespace tallimo::app
