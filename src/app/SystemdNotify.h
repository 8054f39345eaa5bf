// The service manager's notification protocol (sd_notify): datagrams of "KEY=value" lines to the
// unix socket named by $NOTIFY_SOCKET (a path, or an abstract name written with a leading "@").
// Without $NOTIFY_SOCKET every call does nothing, so the server runs the same by hand.
//
// What the server sends: STATUS= lines while it starts (the data folder, the database), READY=1
// once it listens and has read its settings and start-up is done, STATUS=Serving N connections
// while it runs, WATCHDOG=1 from the event loop when the unit sets WatchdogSec, STOPPING=1 when
// it begins to stop, and RELOADING=1 / READY=1 around a reload (SIGHUP).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tallimo::app {

class TSystemdNotify {
 public:
  // Reads $NOTIFY_SOCKET, $WATCHDOG_USEC and $WATCHDOG_PID of the process.
  TSystemdNotify();

  // Sends the state lines (e.g. "READY=1\nSTATUS=Serving"). False when there is no socket or
  // the datagram could not be sent.
  bool Send(std::string_view state) const;

  // Milliseconds between two WATCHDOG=1 (half the unit's WatchdogSec), 0 when the watchdog is
  // not asked for this process.
  int WatchdogIntervalMs() const { return watchdogMs_; }

 private:
  std::string socket_;  // as given; "@name" for an abstract name
  int watchdogMs_ = 0;
};

}  // namespace tallimo::app
