// The server program's command-line options.
#pragma once

#include <cstdint>
#include <string>

namespace tallimo::app {

struct TServerOptions {
  std::string home;       // --home DIR: settings file; default the executable's folder
  std::string systemDir;  // --system-dir DIR: folder of "DbfAlias.cfg"; default the home folder
  bool headless = false;  // --headless, or no display: no windows, texts to standard output
  bool noSql = false;     // --no-sql: skip the SQL connect at the end of start-up
  bool verbose = false;   // --verbose: also print every request and reply (headless)
  bool netstat = false;   // --netstat: answer NETSTAT with the connections' accounting (tests)
  uint16_t port = 7522;   // --port N (0: any free port)
  uint16_t port2 = 7523;  // --port2 N (0: any free port)
  // ---- tasks on a home folder, run instead of the server (app/HomeTasks.h) ----
  bool initDemo = false;  // --init-demo
  bool initHome = false;  // --init-home
  // ---- the home's commands (app/HomeCommands.h), also run instead of the server ----
  bool checkHome = false;         // --check-home
  bool forceNewDatabase = false;  // --force-new-database (with --init-home)
  std::string backupDir;          // --backup DIR
  std::string restoreDir;         // --restore BACKUPDIR
  std::string checkBackupDir;     // --check-backup BACKUPDIR
  std::string dataDir;            // --data-dir DIR (with --restore)
};

// The text of --help.
extern const char kServerUsage[];

// True when the command line asks for --help (or -h), wherever it stands.
bool AsksForHelp(int argc, char** argv);

// Parses the command line into options. False with a message in error for a bad option.
bool ParseServerOptions(int argc, char** argv, TServerOptions& options, std::string& error);

}  // namespace tallimo::app
