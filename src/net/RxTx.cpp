// The request context and its reply operations; see RxTx.h.
#include "net/RxTx.h"

#include <fcntl.h>

#include <cassert>
#include <stdexcept>

#include "core/TextHelpers.h"
#include "net/Reply.h"
#include "net/ServerObserver.h"

namespace tallimo::net {

namespace {

// O_NOFOLLOW refuses a path whose last component is a symbolic link, O_NONBLOCK keeps the open
// itself from waiting, and O_CLOEXEC keeps the descriptor out of child processes.
int DefaultOpener(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// This is never null: SetFileOpener puts the default back when handed null.
TFileOpener g_opener = &DefaultOpener;

}  // namespace

void SetFileOpener(TFileOpener opener) { g_opener = opener != nullptr ? opener : &DefaultOpener; }

int OpenFileToSend(const std::string& path) { return g_opener(path); }

std::string CurrentLine(const TRxTx& rx) {
  // One check covers a missing list, a negative index and an index past the end; the message
  // carries the index as it stands.
  if (rx.Lines == nullptr || rx.LineNo < 0 ||
      static_cast<size_t>(rx.LineNo) >= rx.Lines->size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(rx.LineNo) + ")");
  }
  return core::Trim((*rx.Lines)[static_cast<size_t>(rx.LineNo)]);
}

// The index moves first, so the current line is never returned again; for example, Lines {"A", "
// ", "B"} at 0 skips the blank line and returns "B" at 2, and the next call returns empty at 3.
std::string NextLine(TRxTx& rx) {
  ++rx.LineNo;
  const int32_t count = rx.Lines == nullptr ? 0 : static_cast<int32_t>(rx.Lines->size());
  if (rx.LineNo < 0) rx.LineNo = 0;
  while (rx.LineNo < count) {
    std::string line = core::Trim((*rx.Lines)[static_cast<size_t>(rx.LineNo)]);
    if (!line.empty()) return line;
    ++rx.LineNo;
  }
  rx.LineNo = count;
  return std::string();
}

void AddReply(TRxTx& rx, std::string_view text) {
  if (rx.Socket != nullptr && rx.Reply != nullptr) rx.Reply->emplace_back(text);
}

void AddReply(TRxTx& rx, std::string&& text) {
  if (rx.Socket != nullptr && rx.Reply != nullptr) rx.Reply->push_back(std::move(text));
}

void AddReply(TRxTx& rx, const char* text) { AddReply(rx, std::string_view(text)); }

void ReplyUnknown(TRxTx& rx, std::string_view word) { AddReply(rx, UnknownLine(word)); }

// The timer is stopped even for an internal request, so its elapsed time stays fixed; with no
// timer the line reports "0".
void ReplyOK(TRxTx& rx) {
  if (rx.Timer != nullptr) rx.Timer->Stop();
  if (rx.Socket == nullptr) return;
  AddReply(rx, OkLine(rx.Timer != nullptr ? rx.Timer->ElapsedMs() : std::string("0")));
}

void ReplyFailure(TRxTx& rx, std::string_view where, std::string_view text) {
  AddReply(rx, FailureLine(where, text));
}

void ReplyIncomplete(TRxTx& rx, std::string_view line) { AddReply(rx, IncompleteLine(line)); }

void ReplyStatus(TRxTx& rx, std::string_view text) { AddReply(rx, StatusLine(text)); }

// Progress goes straight to the connection and is flushed, not added to Reply, which is why it
// reaches the client before the reply lines.
void SendProgress(TRxTx& rx, std::string_view text) {
  assert(!text.empty());
  if (rx.Socket != nullptr) {
    rx.Socket->SendText(ProgressBytes(text));
    rx.Socket->Flush();
  }
  if (TServerObserver* observer = ServerObserver()) observer->ShowProgress(std::string(text));
}

// The context points into this object, so it must not outlive it; LineNo starts at 0, and Address
// and SendFile stay empty.
TRxTx TRequestObjects::Bind(TClientLink* socket) {
  TRxTx rx;
  rx.Socket = socket;
  rx.Lines = &Lines;
  rx.Reply = &Reply;
  rx.Timer = &Timer;
  rx.Parser = &Parser;
  return rx;
}

size_t MemoryHeld(const TStrings& strings) {
  size_t bytes = strings.capacity() * sizeof(std::string);
  for (const std::string& s : strings) {
    // A string's buffer counts only when its capacity exceeds that of an empty string, which is
    // held inside the object; the +1 is the terminator.
    if (s.capacity() > std::string().capacity()) bytes += s.capacity() + 1;  // beyond the object
  }
  return bytes;
}

size_t TRequestObjects::MemoryHeld() const {
  return net::MemoryHeld(Lines) + net::MemoryHeld(Reply) + Parser.MemoryHeld();
}

void TRequestObjects::Release(size_t keep) {
  // Swapping with an empty list gives the capacity back, which clearing would keep.
  if (keep == 0 || net::MemoryHeld(Lines) > keep) TStrings().swap(Lines);
  if (keep == 0 || net::MemoryHeld(Reply) > keep) TStrings().swap(Reply);
  if (keep == 0 || Parser.MemoryHeld() > keep) Parser.Release();
}

}  // namespace tallimo::net
