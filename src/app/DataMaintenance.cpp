// The main window's data folder step; see DataMaintenance.h.
#include "app/DataMaintenance.h"

#include <QCoreApplication>

#include <mutex>

#include "app/ServerApp.h"
#include "app/Startup.h"
#include "core/Program.h"
#include "db/DM.h"
#include "db/Reindex.h"
#include "net/ServerObserver.h"

namespace tallimo::app {

bool ApplyDataPath(const TServerOptions& options, std::string& error) {
  std::lock_guard<std::recursive_mutex> lock(core::MaintenanceLock());
  if (db::ReindexRunning()) {
    error = "Reindex running - the data path can not be changed now";
    return false;
  }
  if (net::TServerObserver* observer = net::ServerObserver())
    observer->ShowProgress("Set Data Path : " + core::DataPath);
  core::MakeDir(core::DataPath + "Debug/");
  return ApplyDataPathSteps(options, error);
}

void RegisterMaintenance() {
  db::RegisterReindexCommand();
  if (db::DM != nullptr) db::DM->LetEventsRun = [] { QCoreApplication::processEvents(); };
}

}  // namespace tallimo::app
