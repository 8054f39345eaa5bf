// The request context handed to every command handler, and its reply operations (the lines
// themselves are built in net/Reply.h):
//   TClientLink     - what a request context knows of its client connection (ordered sending);
//   TRxTx           - the request context;
//   TRequestObjects - the objects a context refers to, for a standalone context.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/AwkParser.h"
#include "net/StopWatch.h"

namespace tallimo::net {

using TStrings = std::vector<std::string>;

// The client connection of a request. Everything sent goes into the connection's one ordered
// outgoing queue: nothing is dropped, and a file queued after a reply goes out after the reply's
// bytes and before anything queued later.
class TClientLink {
 public:
  virtual ~TClientLink() = default;
  virtual void SendText(std::string bytes) = 0;
  // Queues the file's bytes, streamed in chunks; the file is opened only when its turn comes
  // (then a file that does not open is skipped). False when nothing was queued.
  virtual bool SendFileContent(const std::string& path) = 0;
  virtual std::string PeerAddress() const = 0;
  // Sends what is queued now, as far as the socket takes it (progress lines go out at once).
  virtual void Flush() {}
  // Finishes sending what is queued, then closes; nothing more is read or run.
  virtual void CloseAfterSending() {}
  // False while the connection must not run further requests: its unsent output is above the
  // high-water mark, or it is closing.
  virtual bool AcceptsRequests() const { return true; }
  // Called after each frame has run, before its request objects are trimmed (memory accounting).
  virtual void FrameDone() {}
};

// Opens a file named in SendFile for sending, when its turn comes. Returns a file descriptor,
// or -1 when the file is not to be sent (then it is skipped). The FILE command installs the
// opener that keeps to the data folder; the default opens the path read-only without following
// a final symbolic link.
using TFileOpener = int (*)(const std::string& path);
void SetFileOpener(TFileOpener opener);  // nullptr: the default
int OpenFileToSend(const std::string& path);

// The request context. Copies share the four objects behind the pointers (owned by the slot);
// LineNo and SendFile are values of each copy. Handlers take it by reference.
struct TRxTx {
  TClientLink* Socket = nullptr;  // none: a request made inside the server, no reply collected
  std::string Address;            // peer address, at most 20 characters
  TStrings* Lines = nullptr;      // the lines of the frame
  int32_t LineNo = 0;             // 0-based index of the current line
  TStrings* Reply = nullptr;      // the reply lines, in sending order
  TStopWatch* Timer = nullptr;    // reset and started at dispatch
  TAwkParser* Parser = nullptr;   // the upper-cased command line, separator ¦
  std::string SendFile;           // full path of a file to send after the reply; empty: none
};

// Lines[LineNo] trimmed of bytes <= 0x20 at both ends.
// Throws std::out_of_range "List index out of bounds (n)" when LineNo is outside Lines.
std::string CurrentLine(const TRxTx& rx);
// Moves to the next non-blank line and returns it trimmed; empty with LineNo = Lines size at the end.
std::string NextLine(TRxTx& rx);
// The reply operations: each appends one line to Reply when Socket is set, and nothing otherwise.
// The status lines are built by net/Reply.h.
// The text as it is (a line built for the reply is moved in, not copied).
void AddReply(TRxTx& rx, std::string_view text);
void AddReply(TRxTx& rx, std::string&& text);
void AddReply(TRxTx& rx, const char* text);
// STAT¦Unknown Command - "word".
void ReplyUnknown(TRxTx& rx, std::string_view word);
// Stops Timer (always); STAT¦OK¦ + elapsed milliseconds.
void ReplyOK(TRxTx& rx);
// STAT¦ + where + " - " + text: the failure of an operation ("TDM.DBF_Read", "fMain.Net_File").
void ReplyFailure(TRxTx& rx, std::string_view where, std::string_view text);
// STAT¦Incomplete command after : + line: a family word without its sub-command.
void ReplyIncomplete(TRxTx& rx, std::string_view line);
// STAT¦ + text: any other status line.
void ReplyStatus(TRxTx& rx, std::string_view text);
// Sends PROGRESS¦text CR LF to the client at once (ahead of the reply) when Socket is set, and
// shows the text through the server observer in every case. REQUIRES: text not empty.
void SendProgress(TRxTx& rx, std::string_view text);

// The objects a request context refers to, for a standalone context (tests, internal requests).
struct TRequestObjects {
  TStrings Lines;
  TStrings Reply;
  TStopWatch Timer;
  TAwkParser Parser;
  // A context over these objects, with the given client (may be none).
  TRxTx Bind(TClientLink* socket = nullptr);
  // Bytes of memory held by the four objects.
  size_t MemoryHeld() const;
  // Gives back the memory of each object larger than keep bytes (all of it for keep 0).
  void Release(size_t keep = 0);
};

// Bytes of memory held by a list of strings.
size_t MemoryHeld(const TStrings& strings);

}  // namespace tallimo::net
