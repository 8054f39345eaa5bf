// Start-up hooks of the command families; see Startup.h.
// Families add their calls below, each in its marked place.
#include "app/Startup.h"

#include <cstring>

#include "app/DataMaintenance.h"
#include "app/ServerApp.h"
#include "commands/ServerCommands.h"
#include "db/DM.h"
#include "db/DbStartup.h"
#include "dbf/DbfDataSet.h"
#include "net/Dispatcher.h"
#include "shopper/ShopperStartup.h"

namespace tallimo::app {

int ParseFamilyOption(int /*argc*/, char** argv, int i, TServerOptions& options,
                      std::string& /*error*/) {
  // ==== Family options: add yours here ====
  if (std::strcmp(argv[i], "--init-demo") == 0) {
    options.init_demo = true;
    return 1;
  }
  if (std::strcmp(argv[i], "--init-home") == 0) {
    options.init_home = true;
    return 1;
  }
  // ==== End of family options ====
  return 0;
}

void RegisterFamilies() {
  commands::RegisterServerCommands();  // NOW, NAME, VERS, HELP, GLOBAL, FILE
  // ==== Command families: register DBF, SHOPPER, CLUB, STOCK and REINDEX here ====
  // e.g. RegisterFamily("DBF", DBF_Command);
  tallimo::db::DbRegisterFamilies();            // DBF
  tallimo::shopper::ShopperRegisterFamilies();  // SHOPPER, CLUB, STOCK
  RegisterMaintenance();                        // REINDEX
  // ==== End of command families ====
}

int EarlyStartupSteps(const TServerOptions& options) {
  // ==== Early start-up steps (before the listeners and ReadDataPath) go here ====
  // The alias list of the DBF datasets (their folder until the data path is applied).
  tallimo::dbf::LoadDbfAliases(options.system_dir);
  // --init-demo, --init-home, the settings file and the data module TDM.
  if (const int status =
          tallimo::db::DbEarlyStartup(options.home, options.init_demo, options.init_home);
      status >= 0)
    return status;
  tallimo::shopper::ShopperEarlyStartup();  // the shopper data module TSDM, after TDM
  // ==== End of early start-up steps ====
  return -1;
}

bool ApplyDataPathSteps(const TServerOptions& /*options*/, std::string& /*error*/) {
  // ==== Data path steps (data modules pointed at DataPath, in this order) go here ====
  tallimo::db::DbApplyDataPath();            // TDM.SetDataPath: tGeneric, tWork
  tallimo::shopper::ShopperApplyDataPath();  // TSDM.SetDataPath: its DBF datasets
  // ==== End of data path steps ====
  return true;
}

bool FinalStartupSteps(const TServerOptions& options, std::string& /*error*/) {
  // ==== Final start-up steps (SQL connect unless options.no_sql, --init-demo) go here ====
  tallimo::db::DbCheckAfterUncleanStop();  // the data folder's tables mended after an unclean stop
  tallimo::db::DbFinalStartup(options.no_sql);
  // ==== End of final start-up steps ====
  return true;
}

core::TSettings* ProgramSettingsFile() { return db::ProgramSettings(); }

db::TSqlConnection* ProgramConnection() {
  return db::DM != nullptr ? &db::DM->ZConnection : nullptr;
}

void ShutdownSteps() {
  // ==== Shutdown steps of the command families go here ====
  tallimo::shopper::ShopperShutdown();  // before the data module it stands on
  tallimo::db::DbShutdown();
  // ==== End of shutdown steps ====
}

}  // namespace tallimo::app
