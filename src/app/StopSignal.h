// SIGINT and SIGTERM end the program. The handler asks the dispatcher to run no further frame
// (net::RequestStop) and wakes the event loop through a socket pair the loop watches; the loop
// then ends (with windows, a message box or a file dialog on the screen is closed first, so that
// it does not hold the end). SIGPIPE is ignored: a peer that goes away is seen by the send.
//
// Made right after the application object, before start-up, so that a stop during start-up is
// not lost: start-up then finishes, and the event loop does not run.
#pragma once

#include <memory>

class QSocketNotifier;

namespace tallimo::app {

class TStopSignal {
 public:
  // Installs the handlers. Throws EStartupFailed (app/Server.h) when the socket pair cannot be
  // made. REQUIRES: the Qt application object exists; one TStopSignal in the process.
  explicit TStopSignal(bool windows);
  ~TStopSignal();
  TStopSignal(const TStopSignal&) = delete;
  TStopSignal& operator=(const TStopSignal&) = delete;

  // True once the event loop has seen a stop signal (also during start-up's event runs).
  bool Requested() const { return requested_; }

 private:
  std::unique_ptr<QSocketNotifier> notifier_;  // the read end of the socket pair
  bool requested_ = false;
};

}  // namespace tallimo::app
