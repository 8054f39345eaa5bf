// The observer through which the server core shows what it does: the client list of the first
// port, the last request, the last reply and progress texts. Implemented by the console observer
// (app/ConsoleObserver: standard output, without windows), the main window (app/windows/Main)
// and, with windows, the relay that feeds both (app/ServerWindows).
// All texts are Windows-1252 bytes; the observer converts for display.
#pragma once

#include <string>
#include <vector>

namespace tallimo::net {

class TServerObserver {
 public:
  virtual ~TServerObserver() = default;
  // The connected clients of the first port (peer addresses, in order of acceptance).
  virtual void ClientsChanged(const std::vector<std::string>& clients) = 0;
  // The lines of the request being dispatched (Memo1).
  virtual void ShowRequest(const std::vector<std::string>& lines) = 0;
  // The reply just sent (Memo2, whole content replaced).
  virtual void ShowReply(const std::vector<std::string>& lines) = 0;
  // A progress or message-list text (Memo2). A text beginning with "+" replaces the last line.
  virtual void ShowProgress(const std::string& text) = 0;
};

// The installed observer, or none. The core never owns it. Called on another thread than the
// event thread, it gives an observer that posts each call to the event thread (net/EventThread.h).
TServerObserver* ServerObserver();
void SetServerObserver(TServerObserver* observer);

}  // namespace tallimo::net
