// The windows of a run with a display (program tallimo-desktop), owned by the server
// (app/Server.h) through TServerWindowsFace and made in its start-up order: the main window
// TfMain with the message box and the observer relay, then the Quick Edit window, then the splash
// window, which lives only while start-up runs. They go in the reverse order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/Desktop.h"
#include "net/ServerObserver.h"

namespace tallimo::app {

class TConsoleObserver;
class TfMain;
class TfQuickEdit;
class TSplashForm;

// The server observer with windows: the main window shows what the server does; with --verbose
// the console observer also prints the client list, requests and replies, as without windows.
class TWindowObserver : public net::TServerObserver {
 public:
  TWindowObserver(TfMain* main, TConsoleObserver* console) : main_(main), console_(console) {}
  void ClientsChanged(const std::vector<std::string>& clients) override;
  void ShowRequest(const std::vector<std::string>& lines) override;
  void ShowReply(const std::vector<std::string>& lines) override;
  void ShowProgress(const std::string& text) override;

 private:
  TfMain* main_;
  TConsoleObserver* console_;  // none without --verbose
};

class TServerWindows : public TServerWindowsFace {
 public:
  TServerWindows();
  // Unwires the main window's maintenance actions, uninstalls the observer, frees the windows in
  // the reverse order of their making and routes the message boxes back to the console.
  ~TServerWindows() override;

  std::string OpenMainWindow(core::TSettings* settings, net::TNetServer* net, uint16_t port,
                             uint16_t port2, TConsoleObserver* verboseConsole) override;
  void OpenWindows(db::TSqlConnection* connection) override;
  void WireMaintenance(const std::string& systemDir, const TDataModules& modules) override;
  bool AskDataPath(const std::string& systemDir) override;
  void ShowDataPath(const std::string& path) override;
  // The splash window goes; progress texts go to the main window from now on.
  void CloseSplash() override;
  bool ControlHeld() override;
  void Show(std::function<void()> closed) override;
  void Hide() override;

 private:
  std::unique_ptr<TfMain> main_;
  std::unique_ptr<TWindowObserver> observer_;
  std::unique_ptr<TfQuickEdit> quickEdit_;
  std::unique_ptr<TSplashForm> splash_;
  bool wired_ = false;
};

}  // namespace tallimo::app
