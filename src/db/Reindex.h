// The reindex runner of the main window, shared by the REINDEX command and the menu command
// "&Reindex": the message-list lines around TDM::ReindexGeneral and the replies of both.
//
// Message-list lines go through the server observer's ShowProgress (standard output without
// windows), from a worker posted to the event thread. The REINDEX command runs on a worker, the
// menu command on the event thread; both hold the handler lock.
#pragma once

#include <functional>
#include <string>

#include "net/RxTx.h"

namespace tallimo::db {

class TDM;

// What the operator window shows beyond message-list lines. Unset members do nothing (no
// windows).
struct TReindexView {
  std::function<void()> clearMessages;     // empties the message list (Memo2)
  std::function<void()> clearStatusPanel;  // empties the status bar's second panel
};
void SetReindexView(TReindexView view);

// The runner: clears the message list, adds "Start Reindex", runs dm.ReindexGeneral (not
// quiet) with rx, adds "End Reindex" and clears the status panel. Returns what ReindexGeneral
// returns.
// While a reindex runs (TDM::ReindexRunning: it lets events run, so a window action or a request
// can arrive meanwhile) a data path change or another reindex is refused.
[[nodiscard]] std::string RunReindex(TDM& dm, net::TRxTx& rx);

// The REINDEX command, under the maintenance lock: the runner with the request's context
// (progress lines go to the client as they happen), then "STAT¦" + the error, or the success
// line. While a reindex runs it is answered at once with
// "STAT¦fMain.Reindex - Reindex already running".
void REINDEX_Command(TDM& dm, net::TRxTx& rx);

// The menu command "&Reindex": the runner without a client. Returns the error text (empty on
// success; "Reindex already running" while one runs); the window shows it in its box.
std::string ReindexWithoutClient(TDM& dm);

// Registers REINDEX with the dispatcher, served by dm.
void RegisterReindexCommand(TDM& dm);

}  // namespace tallimo::db
