// The connection table and the request context:
//   TFifo        - the byte queue of one connection's received, not yet decoded bytes;
//   TClientLink  - what a request context knows of its client connection (ordered sending);
//   TRxTx        - the request context handed to every command handler, and its operations;
//   TSocketFifo  - one of the 200 connection slots: a queue that owns its request objects;
//   TSocketList  - the table of 200 slots (global SocketList).
#ifndef TALLIMO_NET_DATATYPE_H
#define TALLIMO_NET_DATATYPE_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/MiniAwk.h"
#include "net/StopWatch.h"

using TStrings = std::vector<std::string>;

// ---- TFifo ------------------------------------------------------------------------------------

// Invariant: 0 <= read_pos_ <= write_pos_ <= buffer size; the unconsumed bytes are
// [read_pos_, write_pos_). After a read that consumes everything the buffer is released; after a
// read that leaves more than 1024 consumed bytes in front, the rest moves to the front.
class TFifo {
 public:
  static constexpr int32_t kCompactAfter = 1024;  // consumed bytes kept in front at most

  int32_t Write(const void* bytes, int32_t count);
  // Consumes up to count bytes; returns how many were copied.
  int32_t Read(void* buffer, int32_t count);
  // Bytes from the read position up to and including the first byte equal to value;
  // -1 when no unconsumed byte has that value; 0 when the queue is empty.
  int32_t IndexOfByte(uint8_t value);
  // Copies up to count bytes without consuming them.
  int32_t Peek(void* buffer, int32_t count);
  int32_t Available();
  void Clear();

  // For tests: positions and the size of the kept buffer.
  int32_t ReadPosForTest();
  int32_t WritePosForTest();
  size_t CapacityForTest();

 private:
  void CheckInvariant() const;  // throws std::logic_error when broken

  std::mutex guard_;
  std::vector<char> buffer_;  // size() is the stream size
  int32_t write_pos_ = 0;
  int32_t read_pos_ = 0;
};

// ---- TClientLink ------------------------------------------------------------------------------

// The client connection of a request. Everything sent goes into the connection's one ordered
// outgoing queue: nothing is dropped, and a file queued after a reply goes out after the reply's
// bytes and before anything queued later.
class TClientLink {
 public:
  virtual ~TClientLink() = default;
  virtual void SendText(std::string bytes) = 0;
  // Opens the file now and queues its bytes, streamed in chunks. False when it cannot be opened
  // (then nothing is queued).
  virtual bool SendFileContent(const std::string& path) = 0;
  virtual std::string PeerAddress() const = 0;
};

// ---- TRxTx ------------------------------------------------------------------------------------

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
// Appends text to Reply when Socket is set.
void AddReply(TRxTx& rx, std::string_view text);
// Appends STAT¦Unknown Command - "word" when Socket is set.
void ReplyUnknown(TRxTx& rx, std::string_view word);
// Stops Timer; appends STAT¦OK¦ + elapsed milliseconds when Socket is set.
void ReplyOK(TRxTx& rx);
// Sends PROGRESS¦text CR LF to the client at once (ahead of the reply) when Socket is set, and
// shows the text through the server observer in every case. text is never empty.
void SendProgress(TRxTx& rx, std::string_view text);

// The objects a request context refers to, for a standalone context (tests, internal requests).
struct TRequestObjects {
  TStrings Lines;
  TStrings Reply;
  TStopWatch Timer;
  TAwkParser Parser;
  // A context over these objects, with the given client (may be none).
  TRxTx Bind(TClientLink* socket = nullptr);
};

// ---- TSocketFifo / TSocketList ------------------------------------------------------------------

class TSocketFifo : public TFifo {
 private:
  TRequestObjects objects_;  // declared first: Rx refers to it

 public:
  TSocketFifo();
  bool InUse = false;
  int32_t Handle = 0;
  TRxTx Rx;  // the connection's request context, over objects_
};

class TSocketList {
 public:
  static constexpr int kSlots = 200;

  TSocketList();
  // Binds the lowest free slot to handle with an empty queue.
  // Throws std::runtime_error "Out of memory when allocating sockets" when all are in use.
  TSocketFifo& Allocate(int32_t handle);
  // Frees the slot bound to handle.
  // Throws std::runtime_error "Trying to deallocate a socket that does not exist." when none is.
  void Deallocate(int32_t handle);
  // The slot bound to handle, or nullptr.
  TSocketFifo* Find(int32_t handle);
  int InUseCount();

 private:
  std::mutex guard_;
  std::array<std::unique_ptr<TSocketFifo>, kSlots> slots_;
};

// The program's one connection table.
extern TSocketList SocketList;

#endif  // TALLIMO_NET_DATATYPE_H
