// The windows of a run with a display, owned by the server (app/Server.h) and made in its
// start-up order: the main window TfMain with the message box and the observer relay, then the
// Quick Edit window, then the splash window, which lives only while start-up runs. They go in the
// reverse order.
#pragma once

#include <memory>
#include <string>
#include <vector>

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

struct TServerWindows {
  std::unique_ptr<TfMain> main;
  std::unique_ptr<TWindowObserver> observer;
  std::unique_ptr<TfQuickEdit> quickEdit;
  std::unique_ptr<TSplashForm> splash;

  // The splash window goes; progress texts go to the main window from now on.
  void CloseSplash();
  // Unwires the main window's maintenance actions, uninstalls the observer, frees the windows in
  // the reverse order of their making and routes the message boxes back to the console.
  ~TServerWindows();
};

}  // namespace tallimo::app
