// The running server's part of the home's care: the local channel through which `tallimo --backup`
// asks for a backup, the daily backup of the settings' schedule, and the time of the last backup.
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
#include <memory>
#include <string>

namespace tallimo::app {

inline constexpr int kScheduleCheckMs = 30000;
inline constexpr int kScheduleRetrySeconds = 15 * 60;

// Owned by TServer from the start line of the status log to the start of the shutdown.
class THomeServices {
 public:
  // Opens the local channel (one that cannot be opened is logged; the server runs on without it)
  // and starts the schedule. REQUIRES: the Qt application object exists; this process holds the
  // home's instance lock.
  THomeServices(const std::string& home, const std::string& systemDir);
  // A backup in progress is abandoned (nothing left of it, its client told), the channel closed.
  ~THomeServices();
  THomeServices(const THomeServices&) = delete;
  THomeServices& operator=(const THomeServices&) = delete;

  // The time of the home's last complete backup (0: none known), from HOME/last-backup.
  std::time_t LastBackupTime() const;

 private:
  class TImpl;
  std::unique_ptr<TImpl> impl_;
};

}  // namespace tallimo::app
