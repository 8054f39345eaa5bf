// The server program; see ServerApp.h.
#include "app/ServerApp.h"

#include <QCoreApplication>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/Desktop.h"
#include "app/EpollDispatcher.h"
#include "app/ExitStatus.h"
#include "app/HomeTasks.h"
#include "app/Server.h"
#include "app/ServerOptions.h"
#include "app/StopSignal.h"
#include "core/ConsoleOut.h"
#include "core/CrashReport.h"
#include "core/Program.h"

namespace tallimo::app {

namespace {

constexpr int kDrainMs = 2000;  // at the end, the time standard output gets to take what is left

// True when any of the three variables is set to a non-empty value; a variable set but empty
// counts as absent, so the program then runs without windows.
bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int Run(int argc, char** argv, TDesktopKit* kit) {
  TServerOptions options;
  std::string error;
  if (!ParseServerOptions(argc, argv, options, error)) {
    std::cerr << "tallimo: " << error << "\n" << kServerUsage;
    return kExitUsage;
  }
  // Without a display (or with --headless) the desktop program runs without windows too.
  if (kit == nullptr || !HasDisplay()) options.headless = true;

  // The dispatcher is installed before the application object is made. Ownership passes to Qt only
  // when it is valid; otherwise the unique_ptr deletes it and Qt keeps its default dispatcher.
  if (options.headless) {
    // Without windows the main thread waits in one epoll set (the application takes it over).
    auto dispatcher = std::make_unique<TEpollDispatcher>();
    if (dispatcher->Valid()) QCoreApplication::setEventDispatcher(dispatcher.release());
  }
  // Declared before stop and server, so those two are destroyed while the application object still
  // exists, which TServer requires.
  const std::unique_ptr<QCoreApplication> app =
      options.headless ? std::make_unique<QCoreApplication>(argc, argv)
                       : kit->MakeApplication(argc, argv, options);
  core::CorrectLocale();
  std::unique_ptr<TStopSignal> stop;
  std::unique_ptr<TServer> server;
  try {
    std::function<void()> endModalWaits;
    if (!options.headless) endModalWaits = [kit] { kit->EndModalWaits(); };
    stop = std::make_unique<TStopSignal>(std::move(endModalWaits));
    // Both folders are filled in before IsHomeTask, so a home task gets them resolved too: home
    // falls back to the program's folder, systemDir to home.
    if (options.home.empty()) options.home = QCoreApplication::applicationDirPath().toStdString();
    if (options.systemDir.empty()) options.systemDir = options.home;
    if (IsHomeTask(options)) return RunHomeTask(options);
    server = std::make_unique<TServer>(options, options.headless ? nullptr : kit);
  } catch (const EStartupFailed& e) {
    // An empty what() means the reason was already shown, as for a running instance, so nothing
    // more is printed.
    if (*e.what() != '\0') core::ConsoleWrite(core::TConsoleStream::kErr, std::string(e.what()) + "\n");
    return e.Status();
  } catch (...) {
    core::ReportCurrentException("Start-up");
    return kExitFailure;
  }
  // Server is always set here, because every failing path returned above. The explicit reset runs
  // the shutdown before the application object goes.
  const int status = server->Run(*stop);
  server.reset();
  return status;
}

}  // namespace

int RunServer(int argc, char** argv, TDesktopKit* kit) {
  if (AsksForHelp(argc, argv)) {
    std::cout << kServerUsage;
    return kExitOk;
  }
  if (AsksForVersion(argc, argv)) {
    core::InitProgramVersion();
    std::cout << (kit != nullptr ? "tallimo-desktop " : "tallimo ") << core::ProgramVersion << "\n";
    return kExitOk;
  }
  const int status = Run(argc, argv, kit);
  // Reached on every path out of Run, failures included, so pending console output gets up to
  // kDrainMs to be written.
  core::ConsoleDrain(kDrainMs);
  return status;
}

}  // namespace tallimo::app
