// The tasks on a home folder; see HomeTasks.h.
#include "app/HomeTasks.h"

#include <exception>
#include <iostream>
#include <string>

#include "app/ExitStatus.h"
#include "app/HomeCommands.h"
#include "db/DemoHome.h"
#include "dbf/DbfAlias.h"

namespace tallimo::app {

namespace {

// Runs prepare on the home: "<done> <home>" on standard output and 0, or
// "tallimo: cannot prepare the <what> <home>: <reason>" on standard error and 1.
int Prepare(const std::string& home, void (*prepare)(const std::string&), const char* what,
            const char* done) {
  try {
    prepare(home);
  } catch (const std::exception& e) {
    std::cerr << "tallimo: cannot prepare the " << what << " " << home << ": " << e.what()
              << std::endl;
    return kExitFailure;
  }
  std::cout << done << " " << home << std::endl;
  return kExitOk;
}

}  // namespace

bool IsHomeTask(const TServerOptions& options) {
  return options.initDemo || options.initHome || options.checkHome || options.forceNewDatabase ||
         !options.backupDir.empty() || !options.restoreDir.empty() || !options.checkBackupDir.empty() ||
         !options.dataDir.empty();
}

int RunHomeTask(const TServerOptions& options) {
  dbf::LoadDbfAliases(options.systemDir);  // the alias list of the DBF datasets, as for the server
  if (options.initDemo)
    return Prepare(options.home, &db::InitDemoHome, "demo home", "Demo home prepared in");
  return RunHomeCommand(options);  // --init-home, --check-home, --backup, --restore, --check-backup
}

}  // namespace tallimo::app
