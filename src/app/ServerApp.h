// The server program: parse the options, make the Qt application, build the server (app/Server.h),
// run the event loop. The programs tallimo (no windows) and tallimo-desktop (with its windows
// kit, app/Desktop.h) both run it.
#pragma once

namespace tallimo::app {

class TDesktopKit;

// Runs the whole program; returns the process exit status (app/ExitStatus.h). kit: the windows
// kit; none: the program never opens a window.
int RunServer(int argc, char** argv, TDesktopKit* kit = nullptr);

}  // namespace tallimo::app
