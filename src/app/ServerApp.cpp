// The server program; see ServerApp.h.
#include "app/ServerApp.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/HomeTasks.h"
#include "app/Server.h"
#include "app/ServerOptions.h"
#include "app/StopSignal.h"
#include "core/CrashReport.h"
#include "core/Program.h"

namespace tallimo::app {

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The application object: with windows unless headless. A display that cannot be reached (a
// stale DISPLAY) falls back to the offscreen platform, and the program runs without windows
// (options.headless is set then).
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv, TServerOptions& options) {
  if (options.headless) return std::make_unique<QCoreApplication>(argc, argv);
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  const bool platformChosen = chosen != nullptr && *chosen != '\0';
  if (!platformChosen) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM",
             wayland != nullptr && *wayland != '\0' ? "wayland;xcb;offscreen" : "xcb;offscreen", 1);
  }
  auto gui = std::make_unique<QApplication>(argc, argv);
  gui->setQuitOnLastWindowClosed(false);  // the main window's close ends the program
  if (!platformChosen) {
    ::unsetenv("QT_QPA_PLATFORM");
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
      std::cerr << "Tallimo: no display can be reached; running without windows" << std::endl;
      options.headless = true;
    }
  }
  return gui;
}

}  // namespace

int RunServer(int argc, char** argv) {
  if (AsksForHelp(argc, argv)) {
    std::cout << kServerUsage;
    return 0;
  }
  TServerOptions options;
  std::string error;
  if (!ParseServerOptions(argc, argv, options, error)) {
    std::cerr << "tallimo: " << error << "\n" << kServerUsage;
    return 2;
  }
  // Without a display (or with --headless) the same program runs without windows.
  if (!HasDisplay()) options.headless = true;

  const std::unique_ptr<QCoreApplication> app = MakeApplication(argc, argv, options);
  core::CorrectLocale();
  std::unique_ptr<TStopSignal> stop;
  std::unique_ptr<TServer> server;
  try {
    stop = std::make_unique<TStopSignal>(!options.headless);
    if (options.home.empty()) options.home = QCoreApplication::applicationDirPath().toStdString();
    if (options.systemDir.empty()) options.systemDir = options.home;
    if (IsHomeTask(options)) return RunHomeTask(options);
    server = std::make_unique<TServer>(options);
  } catch (const EStartupFailed& e) {
    if (*e.what() != '\0') std::cerr << e.what() << std::endl;
    return 1;
  } catch (...) {
    core::ReportCurrentException("Start-up");
    return 1;
  }
  return server->Run(*stop);
}

}  // namespace tallimo::app
