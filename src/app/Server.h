// TServer: the owner of the program's life. Its members are what lives from start-up to shutdown,
// declared in start-up order; its constructor is the start-up, its destructor the shutdown, and the
// members then go in the reverse order of their making.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "app/ConsoleObserver.h"
#include "app/DataMaintenance.h"
#include "app/HandlerEnv.h"
#include "app/InstanceGuard.h"
#include "app/ServerOptions.h"

namespace tallimo::core {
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

struct TServerWindows;
class TStopSignal;
class THomeServices;

// Start-up cannot go on: what() goes to standard error (nothing when it is empty: the reason was
// shown already) and the program ends with status 1.
class EStartupFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TServer {
 public:
  // Start-up, in this order (one private step each, in Server.cpp):
  //   TakeInstance      one server per machine and per home folder;
  //   the program's version text;
  //   OpenDataModules   the DBF alias list, the settings file (a plain password stored protected),
//                     TDM, then TSDM on it;
  //   RegisterFamilies  NOW, NAME, VERS, HELP, GLOBAL, FILE; DBF; SHOPPER, CLUB, STOCK; REINDEX;
  //   OpenListeners     the network server with its bounds over all connections ([Net]) and its
  //                     handlers' threads; with windows the main window, whose creation opens
  //                     both listeners, else the listeners; clients can connect from here on;
  //   OpenWindows       with windows: the Quick Edit window, the splash window;
  //   FindDataFolder    ReadDataPath, with windows AskDataPath when it fails;
  //   ApplyDataFolder   the folder Debug/, TDM and TSDM pointed at the data folder;
  //   the status log line "Tallimo Started : V" + ProgramVersion; the splash window goes;
  //   ConnectSql        skipped with --no-sql or the Ctrl key held.
  // With windows, requests are served whenever start-up lets events run (splash window, boxes);
  // the steps that use the data modules hold the handler lock (core/HandlerLock.h).
  // Throws EStartupFailed when start-up cannot go on (another instance runs, the settings file
  // cannot be read, a port cannot be opened, no data folder); any other failure passes as it is.
  // REQUIRES: the Qt application object exists; the options are complete (home and systemDir set).
  explicit TServer(const TServerOptions& options);
  // Shutdown, in this order: the listeners and every connection close (closing the main window
  // did it already), a backup in progress is abandoned and the backup channel closes, the main
  // window hides, the server observer goes, TSDM goes, the SQL
  // connection is abandoned and the client library shut down, TDM goes, "Server Shutdown" is
  // logged. Then the members go: the windows, the network server, the console observer, the
  // settings file, the instance guard.
  ~TServer();
  TServer(const TServer&) = delete;
  TServer& operator=(const TServer&) = delete;

  // Shows the main window (with windows) and runs the event loop until the main window closes or
  // a stop signal comes; when one came during start-up the loop does not run. Returns the exit
  // status.
  int Run(const TStopSignal& stop);

  // The backup channel and schedule, with the time of the last backup (none before the start line).
  const THomeServices* HomeServices() const { return homeServices_.get(); }

 private:
  void TakeInstance();
  void OpenDataModules();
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
  std::unique_ptr<TServerWindows> windows_;  // none without windows
  std::string passwordNote_;  // a protected password that cannot be opened, with its key file named
  std::unique_ptr<THomeServices> homeServices_;
};

}  // namespace tallimo::app
