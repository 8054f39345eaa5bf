// The windows as the server program sees them. The program `tallimo` has none: it runs without
// windows whatever the display, and links no graphics library. `tallimo-desktop` is the same
// program with its windows kit (app/DesktopKit.h, library tallimo_desktop) handed to RunServer.
#pragma once

#include <QCoreApplication>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/DataMaintenance.h"
#include "app/ServerOptions.h"

namespace tallimo::core {
class TSettings;
}
namespace tallimo::db {
class TSqlConnection;
}
namespace tallimo::net {
class TNetServer;
}

namespace tallimo::app {

class TConsoleObserver;

// The windows of one run, owned by TServer (app/Server.h) and called at its start-up steps.
class TServerWindowsFace {
 public:
  virtual ~TServerWindowsFace() = default;
  // OpenListeners: the message box installed, the main window made (its creation opens both
  // listeners) and made the server observer (with the console too when verboseConsole is set).
  // Returns the reason when a listener could not open, else empty.
  virtual std::string OpenMainWindow(core::TSettings* settings, net::TNetServer* net,
                                     uint16_t port, uint16_t port2,
                                     TConsoleObserver* verboseConsole) = 0;
  // OpenWindows: the Quick Edit window on the connection, the splash window shown.
  virtual void OpenWindows(db::TSqlConnection* connection) = 0;
  // FindDataFolder: the main window's "..." button and Reindex menu wired to the modules.
  virtual void WireMaintenance(const std::string& systemDir, const TDataModules& modules) = 0;
  // The operator chooses a data folder (true when DataPath holds a new one).
  virtual bool AskDataPath(const std::string& systemDir) = 0;
  virtual void ShowDataPath(const std::string& path) = 0;
  virtual void CloseSplash() = 0;
  // True while the Ctrl key is held (skips the SQL connect at the end of start-up).
  virtual bool ControlHeld() = 0;
  // Shows the main window; closed runs from the event loop once the operator has closed it.
  virtual void Show(std::function<void()> closed) = 0;
  virtual void Hide() = 0;
};

// The windows kit of a program with windows.
class TDesktopKit {
 public:
  virtual ~TDesktopKit() = default;
  // The application object with windows. A display that cannot be reached makes an application
  // on the offscreen platform and sets options.headless.
  virtual std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv,
                                                            TServerOptions& options) = 0;
  // "Tallimo is already running." in a standard box.
  virtual void ShowAlreadyRunning() = 0;
  virtual std::unique_ptr<TServerWindowsFace> MakeWindows() = 0;
  // A stop signal came: a box or file dialog on the screen is closed, so it does not hold the end.
  virtual void EndModalWaits() = 0;
};

}  // namespace tallimo::app
