// How much the server keeps of its own logs in the data folder's Debug/ (settings section [Log],
// read at start-up and again on SIGHUP):
//   StatusKB=1024     STATUS.TXT is renamed STATUS.1.TXT (the older ones shifted up to
//                     STATUS.<StatusFiles>.TXT, the oldest deleted) before a line would take it
//                     past this size; 0: no limit
//   StatusFiles=3     renamed status logs kept
//   CrashReports=50   crash reports (crash-*.txt) kept, the newest; 0: no limit
// Thread-safe.
#pragma once

#include <cstdint>

namespace tallimo::core {

struct TLogLimits {
  int64_t statusBytes = 1024 * 1024;
  int statusFiles = 3;
  int crashReports = 50;
};

void SetLogLimits(const TLogLimits& limits);
TLogLimits LogLimits();

}  // namespace tallimo::core
