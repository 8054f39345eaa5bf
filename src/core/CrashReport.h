// The crash reporter: a failure that escapes a command handler, a socket event or a start-up step
// is written to a report file in DataPath + "Debug/" (time, where, message, stack trace) and to
// one line on standard error. The program and the connection go on.
//
// Only the newest reports are kept (core/LogLimits.h, [Log] CrashReports).
//
// The same failure (same place, same message) is written at most once a minute: repeats within
// the minute are only counted, and the next report written for it says how many there were.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace tallimo::core {

// where: the handler or event ("fMain.Dispatch NOW", "fMain.ServerSocketAccept").
// Never throws. Without a data folder only the standard error line is written.
// Returns the path of the report file, or empty when none was written (also for a counted repeat).
std::string ReportCrash(const std::string& where, const std::string& message);

// Reports the exception currently being handled (call from a catch block).
std::string ReportCurrentException(const std::string& where);

// Seconds between two reports of the same failure.
inline constexpr int64_t kCrashRepeatSeconds = 60;

// No standard error line (the fuzz targets fail on purpose many times a second).
void SetCrashReportQuiet(bool quiet);

// The clock the repeat count is measured by, in seconds (tests); nullptr: the monotonic clock.
using TSecondsClock = int64_t (*)();
void SetCrashReportClock(TSecondsClock clock);

}  // namespace tallimo::core
