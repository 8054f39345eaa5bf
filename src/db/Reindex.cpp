// The reindex runner, the REINDEX command and the menu command; see Reindex.h.
#include "db/Reindex.h"

#include <mutex>

#include "core/HandlerLock.h"
#include "core/Program.h"
#include "core/TextHelpers.h"
#include "db/DM.h"
#include "net/Dispatcher.h"
#include "net/EventThread.h"
#include "net/Metrics.h"
#include "net/ServerObserver.h"

namespace tallimo::db {

namespace {

TReindexView& View() {
  static TReindexView view;
  return view;
}

// A line of the main window's message list.
void AddMessage(const std::string& text) {
  if (net::TServerObserver* observer = net::ServerObserver()) observer->ShowProgress(text);
}

}  // namespace

void SetReindexView(TReindexView view) { View() = std::move(view); }

std::string RunReindex(TDM& dm, net::TRxTx& rx) {
  // The window's parts change on the event thread, in order with the message-list lines.
  if (View().clearMessages) net::PostToEventThread(View().clearMessages);
  AddMessage("Start Reindex");
  const std::string error = dm.ReindexGeneral(rx, false);
  if (error.empty()) net::Metrics().Reindexed();  // Metrics: a reindex run
  AddMessage("End Reindex");
  if (View().clearStatusPanel) net::PostToEventThread(View().clearStatusPanel);
  return error;
}

void REINDEX_Command(TDM& dm, net::TRxTx& rx) {
  const auto running = [&] {
    if (!dm.ReindexRunning()) return false;
    net::ReplyFailure(rx, "fMain.Reindex", "Reindex already running");
    return true;
  };
  if (running()) return;  // answered at once, not after the running one
  core::LockWithoutHandler(core::MaintenanceLock());
  std::lock_guard<std::recursive_mutex> lock(core::MaintenanceLock(), std::adopt_lock);
  if (running()) return;
  const std::string error = RunReindex(dm, rx);
  if (!error.empty()) {
    net::ReplyStatus(rx, error);
  } else {
    net::ReplyOK(rx);
  }
}

std::string ReindexWithoutClient(TDM& dm) {
  if (dm.ReindexRunning()) return "Reindex already running";
  net::TRequestObjects objects;
  net::TRxTx rx = objects.Bind(nullptr);
  return RunReindex(dm, rx);
}

void RegisterReindexCommand(TDM& dm) {
  net::RegisterFamily("REINDEX", [&dm](net::TRxTx& rx) { REINDEX_Command(dm, rx); },
                      net::TRunOn::kWorker);
}

}  // namespace tallimo::db
