// SIGINT and SIGTERM end the program; SIGHUP asks it to read its settings again. The handler of a
// stop asks the dispatcher to run no further frame (net::RequestStop) and wakes the event loop
// through a socket pair the loop watches; the loop then ends (with windows, a message box or a
// file dialog on the screen is closed first, so that it does not hold the end). SIGHUP only wakes
// the loop, which runs the reload handler (TServer::Reload; none during start-up: nothing
// happens); it never ends the program.
// SIGPIPE is ignored: a peer that goes away is seen by the send.
//
// Made right after the application object, before start-up, so that a stop during start-up is
// not lost: start-up then finishes, and the event loop does not run.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace tallimo::app {

class TStopSignal {
 public:
  // Installs the handlers; endModalWaits (may be empty) runs on a stop before the loop ends.
  // Throws EStartupFailed (app/Server.h) when the socket pair cannot be made.
  // REQUIRES: the Qt application object exists; one TStopSignal in the process.
  explicit TStopSignal(std::function<void()> endModalWaits);
  ~TStopSignal();
  TStopSignal(const TStopSignal&) = delete;
  TStopSignal& operator=(const TStopSignal&) = delete;

  // True once the event loop has seen a stop signal (also during start-up's event runs).
  bool Requested() const { return requested_; }
  // What SIGHUP runs, on the event loop (empty: nothing).
  void SetReloadHandler(std::function<void()> reload) { reload_ = std::move(reload); }

 private:
  std::unique_ptr<QSocketNotifier> notifier_;  // the read end of the socket pair
  std::function<void()> endModalWaits_;
  std::function<void()> reload_;
  bool requested_ = false;
};

}  // namespace tallimo::app
