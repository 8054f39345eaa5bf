// The reindex runner, the REINDEX command and the menu command; see Reindex.h.
#include "db/Reindex.h"

#include <mutex>

#include "core/Program.h"
#include "core/TextHelpers.h"
#include "db/DM.h"
#include "net/Dispatcher.h"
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

bool ReindexRunning() { return DM != nullptr && DM->ReindexRunning(); }

void RunReindex(net::TRxTx& rx, std::string& error) {
  if (View().clearMessages) View().clearMessages();
  AddMessage("Start Reindex");
  if (DM == nullptr) {
    error = "Failed to re-build index : no data module";
  } else {
    DM->ReindexGeneral(rx, false, error);
  }
  AddMessage("End Reindex");
  if (View().clearStatusPanel) View().clearStatusPanel();
}

void REINDEX_Command(net::TRxTx& rx) {
  std::lock_guard<std::recursive_mutex> lock(core::MaintenanceLock());
  if (ReindexRunning()) {
    net::ReplyFailure(rx, "fMain.Reindex", "Reindex already running");
    return;
  }
  std::string error;
  RunReindex(rx, error);
  if (!error.empty()) {
    net::ReplyStatus(rx, error);
  } else {
    net::ReplyOK(rx);
  }
}

std::string ReindexWithoutClient() {
  if (ReindexRunning()) return "Reindex already running";
  net::TRequestObjects objects;
  net::TRxTx rx = objects.Bind(nullptr);
  std::string error;
  RunReindex(rx, error);
  return error;
}

void RegisterReindexCommand() { net::RegisterFamily("REINDEX", &REINDEX_Command); }

}  // namespace tallimo::db
