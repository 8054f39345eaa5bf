// The main window's maintenance actions (program tallimo-desktop): the "..." button that
// chooses the data folder and the menu command "&Reindex".
#pragma once

#include <string>

#include "app/DataMaintenance.h"

namespace tallimo::app {

class TfMain;

// Wires the main window's maintenance: the "..." button (refused with a box while a reindex
// runs; otherwise AskDataPath with the alias file of systemDir, then ApplyDataPath, a failure
// shown in a box), the menu command "&Reindex" (the reindex runner without a client) and the
// runner's window parts (message list cleared, status panel 2 emptied). UnwireMaintenanceWindow
// undoes it; call it before the window goes. REQUIRES: modules.dm set; the window and the
// modules outlive the wiring.
void WireMaintenanceWindow(TfMain& main, const std::string& systemDir, TDataModules modules);
void UnwireMaintenanceWindow();

}  // namespace tallimo::app
