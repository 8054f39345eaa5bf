// The places where the command families hook into start-up and shutdown. Each family adds its
// calls in Startup.cpp, in the marked places, so that the order of start-up stays in one file.
#pragma once

#include <string>

namespace tallimo::core {
class TSettings;
}
namespace tallimo::db {
class TSqlConnection;
}

namespace tallimo::app {

struct TServerOptions;

// A family option of the command line, at argv[i] (its value, if any, at argv[i + 1]).
// Returns the number of arguments taken (0: not a family option). Sets error for a bad value.
int ParseFamilyOption(int argc, char** argv, int i, TServerOptions& options, std::string& error);

// Registers every command family with the dispatcher. Runs before the listeners open.
void RegisterFamilies();

// Runs once the application object exists, before the listeners open and before ReadDataPath
// (e.g. --init-demo preparing a home folder). Returns -1 to go on, or an exit status to end the
// program at once.
int EarlyStartupSteps(const TServerOptions& options);

// Points the data modules at DataPath, in order: TDM, then the shopper module. Called by
// ApplyDataPath (DataMaintenance.h): at start-up, after ReadDataPath and before the start line of
// the status log (false, with a message in error, ends the program), and after each change of
// the data folder.
bool ApplyDataPathSteps(const TServerOptions& options, std::string& error);

// Runs after the start line of the status log, before the event loop (the SQL connect).
// Returns false (with a message in error) to end the program.
bool FinalStartupSteps(const TServerOptions& options, std::string& error);

// The program's settings file (opened by the early steps), or none.
core::TSettings* ProgramSettingsFile();

// The data module's SQL connection, on which the Quick Edit window works, or none.
db::TSqlConnection* ProgramConnection();

// Runs once the listeners are closed, before "Server Shutdown" is logged.
void ShutdownSteps();

}  // namespace tallimo::app
