// The server observer of a run without windows: progress texts go to standard output, and with
// --verbose (or [Log] Verbose=1) also the client list, every request and every reply (converted to UTF-8). Standard output
// never holds the server up (core/ConsoleOut.h).
#pragma once

#include "net/ServerObserver.h"

namespace tallimo::app {

class TConsoleObserver : public net::TServerObserver {
 public:
  explicit TConsoleObserver(bool verbose) : verbose_(verbose) {}
  void ClientsChanged(const std::vector<std::string>& clients) override;
  void ShowRequest(const std::vector<std::string>& lines) override;
  void ShowReply(const std::vector<std::string>& lines) override;
  void ShowProgress(const std::string& text) override;
  // [Log] Verbose, read again on SIGHUP.
  void SetVerbose(bool verbose) { verbose_ = verbose; }

 private:
  bool verbose_;
};

}  // namespace tallimo::app
