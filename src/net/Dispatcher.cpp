// The command dispatcher; see Dispatcher.h.
#include "net/Dispatcher.h"

#include <exception>
#include <map>

#include "core/CrashReport.h"
#include "core/TextHelpers.h"
#include "net/FrameDecoder.h"
#include "net/ServerObserver.h"

namespace tallimo::net {

namespace {

std::map<std::string, TCommandHandler>& Families() {
  static std::map<std::string, TCommandHandler> families;
  return families;
}

std::string CurrentMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

void RegisterFamily(const std::string& word, TCommandHandler handler) {
  Families()[word] = std::move(handler);
}

void UnregisterFamily(const std::string& word) { Families().erase(word); }

void Dispatch(TRxTx rx) {
  TServerObserver* observer = ServerObserver();
  if (observer != nullptr) observer->ShowRequest(*rx.Lines);
  rx.SendFile.clear();
  rx.LineNo = 0;
  rx.Reply->clear();
  rx.Timer->Reset();
  rx.Timer->Start();
  std::string where = "fMain.Dispatch";
  try {
    if (rx.Lines->empty()) {
      // A block whose payload holds no line: the empty command.
      rx.Parser->SetSeparator(core::kFieldSep);
      rx.Parser->Parse("");
      ReplyUnknown(rx, "");
    } else {
      const std::string command = core::UpperCase(CurrentLine(rx));
      rx.Parser->SetSeparator(core::kFieldSep);
      rx.Parser->Parse(command);
      const std::string word = rx.Parser->Field(1);
      auto it = Families().find(word);
      if (it == Families().end()) {
        ReplyUnknown(rx, word);
      } else {
        where += " " + word;
        const TCommandHandler handler = it->second;  // a copy: the table may change meanwhile
        handler(rx);
      }
    }
  } catch (...) {
    // The handler did not answer its own failure: report it, and answer with one status line
    // so that the client is not left waiting.
    const std::string message = CurrentMessage();
    core::ReportCrash(where, message);
    rx.Reply->clear();
    rx.SendFile.clear();
    AddReply(rx, "STAT\xA6" "fMain.Dispatch - " + message);
  }

  if (rx.Socket != nullptr) {
    std::string bytes = EncodeReply(*rx.Reply);
    if (!bytes.empty()) {
      rx.Socket->SendText(std::move(bytes));
      if (observer != nullptr) observer->ShowReply(*rx.Reply);
    }
    const std::string file = core::Trim(rx.SendFile);
    if (!file.empty()) rx.Socket->SendFileContent(file);  // a file that does not open is skipped
  }
  rx.SendFile.clear();
}

void DispatchQueued(TSocketFifo& slot) {
  const int32_t handle = slot.Handle;
  TClientLink* const socket = slot.Rx.Socket;
  std::string badHeader;
  // Stop once the slot no longer belongs to this connection (closed during a nested event run).
  while (slot.InUse && slot.Handle == handle && slot.Rx.Socket == socket) {
    const TFrameCut cut = CutFrame(slot, *slot.Rx.Lines, badHeader);
    if (cut == TFrameCut::kNeedMore) return;
    if (cut == TFrameCut::kBadHeader) {
      const std::string line = InvalidHeaderReply(badHeader);
      if (socket != nullptr) socket->SendText(line + "\r\n");
      if (TServerObserver* observer = ServerObserver()) observer->ShowReply(TStrings{line});
      continue;
    }
    Dispatch(slot.Rx);
  }
}

}  // namespace tallimo::net
