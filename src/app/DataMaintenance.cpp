// The main window's data folder step; see DataMaintenance.h.
#include "app/DataMaintenance.h"

#include <QCoreApplication>

#include <cassert>
#include <mutex>

#include "core/HandlerLock.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "db/DM.h"
#include "db/Reindex.h"
#include "net/Dispatcher.h"
#include "net/EventThread.h"
#include "net/ServerObserver.h"
#include "shopper/SDM.h"

namespace tallimo::app {

bool ApplyDataPath(const TDataModules& modules, std::string& error) {
  assert(modules.dm != nullptr);
  core::THandlerTurn turn;  // the data modules' datasets; a handler may run on a worker
  // Not waited for: a reindex on a worker holds it while it runs.
  std::unique_lock<std::recursive_mutex> lock(core::MaintenanceLock(), std::try_to_lock);
  if (!lock.owns_lock() || modules.dm->ReindexRunning()) {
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
  dm.LetEventsRun = [] {
    // The other handlers run meanwhile; on the event thread (the menu command) pending events
    // too. The handler lock comes back after the threads that asked for it.
    core::TWithoutHandlerLock unlocked;
    if (net::OnEventThread()) QCoreApplication::processEvents();
  };
}

}  // namespace tallimo::app
