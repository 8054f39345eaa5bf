// Fuzzes the framing and the dispatcher with arbitrary client bytes. The input is decoded
// once whole and once cut into pieces (sizes taken from its first bytes); both must give the same
// replies, byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CrashReport.h"
#include "net/Dispatcher.h"
#include "net/RxTx.h"
#include "net/SocketList.h"

using namespace tallimo::net;
namespace core = tallimo::core;

namespace {

class TCollectingLink : public TClientLink {
 public:
  void SendText(std::string bytes) override { sent += bytes; }
  bool SendFileContent(const std::string& path) override {
    sent += "<file:" + path + ">";
    return true;
  }
  std::string PeerAddress() const override { return "127.0.0.1"; }
  void CloseAfterSending() override {
    sent += "<close>";
    closing = true;
  }
  bool AcceptsRequests() const override { return !closing; }
  std::string sent;
  bool closing = false;
};

void RegisterTestFamilies() {
  // Handlers that walk the request the way the command families do.
  RegisterFamily("ECHO", [](TRxTx& rx) {
    for (int i = 0; i <= rx.Parser->FieldCount() + 1; ++i) AddReply(rx, rx.Parser->Field(i));
    while (!NextLine(rx).empty()) AddReply(rx, CurrentLine(rx));
    ReplyOK(rx);
  });
  RegisterFamily("FAIL", [](TRxTx& rx) {
    rx.LineNo = 99;
    AddReply(rx, CurrentLine(rx));  // throws: answered by the dispatcher
  });
  RegisterFamily("SEND", [](TRxTx& rx) {
    ReplyOK(rx);
    rx.SendFile = CurrentLine(rx);
  });
}

// Replies of the input fed in pieces; split == 0 feeds it whole.
std::string Run(const uint8_t* data, size_t size, const uint8_t* cuts, size_t ncuts) {
  TCollectingLink link;
  TSocketFifo& slot = SocketList.Allocate(7);
  slot.Rx.Socket = &link;
  size_t at = 0;
  size_t k = 0;
  while (at < size) {
    size_t piece = size - at;
    if (ncuts > 0) {
      piece = 1 + cuts[k % ncuts] % 64;
      ++k;
      if (piece > size - at) piece = size - at;
    }
    slot.Write(data + at, static_cast<int32_t>(piece));
    at += piece;
    DispatchQueued(slot);
  }
  // Replies carry the milliseconds of each request: blank them out before comparing.
  std::string sent = "\n" + link.sent;
  SocketList.Deallocate(7);
  std::string out;
  for (size_t i = 0; i < sent.size(); ++i) {
    // ... and so do the block headers that count them.
    for (const char* tag : {"STAT\xA6OK\xA6", "\nB\xA6"}) {
      const size_t len = std::char_traits<char>::length(tag);
      if (sent.compare(i, len, tag) == 0) {
        out += std::string(tag) + "#";
        i += len;
        while (i < sent.size() && sent[i] >= '0' && sent[i] <= '9') ++i;
        break;
      }
    }
    if (i >= sent.size()) break;
    out += sent[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Failing handlers are reported on purpose; a line each would slow the run tenfold.
  static bool registered = (core::SetCrashReportQuiet(true), RegisterTestFamilies(), true);
  (void)registered;
  if (size < 4) return 0;
  const size_t ncuts = data[0] % 8 + 1;
  if (size < ncuts + 1) return 0;
  const uint8_t* cuts = data + 1;
  const uint8_t* body = data + 1 + ncuts;
  const size_t bodySize = size - 1 - ncuts;
  // Block counts are only honoured when the payload is there; keep the inputs small.
  const std::string whole = Run(body, bodySize, nullptr, 0);
  const std::string pieces = Run(body, bodySize, cuts, ncuts);
  if (whole != pieces) {
    std::fprintf(stderr, "whole:  [%s]\npieces: [%s]\n", whole.c_str(), pieces.c_str());
    std::abort();
  }
  return 0;
}
