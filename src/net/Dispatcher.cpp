// The command dispatcher; see Dispatcher.h.
#include "net/Dispatcher.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "core/CrashReport.h"
#include "core/TextHelpers.h"
#include "net/Framing.h"
#include "net/Limits.h"
#include "net/Metrics.h"
#include "net/Reply.h"
#include "net/ServerObserver.h"

namespace tallimo::net {

namespace {

struct TFamily {
  TCommandHandler handler;
  TRunOn runOn = TRunOn::kEventThread;
};

// The family table: read by the event thread and the workers, written at start-up.
std::mutex g_familiesGuard;
std::map<std::string, TFamily>& Families() {
  static std::map<std::string, TFamily> families;
  return families;
}

// The family of a command word, if registered.
bool FindFamily(const std::string& word, TFamily* family) {
  std::lock_guard<std::mutex> hold(g_familiesGuard);
  auto it = Families().find(word);
  if (it == Families().end()) return false;
  *family = it->second;  // a copy: the table may change meanwhile
  return true;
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

void RegisterFamily(const std::string& word, TCommandHandler handler, TRunOn runOn) {
  std::lock_guard<std::mutex> hold(g_familiesGuard);
  Families()[word] = TFamily{std::move(handler), runOn};
}

void UnregisterFamily(const std::string& word) {
  std::lock_guard<std::mutex> hold(g_familiesGuard);
  Families().erase(word);
}

TRunOn RunOnOf(const TStrings& lines) {
  if (lines.empty()) return TRunOn::kEventThread;
  const std::string line = core::Trim(lines.front());
  const std::string word = core::UpperCase(line.substr(0, line.find(core::kFieldSep)));
  TFamily family;
  return FindFamily(word, &family) ? family.runOn : TRunOn::kEventThread;
}

void Dispatch(TRxTx rx) {
  assert(rx.Lines != nullptr && rx.Reply != nullptr && rx.Timer != nullptr && rx.Parser != nullptr);
  if (TServerObserver* observer = ServerObserver()) observer->ShowRequest(*rx.Lines);
  RunFrame(rx);
  SendReply(rx);
}

void RunFrame(TRxTx& rx) {
  assert(rx.Lines != nullptr && rx.Reply != nullptr && rx.Timer != nullptr && rx.Parser != nullptr);
  rx.SendFile.clear();
  rx.LineNo = 0;
  rx.Reply->clear();
  rx.Timer->Reset();
  rx.Timer->Start();
  const auto started = std::chrono::steady_clock::now();
  std::string familyWord;  // a registered word, for the metrics and the crash report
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
      TFamily family;
      if (!FindFamily(word, &family)) {
        ReplyUnknown(rx, word);
      } else {
        familyWord = word;
        family.handler(rx);
      }
    }
  } catch (...) {
    // The handler did not answer its own failure: report it, and answer with one status line
    // so that the client is not left waiting.
    const std::string message = CurrentMessage();
    core::ReportCrash(familyWord.empty() ? "fMain.Dispatch" : "fMain.Dispatch " + familyWord, message);
    rx.Reply->clear();
    rx.SendFile.clear();
    ReplyFailure(rx, "fMain.Dispatch", message);
  }
  // Metrics: one request, by family and outcome, with its time.
  Metrics().Request(familyWord, OutcomeOf(*rx.Reply),
                    std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count());
}

void SendReply(TRxTx& rx) {
  TServerObserver* observer = ServerObserver();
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

TQueueState DispatchQueued(TSocketFifo& slot, int maxFrames, const std::function<void()>& toWorker) {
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
    if (toWorker && RunOnOf(*slot.Rx.Lines) == TRunOn::kWorker) {
      toWorker();
      return TQueueState::kWorking;
    }
    Dispatch(slot.Rx);
    if (socket != nullptr) socket->FrameDone();
    // A large frame or reply is not kept for the next frame of the connection.
    if (slot.InUse && slot.Handle == handle) slot.ReleaseObjects(kKeepAfterFrame);
  }
  return TQueueState::kEnded;
}

}  // namespace tallimo::net
