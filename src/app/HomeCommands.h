// The commands of the command line that care for a home and end without serving:
//   --init-home [--force-new-database]   make a new home (HomeCheck.h)
//   --check-home                          refuse a home that lost its data (the service's pre-start step)
//   --backup DIR                          a backup, by the running server or, stopped, by this process (Backup.h)
//   --restore BACKUPDIR [--data-dir DIR]  bring a backup back into a stopped home (Restore.h)
//   --check-backup BACKUPDIR              check a backup without restoring it
#pragma once

#include <string>

namespace tallimo::app {

struct TServerOptions;

// An option of these commands at argv[i]; returns the arguments taken (0: not one of them).
int ParseHomeOption(int argc, char** argv, int i, TServerOptions& options, std::string& error);

// Runs the command the options ask for and returns its exit status; -1 when they ask for none.
// options.home and options.system_dir are set.
int RunHomeCommand(const TServerOptions& options);

}  // namespace tallimo::app
