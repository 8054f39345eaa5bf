// The server observer of a run without windows: progress texts go to standard output, and with
// --verbose also the client list, every request and every reply (converted to UTF-8).
#ifndef TALLIMO_APP_CONSOLEOBSERVER_H
#define TALLIMO_APP_CONSOLEOBSERVER_H

#include "net/ServerObserver.h"

class TConsoleObserver : public TServerObserver {
 public:
  explicit TConsoleObserver(bool verbose) : verbose_(verbose) {}
  void ClientsChanged(const std::vector<std::string>& clients) override;
  void ShowRequest(const std::vector<std::string>& lines) override;
  void ShowReply(const std::vector<std::string>& lines) override;
  void ShowProgress(const std::string& text) override;

 private:
  bool verbose_;
};

#endif  // TALLIMO_APP_CONSOLEOBSERVER_H
