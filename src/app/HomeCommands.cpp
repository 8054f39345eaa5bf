// The home's commands of the command line; see HomeCommands.h.
#include "app/HomeCommands.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/Backup.h"
#include "app/HomeCheck.h"
#include "app/HomeFiles.h"
#include "app/LocalChannel.h"
#include "app/Restore.h"
#include "app/ServerApp.h"
#include "db/SqlConnection.h"

namespace tallimo::app {

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// handler: OnStopSignal (a backup made by this process ends cleanly, nothing of it left), or
// SIG_DFL (the process ends; a server making the backup for it drops the backup then).
void SetStopSignals(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int Backup(const TServerOptions& options) {
  const std::string target = AbsolutePath(options.backup_dir);
  std::error_code ec;
  if (target.find('\n') != std::string::npos) {
    std::cerr << "tallimo: a backup folder's name cannot hold a line break" << std::endl;
    return 1;
  }
  if (!fs::is_directory(target, ec)) {
    std::cerr << "tallimo: the backup folder " << target << " does not exist" << std::endl;
    return 1;
  }
  const std::string home = AbsolutePath(options.home);
  // The running server makes it in its own process.
  std::string error, folder, failure;
  const int asked = AskHomeServer(home, "BACKUP\t" + target, [&](const std::string& line) {
    const size_t tab = line.find('\t');
    const std::string word = line.substr(0, tab), text = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (word == "PROGRESS") std::cerr << text << std::endl;
    else if (word == "DONE") folder = text;
    else if (word == "ERROR") failure = text;
  }, error);
  if (asked < 0) {
    std::cerr << "tallimo: " << error << std::endl;
    return 1;
  }
  if (asked > 0) {
    if (!folder.empty()) {
      std::cout << folder << std::endl;
      return 0;
    }
    std::cerr << "tallimo: backup failed: "
              << (failure.empty() ? "the server ended before the backup was done" : failure) << std::endl;
    return 1;
  }
  // No server: this process makes it, holding the home so that none starts meanwhile.
  THomeLock lock;
  switch (lock.Acquire(home)) {
    case THomeLock::TResult::kOwned:
      break;
    case THomeLock::TResult::kRunning:
      std::cerr << "tallimo: the server of " << home << " is running but does not answer on " << home << "/"
                << kChannelName << "; restart it, then make the backup again" << std::endl;
      return 1;
    case THomeLock::TResult::kFailed:
      std::cerr << "tallimo: " << lock.Error() << std::endl;
      return 1;
  }
  SetStopSignals(OnStopSignal);
  TBackupJob job(home, options.system_dir, target);
  job.OnProgress = [](const std::string& text) { std::cerr << text << std::endl; };
  const TBackupJob::TStep result = RunBackupJob(job, [] { return g_stop != 0; });
  db::TSqlConnection::ShutdownEngine(10000);
  if (result != TBackupJob::TStep::kDone) {
    std::cerr << "tallimo: backup failed: " << job.Error() << std::endl;
    return 1;
  }
  std::cout << job.Folder() << std::endl;
  return 0;
}

}  // namespace

int ParseHomeOption(int argc, char** argv, int i, TServerOptions& options, std::string& error) {
  const std::string arg = argv[i];
  std::string* value = arg == "--backup"         ? &options.backup_dir
                       : arg == "--restore"      ? &options.restore_dir
                       : arg == "--check-backup" ? &options.check_backup_dir
                       : arg == "--data-dir"     ? &options.data_dir
                                                 : nullptr;
  if (value) {
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      error = arg + " needs a folder";
      return 0;
    }
    *value = argv[i + 1];
    options.headless = true;
    return 2;
  }
  if (arg == "--check-home") {
    options.check_home = true;
    options.headless = true;
    return 1;
  }
  if (arg == "--force-new-database") {
    options.force_new_database = true;
    return 1;
  }
  return 0;
}

int RunHomeCommand(const TServerOptions& options) {
  const int commands = (options.init_home && !options.init_demo ? 1 : 0) + (options.check_home ? 1 : 0) +
                       (options.backup_dir.empty() ? 0 : 1) + (options.restore_dir.empty() ? 0 : 1) +
                       (options.check_backup_dir.empty() ? 0 : 1);
  if (commands > 1) {
    std::cerr << "tallimo: --init-home, --check-home, --backup, --restore and --check-backup go one at a time"
              << std::endl;
    return 2;
  }
  if (options.force_new_database && !options.init_home) {
    std::cerr << "tallimo: --force-new-database goes with --init-home" << std::endl;
    return 2;
  }
  if (!options.data_dir.empty() && options.restore_dir.empty()) {
    std::cerr << "tallimo: --data-dir goes with --restore" << std::endl;
    return 2;
  }
  if (commands == 0) return -1;
  SetStopSignals(SIG_DFL);
  if (options.init_home) {
    const int status = InitHome(options.home, options.system_dir, options.force_new_database);
    db::TSqlConnection::ShutdownEngine(10000);
    return status;
  }
  if (options.check_home) return CheckHome(options.home, options.system_dir);
  if (!options.backup_dir.empty()) return Backup(options);
  if (!options.restore_dir.empty()) {
    const int status = RunRestore({options.home, options.system_dir, options.restore_dir, options.data_dir});
    db::TSqlConnection::ShutdownEngine(10000);
    return status;
  }
  const std::string problem = CheckBackup(options.check_backup_dir);
  db::TSqlConnection::ShutdownEngine(10000);
  if (!problem.empty()) {
    std::cerr << "tallimo: " << AbsolutePath(options.check_backup_dir) << ": " << problem << std::endl;
    return 1;
  }
  std::cout << "Backup " << AbsolutePath(options.check_backup_dir) << " is sound" << std::endl;
  return 0;
}

}  // namespace tallimo::app
