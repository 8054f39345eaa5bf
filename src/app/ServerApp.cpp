// The server program's start-up, event loop and shutdown; see ServerApp.h.
//
// Start-up order: application object (with windows when there is a display), locale fix, the
// single-instance guard, version text, early family steps (settings file, data modules),
// command families, the main window with both listeners (without windows: the listeners;
// then the listening line on standard output), the Quick Edit window and the splash window,
// ReadDataPath, ApplyDataPath (the folder "Debug/" in the data folder, the data path steps of
// the families), the status log line "Tallimo Started : V" + ProgramVersion, the splash
// window's end, the final family steps (SQL connect, skipped with --no-sql or Ctrl held), the
// main window shown, the event loop. Closing the main window, SIGINT and SIGTERM close the listeners and log
// "Server Shutdown".
#include "app/ServerApp.h"

#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSocketNotifier>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "app/ConsoleObserver.h"
#include "app/DataMaintenance.h"
#include "app/InstanceGuard.h"
#include "app/Startup.h"
#include "app/windows/Main.h"
#include "app/windows/MyMsgBox.h"
#include "app/windows/QuickEdit.h"
#include "app/windows/SplashForm.h"
#include "commands/ServerCommands.h"
#include "core/CrashReport.h"
#include "core/DataPathFile.h"
#include "core/IniFile.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/StatusLog.h"
#include "net/Dispatcher.h"
#include "net/Limits.h"
#include "net/NetServer.h"
#include "net/ServerObserver.h"

