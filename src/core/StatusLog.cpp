// The status log; see StatusLog.h.
#include "core/StatusLog.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/ConsoleOut.h"
#include "core/LogLimits.h"
#include "core/Program.h"
#include "core/Windows1252.h"

namespace tallimo::core {

namespace {

std::mutex g_guard;  // one line, and one rotation, at a time

std::string Rotated(const std::string& folder, int n) {
  return folder + "STATUS." + std::to_string(n) + ".TXT";
}

// Before a line of `adding` bytes would take the log past its limit: STATUS.TXT becomes
// STATUS.1.TXT, the older ones move up, the oldest beyond the kept number goes. A rename that
// fails leaves the log growing rather than losing lines.
void RotateIfFull(const std::string& folder, const std::string& path, size_t adding) {
  const TLogLimits limits = LogLimits();
  if (limits.statusBytes <= 0) return;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0 ||
      st.st_size + static_cast<int64_t>(adding) <= limits.statusBytes) {
    return;
  }
  if (limits.statusFiles <= 0) {
    std::remove(path.c_str());
    return;
  }
  std::remove(Rotated(folder, limits.statusFiles).c_str());
  for (int n = limits.statusFiles - 1; n >= 1; --n) {
    std::rename(Rotated(folder, n).c_str(), Rotated(folder, n + 1).c_str());
  }
  std::rename(path.c_str(), Rotated(folder, 1).c_str());
}

}  // namespace

void StatusLog(std::string_view text) {
  const std::string folder = DataPath + "Debug/";
  const std::string path = folder + "STATUS.TXT";
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d, %02d:%02d ", local.tm_mday,
                local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min);
  ConsoleWrite(TConsoleStream::kOut, "FS Server - " + AnsiToUtf8(text) + "\n");
  std::string line = stamp;
  line += "FS Server - ";
  line += text;
  line += "\r\n";
  std::lock_guard<std::mutex> hold(g_guard);
  RotateIfFull(folder, path, line.size());
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) throw std::runtime_error("I/O error: cannot open " + path);
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw std::runtime_error("I/O error: cannot write " + path);
}

}  // namespace tallimo::core
