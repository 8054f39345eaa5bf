// The data module's part of start-up and shutdown, called from the program's start-up hooks:
// --init-demo and --init-home, the settings file and TDM, the DBF family, the SQL connect, the disconnect.
#pragma once

#include <string>

namespace tallimo::core {
class TSettings;
}

namespace tallimo::db {

// With initDemo (or initHome): prepares the demo home (or the empty home of an installation,
// see InitEmptyHome) and returns the exit status (0 done, 1 failed, with a line on standard
// error). Otherwise opens "<home>/tallimo.ini", creates the data module DM and returns -1 (go
// on); 1 when the settings file cannot be read.
int DbEarlyStartup(const std::string& home, bool initDemo, bool initHome = false);

// The program's settings file (opened by DbEarlyStartup), or null.
core::TSettings* ProgramSettings();

// Registers the DBF family (needs DbEarlyStartup first).
void DbRegisterFamilies();

// TDM.SetDataPath: the data module's DBF datasets pointed at DataPath.
void DbApplyDataPath();

// The SQL connect of the end of start-up with the chosen provider's settings; skipped with
// noSql. A failed connect is reported and the server runs on.
void DbFinalStartup(bool noSql);

// Before the server serves: when the last run did not end with its shutdown, the tables of the
// data folder it updates are looked at and mended, and the status log says what was done
// (UncleanStop.h). Then the running marker is written. Needs DbEarlyStartup and the data path.
void DbCheckAfterUncleanStop();

// Closes the SQL connection, frees the data module and removes the running marker (a normal end).
void DbShutdown();

}  // namespace tallimo::db
