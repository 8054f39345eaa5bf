// The server program's start-up, event loop and shutdown; see ServerApp.h.
//
// Start-up order: version text, application object, locale fix, early family steps, command
// families, both listeners (then the listening line on standard output), ReadDataPath, the
// folder "Debug/" in the data folder, the data path steps of the families, the status log line
// "Tallimo Started : V" + ProgramVersion, the final family steps (SQL connect), the event loop.
// SIGINT and SIGTERM close the listeners and log "Server Shutdown".
#include "app/ServerApp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/ConsoleObserver.h"
#include "app/Startup.h"
#include "core/CrashReport.h"
#include "core/DataPathFile.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/StatusLog.h"
#include "net/NetServer.h"
#include "net/ServerObserver.h"

namespace tallimo::app {

namespace {

TServerOptions g_options;
int g_signal_pipe[2] = {-1, -1};  // the signal handler writes, the event loop reads

void OnSignal(int) {
  const char byte = 1;
  const ssize_t ignored = ::write(g_signal_pipe[1], &byte, 1);
  (void)ignored;
}

const char kUsage[] =
    "Usage: tallimo [options]\n"
    "  --home DIR        home folder (settings file; default the program's folder)\n"
    "  --system-dir DIR  folder of DbfAlias.cfg (default the home folder)\n"
    "  --headless        run without windows\n"
    "  --no-sql          do not connect to the SQL database at start-up\n"
    "  --port N          first listening port (default 7522; 0 picks a free one)\n"
    "  --port2 N         second listening port (default 7523; 0 picks a free one)\n"
    "  --verbose         print every request and reply\n";

bool ParsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

const TServerOptions& ServerOptions() { return g_options; }

bool ParseServerOptions(int argc, char** argv, TServerOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--no-sql") {
      options.no_sql = true;
    } else if (arg == "--verbose") {
      options.verbose = true;
    } else if (arg == "--home" || arg == "--system-dir") {
      if (!hasValue) {
        error = arg + " needs a folder";
        return false;
      }
      (arg == "--home" ? options.home : options.system_dir) = argv[++i];
    } else if (arg == "--port" || arg == "--port2") {
      if (!hasValue || !ParsePort(argv[i + 1], arg == "--port" ? options.port : options.port2)) {
        error = arg + " needs a port number from 0 to 65535";
        return false;
      }
      ++i;
    } else {
      const int taken = ParseFamilyOption(argc, argv, i, options, error);
      if (!error.empty()) return false;
      if (taken == 0) {
        error = "unknown option " + arg;
        return false;
      }
      i += taken - 1;
    }
  }
  return true;
}

int RunServer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::cout << kUsage;
      return 0;
    }
  }
  std::string error;
  if (!ParseServerOptions(argc, argv, g_options, error)) {
    std::cerr << "tallimo: " << error << "\n" << kUsage;
    return 2;
  }
  core::InitProgramVersion();

  // No window exists yet in this program, so the event loop is always the one without windows.
  QCoreApplication app(argc, argv);
  core::CorrectLocale();
  TServerOptions& options = g_options;
  if (options.home.empty()) options.home = QCoreApplication::applicationDirPath().toStdString();
  if (options.system_dir.empty()) options.system_dir = options.home;
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    options.headless = true;
  }

  const int early = EarlyStartupSteps(options);
  if (early >= 0) return early;

  TConsoleObserver observer(options.verbose);
  net::SetServerObserver(&observer);
  struct TObserverReset {
    ~TObserverReset() { net::SetServerObserver(nullptr); }
  } observerReset;  // declared before the server: the server goes first
  RegisterFamilies();

  net::TNetServer server;
  if (!server.Activate(options.port, options.port2, error)) {
    std::cerr << "Tallimo cannot listen on " << error << std::endl;
    return 1;
  }

  // Clients can connect from here on; they are served once the event loop runs.
  std::cout << "Tallimo listening on ports " << server.Port() << " and " << server.Port2()
            << std::endl;

  if (!core::ReadDataPath(options.system_dir)) {
    // Without windows nobody can choose the folder, so start-up ends here.
    core::ShowMessageBox("A valid data path has not been found.\r\nSet Alias/POSPATH in " +
                       options.system_dir + "/" + core::kAliasFileName + " to an existing folder.",
                   "Cannot find data path");
    return 1;
  }
  core::MakeDir(core::DataPath + "Debug/");
  try {
    if (!ApplyDataPathSteps(options, error)) {
      std::cerr << "Tallimo start-up failed: " << error << std::endl;
      return 1;
    }
    core::StatusLog("Tallimo Started : V" + core::ProgramVersion);
    if (!FinalStartupSteps(options, error)) {
      std::cerr << "Tallimo start-up failed: " << error << std::endl;
      return 1;
    }
  } catch (...) {
    core::ReportCurrentException("Start-up");
    return 1;
  }

  // SIGINT / SIGTERM end the event loop through a pipe watched by it.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signal_pipe) != 0) {
    std::cerr << "Tallimo cannot set up its signal handling" << std::endl;
    return 1;
  }
  QSocketNotifier signalNotifier(g_signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [] {
    char byte;
    const ssize_t ignored = ::read(g_signal_pipe[0], &byte, 1);
    (void)ignored;
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const int status = app.exec();

  server.Deactivate();
  ShutdownSteps();
  try {
    core::StatusLog("Server Shutdown");
  } catch (...) {
    core::ReportCurrentException("Shutdown");
  }
  std::cout << "Tallimo stopped" << std::endl;
  return status;
}

}  // namespace tallimo::app
