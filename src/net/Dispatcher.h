// The command dispatcher: selects the handler of a frame by the upper-cased first field of its
// command line, runs it, sends the reply, then the file the handler named.
//
// Command families register their handler at start-up (TServer::RegisterFamilies, app/Server.cpp);
// a first field with no registered handler is answered as an unknown command. Handlers run on the one event
// thread; a failure that escapes a handler is reported to the crash reporter and answered with
// one status line, and the connection goes on.
#pragma once

#include <climits>
#include <functional>
#include <string>

#include "net/RxTx.h"
#include "net/SocketList.h"

namespace tallimo::net {

using TCommandHandler = std::function<void(TRxTx&)>;

// word: the first field as the dispatcher compares it (upper case, e.g. "DBF", "SHOPPER").
// A later registration of the same word replaces the earlier one.
void RegisterFamily(const std::string& word, TCommandHandler handler);
void UnregisterFamily(const std::string& word);

// Runs one frame whose Lines are filled, on its own copy of the context: sets LineNo 0 and
// SendFile empty, upper-cases the command line into Parser, clears Reply, starts Timer, calls
// the handler, sends Reply (see EncodeReply in net/Reply.h) and then SendFile's content.
// REQUIRES: rx refers to its request objects (Lines, Reply, Timer and Parser set).
void Dispatch(TRxTx rx);

enum class TQueueState {
  kIdle,   // no complete frame left in the queue
  kMore,   // stopped early: maxFrames ran, the client takes no requests now, or a stop is asked
  kEnded,  // the connection ends: a receive limit was passed (answered, closing after sending)
           // or the slot no longer belongs to the connection
};

// Cuts and dispatches up to maxFrames complete frames queued in the slot, in arrival order.
// Before each frame it checks that no stop is asked and that the client accepts requests.
// After each frame, request objects that grew large are given back.
TQueueState DispatchQueued(TSocketFifo& slot, int maxFrames = INT_MAX);

// Asks the dispatcher to run no further frame (SIGTERM, SIGINT). Safe in a signal handler.
void RequestStop();
bool StopRequested();

}  // namespace tallimo::net
