// The home's commands of the command line; see HomeCommands.h.
#include "app/HomeCommands.h"

#include <cassert>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/Backup.h"
#include "app/ExitStatus.h"
#include "app/HomeCheck.h"
#include "app/HomeFiles.h"
#include "app/LocalChannel.h"
#include "app/Restore.h"
#include "app/ServerOptions.h"
#include "db/SqlConnection.h"

namespace tallimo::app {

namespace fs = std::filesystem;

namespace {

// The stop handler sets this flag, and RunBackupJob polls it through its stop callback. volatile
// sig_atomic_t is the type a signal handler may write.
volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) { g_stop = 1; }

// handler: OnStopSignal (a backup made by this process ends cleanly, nothing of it left), or
// SIG_DFL (the process ends; a server making the backup for it drops the backup then).
void SetStopSignals(void (*handler)(int)) {
  // sa_flags stays zero, so the handler stays installed and interrupted system calls are not
  // restarted.
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int Backup(const TServerOptions& options) {
  const std::string target = AbsolutePath(options.backupDir);
  std::error_code ec;
  // The request to the server is one line, "BACKUP\t" followed by the target, so a line break in
  // the folder's name would split it.
  if (target.find('\n') != std::string::npos) {
    std::cerr << "tallimo: a backup folder's name cannot hold a line break" << std::endl;
    return kExitFailure;
  }
  if (!fs::is_directory(target, ec)) {
    std::cerr << "tallimo: the backup folder " << target << " does not exist" << std::endl;
    return kExitFailure;
  }
  const std::string home = AbsolutePath(options.home);
  // The running server makes it in its own process.
  std::string error, folder, failure;
  // Each answer line is a word, a tab and a text. For example, "DONE\t/b/x" sets folder to "/b/x".
  // A line without a tab gives empty text.
  const TAsked asked = AskHomeServer(home, "BACKUP\t" + target, [&](const std::string& line) {
    const size_t tab = line.find('\t');
    const std::string word = line.substr(0, tab), text = tab == std::string::npos ? "" : line.substr(tab + 1);
    if (word == "PROGRESS") std::cerr << text << std::endl;
    else if (word == "DONE") folder = text;
    else if (word == "ERROR") failure = text;
  }, error);
  if (asked == TAsked::kFailed) {
    std::cerr << "tallimo: " << error << std::endl;
    return kExitFailure;
  }
  // The server answered but sent no DONE. It either reported an ERROR or ended before finishing.
  if (asked == TAsked::kAnswered) {
    if (!folder.empty()) {
      std::cout << folder << std::endl;
      return kExitOk;
    }
    std::cerr << "tallimo: backup failed: "
              << (failure.empty() ? "the server ended before the backup was done" : failure) << std::endl;
    return kExitFailure;
  }
  // No server: this process makes it, holding the home so that none starts meanwhile.
  THomeLock lock;
  if (!LockHomeForTask(lock, home,
                       "the server of " + home + " is running but does not answer on " + home + "/" +
                           kChannelName + "; restart it, then make the backup again"))
    return kExitFailure;
  SetStopSignals(OnStopSignal);
  TBackupJob job(home, options.systemDir, target);
  job.OnProgress = [](const std::string& text) { std::cerr << text << std::endl; };
  const TBackupJob::TStep result = RunBackupJob(job, [] { return g_stop != 0; });
  // The engine is shut down whether the backup succeeded or failed, before the result is reported.
  db::TSqlConnection::ShutdownEngine(10000);
  if (result != TBackupJob::TStep::kDone) {
    std::cerr << "tallimo: backup failed: " << job.Error() << std::endl;
    return kExitFailure;
  }
  std::cout << job.Folder() << std::endl;
  return kExitOk;
}

}  // namespace

int RunHomeCommand(const TServerOptions& options) {
  assert(!options.home.empty() && !options.systemDir.empty());
  // --init-home together with --init-demo is not counted here. For example, --backup X with
  // --restore Y counts 2 and is refused as a usage error.
  const int commands = (options.initHome && !options.initDemo ? 1 : 0) + (options.checkHome ? 1 : 0) +
                       (options.backupDir.empty() ? 0 : 1) + (options.restoreDir.empty() ? 0 : 1) +
                       (options.checkBackupDir.empty() ? 0 : 1);
  if (commands > 1) {
    std::cerr << "tallimo: --init-home, --check-home, --backup, --restore and --check-backup go one at a time"
              << std::endl;
    return kExitUsage;
  }
  if (options.forceNewDatabase && !options.initHome) {
    std::cerr << "tallimo: --force-new-database goes with --init-home" << std::endl;
    return kExitUsage;
  }
  if (!options.dataDir.empty() && options.restoreDir.empty()) {
    std::cerr << "tallimo: --data-dir goes with --restore" << std::endl;
    return kExitUsage;
  }
  if (commands == 0) return kExitUsage;  // not a command (IsHomeTask keeps such options away)
  // Default handling is restored so that Ctrl-C ends any task. Backup installs OnStopSignal only
  // when this process makes the backup itself.
  SetStopSignals(SIG_DFL);
  if (options.initHome) {
    const int status = InitHome(options.home, options.systemDir, options.forceNewDatabase);
    db::TSqlConnection::ShutdownEngine(10000);
    return status;
  }
  if (options.checkHome) return CheckHome(options.home, options.systemDir);
  if (!options.backupDir.empty()) return Backup(options);
  if (!options.restoreDir.empty()) {
    const int status = RunRestore({options.home, options.systemDir, options.restoreDir, options.dataDir});
    db::TSqlConnection::ShutdownEngine(10000);
    return status;
  }
  // Only --check-backup reaches this point, since exactly one command was counted and every other
  // command has returned.
  const std::string problem = CheckBackup(options.checkBackupDir);
  db::TSqlConnection::ShutdownEngine(10000);
  if (!problem.empty()) {
    std::cerr << "tallimo: " << AbsolutePath(options.checkBackupDir) << ": " << problem << std::endl;
    return kExitFailure;
  }
  std::cout << "Backup " << AbsolutePath(options.checkBackupDir) << " is sound" << std::endl;
  return kExitOk;
}

}  // namespace tallimo::app
