/*
 * Starts the database side of the program in stages and stops it again. The settings, the data
 * module and the home folder live in file-level owners, and DM points at the module once
 * DbEarlyStartup has built it. The later stages (unclean-stop check, DBF registration, data path,
 * SQL connect) do nothing while DM is null, so they are only useful after DbEarlyStartup returned
 * -1. DbShutdown clears DM before destroying the module.
 */
#include "db/DbStartup.h"

#include <iostream>
#include <memory>

#include "core/Settings.h"
#include "db/DM.h"
#include "db/DemoHome.h"
#include "db/UncleanStop.h"

namespace tallimo::db {

namespace {
std::unique_ptr<core::TSettings> g_settings;
std::unique_ptr<TDM> g_dm;
std::string g_home;
}  // namespace

core::TSettings* ProgramSettings() { return g_settings.get(); }

// Returns 0 when a home was prepared, 1 on failure, and -1 when start-up should go on; initDemo
// wins over initHome when both are set.
int DbEarlyStartup(const std::string& home, bool initDemo, bool initHome) {
  if (initHome && !initDemo) {
    try {
      InitEmptyHome(home);
    } catch (const std::exception& e) {
      std::cerr << "tallimo: cannot prepare the home " << home << ": " << e.what() << std::endl;
      return 1;
    }
    std::cout << "Home ready in " << home << std::endl;
    return 0;
  }
  if (initDemo) {
    try {
      InitDemoHome(home);
    } catch (const std::exception& e) {
      std::cerr << "tallimo: cannot prepare the demo home " << home << ": " << e.what() << std::endl;
      return 1;
    }
    std::cout << "Demo home prepared in " << home << std::endl;
    return 0;
  }
  try {
    g_settings = std::make_unique<core::TSettings>(home);
  } catch (const std::exception& e) {
    std::cerr << "tallimo: " << e.what() << std::endl;
    return 1;
  }
  // The module keeps a pointer to the settings, which g_settings goes on owning.
  g_dm = std::make_unique<TDM>(g_settings.get(), home);
  DM = g_dm.get();
  g_home = home;
  return -1;
}

void DbCheckAfterUncleanStop() {
  if (DM) CheckAfterUncleanStop(g_home);
}

void DbRegisterFamilies() {
  if (DM) RegisterDbfCommands(DM);
}

void DbApplyDataPath() {
  if (DM) DM->SetDataPath();
}

void DbFinalStartup(bool noSql) {
  // noSql, or a failed early start, leaves the program without a SQL connection.
  if (noSql || !DM || !g_settings) return;
  const int provider = g_settings->Provider();
  core::TConnectionFields f = g_settings->ReadConnection(provider);
  DM->SqlConnect(provider, f.host, f.user, f.password);
}

void DbShutdown() {
  if (g_dm) {
    // fb_shutdown closes the attachment; a detach of our own could race with the client
    // library's own shutdown after SIGTERM.
    g_dm->ZConnection.Abandon();
    TSqlConnection::ShutdownEngine(10000);
  }
  // DM is cleared before the module is destroyed, so it never points at a freed object.
  DM = nullptr;
  g_dm.reset();
  CleanStop();
}

}  // namespace tallimo::db
