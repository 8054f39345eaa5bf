// The data folder step: ApplyDataPath, and the reindex's event runs. The reindex runner itself,
// the REINDEX command and the menu command "&Reindex" are in db/Reindex.h; the main window's
// wiring of them in app/WindowMaintenance.h.
#pragma once

#include <string>

namespace tallimo::db {
class TDM;
}
namespace tallimo::shopper {
class TSDM;
}

namespace tallimo::app {

// The data modules that follow the data folder, in the order they are pointed at it. The server
// (app/Server.h) owns them.
struct TDataModules {
  db::TDM* dm = nullptr;         // required
  shopper::TSDM* sdm = nullptr;  // none where only the data module is wanted (tests)
};

// Applies DataPath (as ReadDataPath left it) under the handler lock and the maintenance lock: shows
// "Set Data Path : " + DataPath (a message-list line, or the splash window's status while it
// exists), makes the folder DataPath + "Debug/" and points the data modules at the folder: TDM,
// then TSDM. False with the reason in error when a reindex is running or holds the maintenance
// lock (nothing is changed then).
// Start-up calls it once; the window after each change of folder. REQUIRES: modules.dm set.
bool ApplyDataPath(const TDataModules& modules, std::string& error);

// Refusal of a data path change while a reindex runs (the box of the "..." button).
inline constexpr const char* kDataPathWhileReindex =
    "Reindex running - the data path can not be changed now";

// Registers REINDEX on the data module and lets the reindex run pending events through the event
// loop.
void RegisterMaintenance(db::TDM& dm);

}  // namespace tallimo::app
