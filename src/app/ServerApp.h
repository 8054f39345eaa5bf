// The server program: its command-line options, start-up, event loop and shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  // ---- options of the command families (see ParseFamilyOption in Startup.cpp) ----
  bool initDemo = false;  // --init-demo
  bool initHome = false;  // --init-home
};

// Parses the command line into options. False with a message in error for a bad option.
bool ParseServerOptions(int argc, char** argv, TServerOptions& options, std::string& error);

// Runs the whole program; returns the process exit status.
int RunServer(int argc, char** argv);

}  // namespace tallimo::app
