// The windows kit of tallimo-desktop; see DesktopKit.h.
#include "app/DesktopKit.h"

#include <QApplication>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>

#include <cstdlib>
#include <iostream>

#include "app/ServerWindows.h"
#include "app/windows/MyMsgBox.h"

namespace tallimo::app {

namespace {

class TKit : public TDesktopKit {
 public:
  // With windows unless headless. A display that cannot be reached (a stale DISPLAY) falls back
  // to the offscreen platform, and the program runs without windows (options.headless is set).
  std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv,
                                                    TServerOptions& options) override {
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

  void ShowAlreadyRunning() override {
    QMessageBox::information(nullptr, QStringLiteral("Try Alt-TAB"),
                             QStringLiteral("Tallimo is already running."));
  }

  std::unique_ptr<TServerWindowsFace> MakeWindows() override {
    return std::make_unique<TServerWindows>();
  }

  void EndModalWaits() override {
    TMyMsgBox::EndWaiting();  // a box on the screen must not hold the end, nor a file dialog
    if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget()))
      dialog->reject();
  }
};

}  // namespace

TDesktopKit& DesktopKit() {
  static TKit kit;
  return kit;
}

}  // namespace tallimo::app
