// The exit statuses of the server program. A start that cannot succeed ends with its own status,
// so that a service manager tells them apart (the numbers are those of sysexits.h, which systemd
// shows by name: "status=78/CONFIG"); the unit does not restart after a configuration error
// (RestartPreventExitStatus=66 78), and after the others only until its start limit is reached.
#pragma once

namespace tallimo::app {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;       // an unforeseen failure of start-up (crash report)
inline constexpr int kExitUsage = 2;         // a bad command line
inline constexpr int kExitNoDataFolder = 66; // EX_NOINPUT: the alias file names no data folder
inline constexpr int kExitCannotListen = 69; // EX_UNAVAILABLE: a port (terminal or HTTP) is taken
inline constexpr int kExitRunning = 75;      // EX_TEMPFAIL: another server runs (machine or home)
inline constexpr int kExitConfig = 78;       // EX_CONFIG: the settings file cannot be read, or a
                                             // setting is invalid ([Net] Listen/Allow, [Http])

}  // namespace tallimo::app
