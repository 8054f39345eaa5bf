// The limits of the server's own logs; see LogLimits.h.
#include "core/LogLimits.h"

#include <mutex>

namespace tallimo::core {

namespace {

std::mutex g_guard;
TLogLimits g_limits;

}  // namespace

void SetLogLimits(const TLogLimits& limits) {
  std::lock_guard<std::mutex> hold(g_guard);
  g_limits = limits;
}

TLogLimits LogLimits() {
  std::lock_guard<std::mutex> hold(g_guard);
  return g_limits;
}

}  // namespace tallimo::core
