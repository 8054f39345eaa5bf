// The main window's data folder step: ApplyDataPath, and the reindex's event runs. The reindex
// runner itself, the REINDEX command and the menu command "&Reindex" are in db/Reindex.h.
#pragma once

#include <string>

namespace tallimo::app {

struct TServerOptions;
class TfMain;

// Applies DataPath (as ReadDataPath left it) under the maintenance lock: shows
// "Set Data Path : " + DataPath (a message-list line, or the splash window's status while it
// exists), makes the folder DataPath + "Debug/" and points the data modules at the folder
// (ApplyDataPathSteps: TDM, then the shopper module). False with the reason in error when a
// reindex is running (nothing is changed then) or a data module's step fails. Start-up calls it
// once; the window after each change of folder.
bool ApplyDataPath(const TServerOptions& options, std::string& error);

// Refusal of a data path change while a reindex runs (the box of the "..." button).
inline constexpr const char* kDataPathWhileReindex = "Reindex running - the data path can not be changed now";

// Wires the main window's maintenance: the "..." button (refused with a box while a reindex
// runs; otherwise AskDataPath, then ApplyDataPath, a failure shown in a box), the menu command
// "&Reindex" (the reindex runner without a client) and the runner's window parts (message list
// cleared, status panel 2 emptied). UnwireMaintenanceWindow undoes it; call it before the
// window goes.
void WireMaintenanceWindow(TfMain& main, const TServerOptions& options);
void UnwireMaintenanceWindow();

// Registers REINDEX and lets the reindex run pending events through the event loop.
// REQUIRES: the data module exists.
void RegisterMaintenance();

}  // namespace tallimo::app
