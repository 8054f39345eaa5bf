// The main window's data folder step: ApplyDataPath, and the reindex's event runs. The reindex
// runner itself, the REINDEX command and the menu command "&Reindex" are in db/Reindex.h.
#pragma once

#include <string>

namespace tallimo::app {

struct TServerOptions;

// Applies DataPath (as ReadDataPath left it) under the maintenance lock: shows
// "Set Data Path : " + DataPath (a message-list line, or the splash window's status while it
// exists), makes the folder DataPath + "Debug/" and points the data modules at the folder
// (ApplyDataPathSteps: TDM, then the shopper module). False with the reason in error when a
// reindex is running (nothing is changed then) or a data module's step fails. Start-up calls it
// once; the window after each change of folder.
bool ApplyDataPath(const TServerOptions& options, std::string& error);

// Registers REINDEX and lets the reindex run pending events through the event loop.
// REQUIRES: the data module exists.
void RegisterMaintenance();

}  // namespace tallimo::app
