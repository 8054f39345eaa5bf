// The command-line options; see ServerOptions.h.
#include "app/ServerOptions.h"

#include <cstdlib>
#include <cstring>

namespace tallimo::app {

const char kServerUsage[] =
    "Usage: tallimo [options]\n"
    "  --home DIR        home folder (settings file; default the program's folder)\n"
    "  --system-dir DIR  folder of DbfAlias.cfg (default the home folder)\n"
    "  --headless        run without windows\n"
    "  --no-sql          do not connect to the SQL database at start-up\n"
    "  --port N          first listening port (default 7522; 0 picks a free one)\n"
    "  --port2 N         second listening port (default 7523; 0 picks a free one)\n"
    "  --verbose         print every request and reply\n"
    "  --netstat         answer NETSTAT with the connections' accounting (tests, diagnosis)\n"
    "  --init-demo       prepare a demo home (database, data folder, settings) and end\n"
    "  --init-home       prepare a new home (missing or empty folder) and end; a home made\n"
    "                    before that lost its database, data folder or key is refused\n"
    "  --force-new-database  with --init-home: make what such a home lacks again, empty\n"
    "  --check-home      end with 0 when the home has everything it was made with, else 1\n"
    "  --backup DIR      write a backup of the home into a new folder DIR/tallimo-DATE-TIME/\n"
    "                    (made by the running server, or by this process when none runs)\n"
    "  --restore BACKUPDIR  bring a backup back into the home (its server stopped)\n"
    "  --data-dir DIR    with --restore: the data folder the tables go into\n"
    "  --check-backup BACKUPDIR  check a backup (checksums, tables, indexes, database)\n";

namespace {

// Accepts only a whole base-10 number no greater than 65535: "8080" gives 8080, while "", "80x"
// and "70000" return false and leave port as it was.
bool ParsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

// Each argument must equal "--help" or "-h" exactly, so "--help=x" does not count. Because this
// scan is separate from ParseServerOptions, help is found even after an option that would fail to
// parse.
bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Stops at the first bad option, and anything set before it stays set. A repeated option lets the
// last one win. "--help" reaches the unknown-option branch here, so AsksForHelp has to be checked
// first.
bool ParseServerOptions(int argc, char** argv, TServerOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // This only checks that another argument exists. In "--home --headless" the text "--headless"
    // is taken as the folder.
    const bool hasValue = i + 1 < argc;
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--no-sql") {
      options.noSql = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--netstat") {
      options.netstat = true;
    } else if (arg == "--home" || arg == "--system-dir") {
      if (!hasValue) {
        error = arg + " needs a folder";
        return false;
      }
      (arg == "--home" ? options.home : options.systemDir) = argv[++i];
    } else if (arg == "--port" || arg == "--port2") {
      // ParsePort writes straight into the chosen field and leaves it unchanged on failure.
      if (!hasValue || !ParsePort(argv[i + 1], arg == "--port" ? options.port : options.port2)) {
        error = arg + " needs a port number from 0 to 65535";
        return false;
      }
      // Skips the value that ParsePort has just consumed.
      ++i;
    } else if (arg == "--init-demo") {
      options.initDemo = true;
    } else if (arg == "--init-home") {
      options.initHome = true;
    } else if (arg == "--check-home") {
      options.checkHome = true;
      // Checking a home is a command-line task, so it also forces a run without windows.
      options.headless = true;
    } else if (arg == "--force-new-database") {
      options.forceNewDatabase = true;
    } else if (arg == "--backup" || arg == "--restore" || arg == "--check-backup" || arg == "--data-dir") {
      // Unlike --home and --system-dir, these four also reject an empty value such as "".
      if (!hasValue || argv[i + 1][0] == '\0') {
        error = arg + " needs a folder";
        return false;
      }
      (arg == "--backup"    ? options.backupDir
       : arg == "--restore" ? options.restoreDir
       : arg == "--data-dir" ? options.dataDir
                            : options.checkBackupDir) = argv[++i];
      options.headless = true;  // a command of the command line: no windows
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  // Combinations are not checked here, so --force-new-database without --init-home is accepted at
  // this stage.
  return true;
}

}  // namespace tallimo::app
