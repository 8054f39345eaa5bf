// The running server's part of the home's care: the plain passwords of the settings stored
// protected at start-up, the local channel through which `tallimo --backup` asks for a backup, the
// daily backup of the settings' schedule, and the time of the last backup.
//
// Schedule, in the settings file:
//   [Backup]
//   Folder=/var/backups/tallimo   the folder the backups go into (must exist); none: no schedule
//   Time=02:30                    the time of day (HH:MM, default 02:00) from which the day's backup is made
//   Keep=7                        the newest backups kept in the folder (0: all)
// Once the time of day has come and the folder holds no backup of the day yet, one is made
// (between requests, see Backup.h); a failed one is tried again after 15 minutes. The settings
// are read again at every check, so a change takes effect without a restart.
#pragma once

#include <ctime>
#include <string>

namespace tallimo::app {

struct TServerOptions;

inline constexpr int kScheduleCheckMs = 30000;
inline constexpr int kScheduleRetrySeconds = 15 * 60;

// Early start-up, once the settings file is open: a plain password is stored protected; a
// protected one that cannot be opened is named with its key file on standard error (and later in
// the status log and in the message of a failed SQL connect).
void HomeEarlyStartup(const TServerOptions& options);
// After the start line of the status log, before the SQL connect: opens the local channel and
// the schedule. A channel that cannot be opened is logged; the server runs on without it.
void HomeFinalStartup(const TServerOptions& options);
// Shutdown, before the data modules go: a backup in progress is abandoned (nothing left of it),
// the channel closed.
void HomeShutdown();

// The time of the last complete backup of the running server's home (0: none known).
std::time_t LastBackupTime();

}  // namespace tallimo::app
