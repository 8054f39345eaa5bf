// Tasks on a home folder that run instead of the server and then end the program: --init-demo,
// and the home's commands (app/HomeCommands.h): --init-home, --check-home, --backup, --restore,
// --check-backup. They need no instance guard, listener, window or data module of the server;
// they print what they did (standard output) or why they failed (standard error).
#pragma once

#include "app/ServerOptions.h"

namespace tallimo::app {

// True when the options name a task on a home folder.
bool IsHomeTask(const TServerOptions& options);

// Runs it and returns the exit status (kExitOk done, kExitFailure failed, kExitUsage options that do not
// go together).
// --init-demo wins over --init-home.
int RunHomeTask(const TServerOptions& options);

}  // namespace tallimo::app
