// The command dispatcher: selects the handler of a frame by the upper-cased first field of its
// command line, runs it, sends the reply, then the file the handler named.
//
// Command families register their handler at start-up (TServer::RegisterFamilies, app/Server.cpp);
// a first field with no registered handler is answered as an unknown command. A family runs on the
// event thread (quick commands that need none of the data modules, the data folder or the named
// locks) or on a worker thread holding the handler lock (net/Workers.h, core/HandlerLock.h); the
// transport decides by RunOnOf. A failure that escapes a handler is reported to the crash reporter
// and answered with one status line, and the connection goes on.
#pragma once

#include <climits>
#include <functional>
#include <string>

#include "net/RxTx.h"
#include "net/SocketList.h"

namespace tallimo::net {

using TCommandHandler = std::function<void(TRxTx&)>;

enum class TRunOn {
  kEventThread,  // quick, and touches nothing a handler lock guards (NOW, NAME, VERS, HELP, GLOBAL)
  kWorker,       // everything else: the data modules, the engine, the data folder, named locks
};

// word: the first field as the dispatcher compares it (upper case, e.g. "DBF", "SHOPPER").
// A later registration of the same word replaces the earlier one.
void RegisterFamily(const std::string& word, TCommandHandler handler,
                    TRunOn runOn = TRunOn::kEventThread);
void UnregisterFamily(const std::string& word);
// Where a frame with these lines runs: by the family of its command line's first field (the event
// thread when none is registered: the frame is answered as unknown at once).
TRunOn RunOnOf(const TStrings& lines);

// Runs one frame whose Lines are filled, on its own copy of the context: shows the request, then
// RunFrame and SendReply.
// REQUIRES: rx refers to its request objects (Lines, Reply, Timer and Parser set).
void Dispatch(TRxTx rx);
// The handler part: sets LineNo 0 and SendFile empty, upper-cases the command line into Parser,
// clears Reply, starts Timer, calls the handler; what escapes it is reported and answered with one
// status line.
void RunFrame(TRxTx& rx);
// The reply part: sends Reply (see EncodeReply in net/Reply.h) through rx.Socket and shows it,
// then SendFile's content; clears SendFile.
void SendReply(TRxTx& rx);

enum class TQueueState {
  kIdle,   // no complete frame left in the queue
  kMore,   // stopped early: maxFrames ran, the client takes no requests now, or a stop is asked
  kEnded,  // the connection ends: a receive limit was passed (answered, closing after sending)
           // or the slot no longer belongs to the connection
  kWorking,  // a frame was handed to a worker: nothing more runs until it has ended
};

// Cuts and dispatches up to maxFrames complete frames queued in the slot, in arrival order.
// Before each frame it checks that no stop is asked and that the client accepts requests.
// After each frame, request objects that grew large are given back. With toWorker set, a frame
// whose family runs on a worker is handed to it instead (the frame's lines are in the slot's
// context) and the queue stops there with kWorking.
TQueueState DispatchQueued(TSocketFifo& slot, int maxFrames = INT_MAX,
                           const std::function<void()>& toWorker = {});

// Asks the dispatcher to run no further frame (SIGTERM, SIGINT). Safe in a signal handler.
void RequestStop();
bool StopRequested();

}  // namespace tallimo::net
