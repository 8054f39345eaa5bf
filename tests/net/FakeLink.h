// A client link that records what the server sends, for tests without sockets.
#ifndef TALLIMO_TESTS_NET_FAKELINK_H
#define TALLIMO_TESTS_NET_FAKELINK_H

#include <string>
#include <vector>

#include "net/DataType.h"
#include "net/ServerObserver.h"

// Appends sent text instead of writing to a socket and stands a marker in for a file's content, so
// tests see where the file falls among the text; a file send always succeeds and the peer is
// always loopback.
class TFakeLink : public TClientLink {
 public:
  void SendText(std::string bytes) override { sent += bytes; }
  bool SendFileContent(const std::string& path) override {
    files.push_back(path);
    sent += "<file:" + path + ">";
    return true;
  }
  std::string PeerAddress() const override { return "127.0.0.1"; }

  std::string sent;                // every byte sent, in order
  std::vector<std::string> files;  // files queued
};

// Keeps every request and reply line list and every progress text in arrival order, while client
// changes are ignored.
class TRecordingObserver : public TServerObserver {
 public:
  void ClientsChanged(const std::vector<std::string>&) override {}
  void ShowRequest(const std::vector<std::string>& lines) override { requests.push_back(lines); }
  void ShowReply(const std::vector<std::string>& lines) override { replies.push_back(lines); }
  void ShowProgress(const std::string& text) override { progress.push_back(text); }

  std::vector<std::vector<std::string>> requests;
  std::vector<std::vector<std::string>> replies;
  std::vector<std::string> progress;
};

#endif  // TALLIMO_TESTS_NET_FAKELINK_H
