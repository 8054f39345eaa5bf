// TServer: the owner of the program's life. Its members are what lives from start-up to shutdown,
// declared in start-up order; its constructor is the start-up, its destructor the shutdown, and the
// members then go in the reverse order of their making.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ConsoleObserver.h"
#include "app/DataMaintenance.h"
#include "app/ExitStatus.h"
#include "app/HandlerEnv.h"
#include "app/InstanceGuard.h"
#include "app/ServerOptions.h"
#include "app/SystemdNotify.h"
#include "net/AccessRules.h"

class QTimer;

namespace tallimo::core {
class TIniFile;
class TSettings;
}
namespace tallimo::db {
class TDM;
}
namespace tallimo::net {
class TNetServer;
}
namespace tallimo::shopper {
class TSDM;
}

namespace tallimo::app {

class TDesktopKit;
class TServerWindowsFace;
class TStopSignal;
class THomeServices;
class THttpEndpoint;

// Start-up cannot go on: what() goes to standard error (nothing when it is empty: the reason was
// shown already) and the program ends with status() (app/ExitStatus.h).
class EStartupFailed : public std::runtime_error {
 public:
  explicit EStartupFailed(const std::string& what, int status = kExitFailure)
      : std::runtime_error(what), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

// The settings the server reads at start-up and again on SIGHUP (section [Log]; [Net] Allow is
// read with them): see core/LogLimits.h, and
//   [Log] Verbose=1   every request and reply on standard output, as --verbose
inline constexpr const char* kLogSection = "Log";

class TServer {
 public:
  // Start-up, in this order (one private step each, in Server.cpp):
  //   TakeInstance      one server per machine and per home folder (the service manager is
  //                     told what start-up does at each step: STATUS= lines);
  //   the program's version text;
  //   OpenDataModules   the DBF alias list, the settings file (a plain password stored protected),
//                     TDM, then TSDM on it;
  //   ReadRunSettings   [Net] Listen and Allow, [Http], [Log] (an invalid one ends start-up);
  //   RegisterFamilies  NOW, NAME, VERS, HELP, GLOBAL, FILE; DBF; SHOPPER, CLUB, STOCK; REINDEX;
  //   OpenListeners     the network server with its bounds over all connections ([Net]) and its
  //                     handlers' threads; with windows the main window, whose creation opens
  //                     both listeners, else the listeners; clients can connect from here on;
  //                     then the HTTP endpoint (app/HttpEndpoint.h);
  //   OpenWindows       with windows: the Quick Edit window, the splash window;
  //   FindDataFolder    ReadDataPath, with windows AskDataPath when it fails;
  //   ApplyDataFolder   the folder Debug/, TDM and TSDM pointed at the data folder;
  //   the status log line "Tallimo Started : V" + ProgramVersion; the splash window goes;
  //   ConnectSql        skipped with --no-sql or the Ctrl key held;
  //   READY=1 to the service manager.
  // With windows, requests are served whenever start-up lets events run (splash window, boxes);
  // the steps that use the data modules hold the handler lock (core/HandlerLock.h).
  // Throws EStartupFailed when start-up cannot go on, with its exit status: another instance runs
  // (kExitRunning), the settings file cannot be read or a setting is invalid (kExitConfig), a
  // port cannot be opened (kExitCannotListen), no data folder (kExitNoDataFolder); any other
  // failure passes as it is. kit: the windows kit (tallimo-desktop); none: no windows.
  // REQUIRES: the Qt application object exists; the options are complete (home and systemDir set).
  TServer(const TServerOptions& options, TDesktopKit* kit);
  // Shutdown, in this order: STOPPING=1 to the service manager, the HTTP endpoint closes, a
  // backup in progress is abandoned and the backup channel closes, the listeners and every
  // connection close (closing the main window did it already) and the handlers still running are
  // waited for, the main window hides, the server observer goes, TSDM goes, the SQL connection is
  // abandoned and the client library shut down, TDM goes, "Server Shutdown" is logged. Then the
  // members go: the windows, the network server, the console observer, the settings file, the
  // instance guard.
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Shows the main window (with windows) and runs the event loop until the main window closes or
  // a stop signal comes; when one came during start-up the loop does not run. SIGHUP runs
  // Reload. While the loop runs, standard output is written as its reader takes it, the
  // service manager's watchdog is fed (when the unit sets WatchdogSec) and told the number of
  // connections. Returns the exit status.
  int Run(TStopSignal& stop);

  // SIGHUP: reads [Net] Allow and [Log] from the settings file again (an invalid Allow keeps the
  // rules in force) and writes a status line with what holds now. The rest of the settings are
  // read at start-up only.
  void Reload();

  // The backup channel and schedule, with the time of the last backup (none before the start line).
  const THomeServices* HomeServices() const { return homeServices_.get(); }

 private:
  void TakeInstance();
  void OpenDataModules();
  void ReadRunSettings();
  void OpenHttp();
  void ApplyLogSettings(const core::TIniFile& ini);
  std::string MetricsText() const;
  void Step(const std::string& what);
  void Tick();
  void RegisterFamilies();
  void OpenListeners();
  void OpenWindows();
  void FindDataFolder();
  void ApplyDataFolder();
  void OpenHomeServices();
  void ConnectSql();
  TDataModules DataModules() const;

  // Uninstalls the server observer when the server goes; declared before the observers.
  struct TObserverReset {
    ~TObserverReset();
  };

  TServerOptions options_;
  TDesktopKit* kit_;
  TSystemdNotify notify_;
  // The table engine's environment for the whole run: lock waits give the handler lock up.
  TScopedHandlerEnv engineEnv_;
  TInstanceGuard guard_;
  std::unique_ptr<core::TSettings> settings_;
  std::unique_ptr<db::TDM> dm_;
  std::unique_ptr<shopper::TSDM> sdm_;
  TObserverReset observerReset_;
  // The observer without windows (with windows and --verbose, beside the main window).
  TConsoleObserver console_;
  std::unique_ptr<net::TNetServer> net_;
  std::unique_ptr<TServerWindowsFace> windows_;  // none without windows
  std::unique_ptr<THttpEndpoint> http_;          // none with [Http] Port=0
  std::string passwordNote_;  // a protected password that cannot be opened, with its key file named
  std::unique_ptr<THomeServices> homeServices_;
  bool serving_ = false;          // start-up done, shutdown not begun (GET /health)
  std::unique_ptr<QTimer> tick_;  // standard output, the connections' count
  std::unique_ptr<QTimer> watchdog_;
  int64_t shownConnections_ = -1;  // the count the service manager was told last
  // Read by ReadRunSettings.
  std::vector<net::TIpAddress> listen_;
  std::string httpListen_;
  int httpPort_ = 0;
  bool httpOn_ = false;
};

}  // namespace tallimo::app
