// The server program: parse the options, make the Qt application, build the server (app/Server.h),
// run the event loop.
#pragma once

namespace tallimo::app {

// Runs the whole program; returns the process exit status.
int RunServer(int argc, char** argv);

}  // namespace tallimo::app
