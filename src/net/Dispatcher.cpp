// The command dispatcher; see Dispatcher.h.
#include "net/Dispatcher.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <exception>
#include <map>

#include "core/CrashReport.h"
#include "core/TextHelpers.h"
#include "net/FrameDecoder.h"
#include "net/Limits.h"
#include "net/Metrics.h"
#include "net/Reply.h"
#include "net/ServerObserver.h"

namespace tallimo::net {

namespace {

std::map<std::string, TCommandHandler>& Families() {
  static std::map<std::string, TCommandHandler> families;
  return families;
}

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The outcome of a reply by its last status line.
TOutcome OutcomeOf(const TStrings& reply) {
  static const std::string ok = StatusLine("OK");
  static const std::string unknown = UnknownLine("");
  static const std::string incomplete = IncompleteLine("");
  static const std::string status = StatusLine("");
  for (auto it = reply.rbegin(); it != reply.rend(); ++it) {
    if (it->rfind(status, 0) != 0) continue;
    if (it->rfind(ok, 0) == 0) return TOutcome::kOk;
    if (it->rfind(unknown.substr(0, unknown.size() - 2), 0) == 0 || it->rfind(incomplete, 0) == 0)
      return TOutcome::kUnknown;
    return TOutcome::kError;
  }
  return TOutcome::kOk;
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
  assert(rx.Lines != nullptr && rx.Reply != nullptr && rx.Timer != nullptr && rx.Parser != nullptr);
  TServerObserver* observer = ServerObserver();
  if (observer != nullptr) observer->ShowRequest(*rx.Lines);
  rx.SendFile.clear();
  rx.LineNo = 0;
  rx.Reply->clear();
  rx.Timer->Reset();
  rx.Timer->Start();
  const auto started = std::chrono::steady_clock::now();
  std::string family;  // a registered word, for the metrics
  std::string where = "fMain.Dispatch";
  try {
    if (rx.Lines->empty()) {
      // A block whose payload holds no line: the empty command.
      rx.Parser->SetSeparator(core::kFieldSep);
      rx.Parser->Parse("");
      ReplyUnknown(rx, "");
    } else {
      rx.Parser->SetSeparator(core::kFieldSep);
      rx.Parser->Parse(core::UpperCase(CurrentLine(rx)));
      const std::string word = rx.Parser->Field(1);
      auto it = Families().find(word);
      if (it == Families().end()) {
        ReplyUnknown(rx, word);
      } else {
        where += " " + word;
        family = word;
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
    ReplyFailure(rx, "fMain.Dispatch", message);
  }
  // Metrics: one request, by family and outcome, with its time.
  Metrics().Request(family, OutcomeOf(*rx.Reply),
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count());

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

void RequestStop() { g_stop.store(true); }

bool StopRequested() { return g_stop.load(); }

TQueueState DispatchQueued(TSocketFifo& slot, int maxFrames) {
  const int32_t handle = slot.Handle;
  TClientLink* const socket = slot.Rx.Socket;
  std::string badHeader;
  int ran = 0;
  // Stop once the slot no longer belongs to this connection (closed during a nested event run).
  while (slot.InUse && slot.Handle == handle && slot.Rx.Socket == socket) {
    if (ran >= maxFrames || StopRequested() || (socket != nullptr && !socket->AcceptsRequests())) {
      return TQueueState::kMore;
    }
    const TFrameCut cut = CutFrame(slot, *slot.Rx.Lines, badHeader);
    if (cut == TFrameCut::kNeedMore) return TQueueState::kIdle;
    if (IsReceiveLimit(cut)) {
      const std::string line = LimitReply(cut);
      slot.Clear();
      slot.ReleaseObjects(0);
      if (socket != nullptr) {
        socket->SendText(line + "\r\n");
        socket->CloseAfterSending();
      }
      if (TServerObserver* observer = ServerObserver()) observer->ShowReply(TStrings{line});
      return TQueueState::kEnded;
    }
    ++ran;
    if (cut == TFrameCut::kBadHeader) {
      const std::string line = InvalidHeaderReply(badHeader);
      if (socket != nullptr) socket->SendText(line + "\r\n");
      if (TServerObserver* observer = ServerObserver()) observer->ShowReply(TStrings{line});
      continue;
    }
    Dispatch(slot.Rx);
    if (socket != nullptr) socket->FrameDone();
    // A large frame or reply is not kept for the next frame of the connection.
    if (slot.InUse && slot.Handle == handle) slot.ReleaseObjects(kKeepAfterFrame);
  }
  return TQueueState::kEnded;
}

}  // namespace tallimo::net
