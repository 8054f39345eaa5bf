// The main window's data folder step; see DataMaintenance.h.
#include "app/DataMaintenance.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QLabel>

#include <mutex>

#include "app/ServerApp.h"
#include "app/Startup.h"
#include "app/windows/Main.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "db/DM.h"
#include "db/Reindex.h"
#include "net/Dispatcher.h"
#include "net/ServerObserver.h"

namespace tallimo::app {

bool ApplyDataPath(const TServerOptions& options, std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(core::MaintenanceLock());
  if (db::ReindexRunning()) {
    error = kDataPathWhileReindex;
    return false;
  }
  if (net::TServerObserver* observer = net::ServerObserver())
    observer->ShowProgress("Set Data Path : " + core::DataPath);
  core::MakeDir(core::DataPath + "Debug/");
  return ApplyDataPathSteps(options, error);
}

void WireMaintenanceWindow(TfMain& main, const TServerOptions& options) {
  main.SetChooseDataPath([&main, options] {
    // Checked before the dialog: the alias file and DataPath stay as they are while the
    // reindex works in the folder.
    if (db::ReindexRunning()) {
      core::ShowMessageBox(kDataPathWhileReindex, "Set Data Path Failed");
      return;
    }
    if (!main.AskDataPath(options.systemDir)) return;
    std::string error;
    if (!ApplyDataPath(options, error)) core::ShowMessageBox(error, "Set Data Path Failed");
  });
  // A stop signal rejects a file dialog on the screen (ServerApp); one asked for after it is not
  // shown, so the end is never held.
  main.SetFileChooser(
      [](QFileDialog& dialog) { return !net::StopRequested() && dialog.exec() == QDialog::Accepted; });
  main.SetReindexRunner(&db::ReindexWithoutClient);
  db::SetReindexView({[&main] { main.ClearMessages(); }, [&main] { main.StatusPanel2->clear(); }});
}

void UnwireMaintenanceWindow() { db::SetReindexView({}); }

void RegisterMaintenance() {
  db::RegisterReindexCommand();
  if (db::DM != nullptr) db::DM->LetEventsRun = [] { QCoreApplication::processEvents(); };
}

}  // namespace tallimo::app
