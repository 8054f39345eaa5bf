// The main window's data folder step; see DataMaintenance.h.
#include "app/DataMaintenance.h"

#include <QCoreApplication>

#include <cassert>
#include <mutex>

#include "core/MessageBox.h"
#include "core/Program.h"
#include "db/DM.h"
#include "db/Reindex.h"
#include "net/Dispatcher.h"
#include "net/ServerObserver.h"
#include "shopper/SDM.h"

namespace tallimo::app {

bool ApplyDataPath(const TDataModules& modules, std::string& error) {
  assert(modules.dm != nullptr);
  std::lock_guard<std::recursive_mutex> lock(core::MaintenanceLock());
  if (modules.dm->ReindexRunning()) {
    error = kDataPathWhileReindex;
    return false;
  }
  if (net::TServerObserver* observer = net::ServerObserver())
    observer->ShowProgress("Set Data Path : " + core::DataPath);
  core::MakeDir(core::DataPath + "Debug/");
  modules.dm->SetDataPath();                               // tGeneric, tWork
  if (modules.sdm != nullptr) modules.sdm->SetDataPath();  // its DBF datasets
  return true;
}

void RegisterMaintenance(db::TDM& dm) {
  db::RegisterReindexCommand(dm);
  dm.LetEventsRun = [] { QCoreApplication::processEvents(); };
}

}  // namespace tallimo::app
