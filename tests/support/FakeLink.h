// A client link that records what the server sends, for tests without sockets.
#pragma once

#include <string>
#include <vector>

#include "net/RxTx.h"
#include "net/ServerObserver.h"

namespace tallimo::test {

class TFakeLink : public net::TClientLink {
 public:
  void SendText(std::string bytes) override { sent += bytes; }
  bool SendFileContent(const std::string& path) override {
    files.push_back(path);
    sent += "<file:" + path + ">";
    return true;
  }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  void CloseAfterSending() override { closing = true; }
  bool AcceptsRequests() const override { return !closing; }

  std::string sent;                // every byte sent, in order
  std::vector<std::string> files;  // files queued
  bool closing = false;            // a receive limit was passed
};

class TRecordingObserver : public net::TServerObserver {
 public:
  void ClientsChanged(const std::vector<std::string>&) override {}
  void ShowRequest(const std::vector<std::string>& lines) override { requests.push_back(lines); }
  void ShowReply(const std::vector<std::string>& lines) override { replies.push_back(lines); }
  void ShowProgress(const std::string& text) override { progress.push_back(text); }

  std::vector<std::vector<std::string>> requests;
  std::vector<std::vector<std::string>> replies;
  std::vector<std::string> progress;
};

}  // namespace tallimo::test
