// The commands of the command line that care for a home and end without serving:
//   --init-home [--force-new-database]   make a new home (HomeCheck.h)
//   --check-home                          refuse a home that lost its data (the service's pre-start step)
//   --backup DIR                          a backup, by the running server or, stopped, by this process (Backup.h)
//   --restore BACKUPDIR [--data-dir DIR]  bring a backup back into a stopped home (Restore.h)
//   --check-backup BACKUPDIR              check a backup without restoring it
#pragma once


namespace tallimo::app {

struct TServerOptions;

// Runs the command the options ask for and returns its exit status (app/ExitStatus.h): kExitOk
// done, kExitFailure failed, kExitUsage for options that do not go together. REQUIRES:
// options.home and options.systemDir are set (asserted).
int RunHomeCommand(const TServerOptions& options);

}  // namespace tallimo::app
