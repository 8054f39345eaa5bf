// The crash reporter: a failure that escapes a command handler, a socket event or a start-up step
// is written to a report file in DataPath + "Debug/" (time, where, message, stack trace) and to
// one line on standard error. The program and the connection go on.
#pragma once

#include <exception>
#include <string>

namespace tallimo::core {

// where: the handler or event ("fMain.Dispatch NOW", "fMain.ServerSocketAccept").
// Never throws. Without a data folder only the standard error line is written.
// Returns the path of the report file, or empty when none was written.
std::string ReportCrash(const std::string& where, const std::string& message);

// Reports the exception currently being handled (call from a catch block).
std::string ReportCurrentException(const std::string& where);

}  // namespace tallimo::core
