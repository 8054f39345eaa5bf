// The status log: one text file DataPath + "Debug/STATUS.TXT" with one stamped line per event.
#pragma once

#include <string_view>

namespace tallimo::core {

// Appends "dd/mm/yy, hh:nn FS Server - " + text + CR LF to DataPath + "Debug/STATUS.TXT", rotated
// by size (core/LogLimits.h). The line also goes to standard output without the stamp
// ("FS Server - " + text, UTF-8, never waiting: core/ConsoleOut.h), where a service manager's
// journal takes it. Throws std::runtime_error when the file cannot be opened
// or written (the line is on standard output then already).
void StatusLog(std::string_view text);

}  // namespace tallimo::core