namespace tallimo::app {

namespace {

TServerOptions g_options;
int gSignalPipe[2] = {-1, -1};  // the signal handler writes, the event loop reads

void OnSignal(int) {
  net::RequestStop();  // no further frame runs; the loop ends at its next turn
  const char byte = 1;
  const ssize_t ignored = ::write(gSignalPipe[1], &byte, 1);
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
    "  --verbose         print every request and reply\n"
    "  --netstat         answer NETSTAT with the connections' accounting (tests, diagnosis)\n"
    "  --init-demo       prepare a demo home (database, data folder, settings) and end\n"
    "  --init-home       prepare what is missing of an empty home and end\n";

bool ParsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParseServerOptions(int argc, char** argv, TServerOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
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

namespace {

// With windows the main window shows what the server does; --verbose also prints the client
// list, requests and replies on standard output, as without windows.
class TWindowObserver : public net::TServerObserver {
 public:
  TWindowObserver(TfMain* main, TConsoleObserver* console)
      : main_(main), console_(console) {}
  void ClientsChanged(const std::vector<std::string>& clients) override {
    main_->ClientsChanged(clients);
    if (console_) console_->ClientsChanged(clients);
  }
  void ShowRequest(const std::vector<std::string>& lines) override {
    main_->ShowRequest(lines);
    if (console_) console_->ShowRequest(lines);
  }
  void ShowReply(const std::vector<std::string>& lines) override {
    main_->ShowReply(lines);
    if (console_) console_->ShowReply(lines);
  }
  void ShowProgress(const std::string& text) override {
    main_->ShowProgress(text);
    if (console_) console_->ShowProgress(text);
  }

 private:
  TfMain* main_;
  TConsoleObserver* console_;
};

// The windows of a run with a display, created in start-up order and freed in reverse.
struct TWindows {
  std::unique_ptr<TfMain> main;
  std::unique_ptr<TWindowObserver> observer;
  std::unique_ptr<TfQuickEdit> quickEdit;
  std::unique_ptr<TSplashForm> splash;

  void CloseSplash() {
    if (!splash) return;
    if (main) main->SetSplash(nullptr);
    splash->hide();
    splash.reset();
  }
  ~TWindows() {
    if (main) UnwireMaintenanceWindow();
    if (observer && net::ServerObserver() == observer.get()) net::SetServerObserver(nullptr);
    CloseSplash();
    quickEdit.reset();
    main.reset();
    RemoveMessageBox();
  }
};

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// "Tallimo is already running.": on standard error, and with windows in a standard box.
void ReportRunning(bool windows) {
  std::cerr << "Tallimo is already running." << std::endl;
  if (windows) {
    QMessageBox::information(nullptr, QStringLiteral("Try Alt-TAB"),
                             QStringLiteral("Tallimo is already running."));
  }
}

}  // namespace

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
  TServerOptions& options = g_options;
  // Without a display (or with --headless) the same program runs without windows.
  if (!HasDisplay()) options.headless = true;
  bool windows = !options.headless;

  // The application object, then the locale fix. A display that cannot be reached (a stale
  // DISPLAY) falls back to the offscreen platform, and the program runs without windows.
  std::unique_ptr<QCoreApplication> app;
  if (windows) {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    const bool platformChosen = chosen != nullptr && *chosen != '\0';
    if (!platformChosen) {
      const char* wayland = std::getenv("WAYLAND_DISPLAY");
      ::setenv("QT_QPA_PLATFORM",
               wayland != nullptr && *wayland != '\0' ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
    }
    auto* gui = new QApplication(argc, argv);
    gui->setQuitOnLastWindowClosed(false);  // the main window's close ends the program
    app.reset(gui);
    if (!platformChosen) {
      ::unsetenv("QT_QPA_PLATFORM");
      if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        std::cerr << "Tallimo: no display can be reached; running without windows" << std::endl;
        options.headless = true;
        windows = false;
      }
    }
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  core::CorrectLocale();

  // SIGINT / SIGTERM end the event loop through a pipe watched by it; set up at once, so that a
  // stop during start-up is not lost.
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, gSignalPipe) != 0) {
    std::cerr << "Tallimo cannot set up its signal handling" << std::endl;
    return 1;
  }
  QSocketNotifier signalNotifier(gSignalPipe[0], QSocketNotifier::Read);
  bool stopRequested = false;
  QObject::connect(&signalNotifier, &QSocketNotifier::activated, app.get(), [windows, &stopRequested] {
    char byte;
    const ssize_t ignored = ::read(gSignalPipe[0], &byte, 1);
    (void)ignored;
    stopRequested = true;  // also when it arrives while start-up lets events run
    if (windows) {
      TMyMsgBox::EndWaiting();  // a box on the screen must not hold the end, nor a file dialog
      if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) dialog->reject();
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  if (options.home.empty()) options.home = QCoreApplication::applicationDirPath().toStdString();
  if (options.systemDir.empty()) options.systemDir = options.home;

  // One server per machine and per home folder. (--init-demo and --init-home only prepare a
  // home and end.)
  TInstanceGuard guard;
  if (!options.initDemo && !options.initHome) {
    switch (guard.Acquire(TInstanceGuard::RuntimeDir(), options.home)) {
      case TInstanceGuard::TResult::kOwned:
        break;
      case TInstanceGuard::TResult::kRunning:
        ReportRunning(windows);
        return 1;
      case TInstanceGuard::TResult::kFailed:
        std::cerr << "Tallimo cannot check for a running instance: " << guard.Error() << std::endl;
        return 1;
    }
  }
  core::InitProgramVersion();

  const int early = EarlyStartupSteps(options);
  if (early >= 0) return early;

  TConsoleObserver console(options.verbose);
  struct TObserverReset {
    ~TObserverReset() { net::SetServerObserver(nullptr); }
  } observerReset;  // declared before the server and the windows: they go first
  RegisterFamilies();
  // FILE never sends the home folder's settings file or the key that opens its passwords, even
  // when the data folder is the home folder or a link leads there.
  commands::SetFilesNeverServed({options.home + "/tallimo.ini", options.home + "/tallimo.key"});

  net::TNetServer server;
  // [Net] MaxPerAddress of the settings file: connections one machine may hold (0: no share).
  try {
    server.SetMaxPerAddress(core::TIniFile(options.home + "/tallimo.ini")
                                .ReadInteger("Net", "MaxPerAddress", net::kDefaultMaxPerAddress));
  } catch (const std::exception&) {
    // An unreadable settings file is reported by the family that reads it; the default holds.
  }
  if (options.netstat) server.RegisterStatusCommand("NETSTAT");
  TWindows shell;
  if (windows) {
    // The main window's creation opens both listeners; clients can connect from here on.
    InstallMessageBox();
    shell.main = std::make_unique<TfMain>(ProgramSettingsFile(), &server,
                                                         options.port, options.port2);
    shell.observer = std::make_unique<TWindowObserver>(shell.main.get(),
                                                       options.verbose ? &console : nullptr);
    net::SetServerObserver(shell.observer.get());
    error = shell.main->ListenError();
  } else {
    net::SetServerObserver(&console);
    server.Activate(options.port, options.port2, error);
  }
  if (!error.empty()) {
    std::cerr << "Tallimo cannot listen on " << error << std::endl;
    return 1;
  }
  std::cout << "Tallimo listening on ports " << server.Port() << " and " << server.Port2()
            << std::endl;

  if (windows) {
    shell.quickEdit = std::make_unique<TfQuickEdit>(ProgramConnection());
    shell.main->SetQuickEdit(shell.quickEdit.get());
    shell.splash = std::make_unique<TSplashForm>();
    shell.main->SetSplash(shell.splash.get());
    shell.splash->ShowNow();
  }

  // ==== Data folder: ReadDataPath; AskDataPath (with windows) when it fails ====
  // Without windows, or when the operator chooses no folder, start-up ends with the message.
  if (shell.main) WireMaintenanceWindow(*shell.main, options);
  if (!core::ReadDataPath(options.systemDir) &&
      !(shell.main && shell.main->AskDataPath(options.systemDir))) {
    core::ShowMessageBox("A valid data path has not been found.\r\nSet Alias/POSPATH in " +
                       options.systemDir + "/" + core::kAliasFileName + " to an existing folder.",
                   "Cannot find data path");
    return 1;
  }
  if (shell.main) shell.main->ShowDataPath(core::DataPath);
  // ==== End of the data folder ====
  try {
    if (!ApplyDataPath(options, error)) {
      std::cerr << "Tallimo start-up failed: " << error << std::endl;
      return 1;
    }
    core::StatusLog("Tallimo Started : V" + core::ProgramVersion);
    shell.CloseSplash();
    // Holding Ctrl at this moment skips the SQL connect, as --no-sql does.
    TServerOptions final = options;
    if (windows && (QGuiApplication::queryKeyboardModifiers() & Qt::ControlModifier)) {
      final.noSql = true;
    }
    if (!FinalStartupSteps(final, error)) {
      std::cerr << "Tallimo start-up failed: " << error << std::endl;
      return 1;
    }
  } catch (...) {
    core::ReportCurrentException("Start-up");
    return 1;
  }


  if (shell.main) {
    QObject::connect(shell.main.get(), &TfMain::Closed, app.get(),
                     &QCoreApplication::quit, Qt::QueuedConnection);
    shell.main->show();
    std::cout << "Tallimo window shown" << std::endl;
  }
  const int status = stopRequested ? 0 : app->exec();

  // Shutdown: the listeners close (the window's close did it already), the data modules go,
  // "Server Shutdown" is logged.
  server.Deactivate();
  if (shell.main) shell.main->hide();
  net::SetServerObserver(nullptr);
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
