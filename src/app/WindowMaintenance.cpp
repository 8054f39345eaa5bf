// The main window's maintenance actions; see WindowMaintenance.h.
#include "app/WindowMaintenance.h"

#include <QFileDialog>
#include <QLabel>

#include <cassert>

#include "app/windows/Main.h"
#include "core/HandlerLock.h"
#include "core/MessageBox.h"
#include "db/DM.h"
#include "db/Reindex.h"
#include "net/Dispatcher.h"

namespace tallimo::app {

void WireMaintenanceWindow(TfMain& main, const std::string& systemDir, TDataModules modules) {
  assert(modules.dm != nullptr);
  db::TDM* const dm = modules.dm;
  main.SetChooseDataPath([&main, systemDir, modules, dm] {
    // Checked before the dialog: the alias file and DataPath stay as they are while the
    // reindex works in the folder.
    if (dm->ReindexRunning()) {
      core::ShowMessageBox(kDataPathWhileReindex, "Set Data Path Failed");
      return;
    }
    if (!main.AskDataPath(systemDir)) return;
    std::string error;
    if (!ApplyDataPath(modules, error)) core::ShowMessageBox(error, "Set Data Path Failed");
  });
  // A stop signal rejects a file dialog on the screen (app/StopSignal); one asked for after it
  // is not shown, so the end is never held.
  main.SetFileChooser([](QFileDialog& dialog) {
    return !net::StopRequested() && dialog.exec() == QDialog::Accepted;
  });
  main.SetReindexRunner([dm] {
    core::THandlerTurn turn;  // as a handler: its event runs between tables give it up
    return db::ReindexWithoutClient(*dm);
  });
  db::SetReindexView({[&main] { main.ClearMessages(); }, [&main] { main.StatusPanel2->clear(); }});
}

void UnwireMaintenanceWindow() { db::SetReindexView({}); }

}  // namespace tallimo::app
