// The status log; see StatusLog.h.
#include "core/StatusLog.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

#include "core/Program.h"
#include "core/Windows1252.h"

namespace tallimo::core {

void StatusLog(std::string_view text) {
  const std::string path = DataPath + "Debug/STATUS.TXT";
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d, %02d:%02d ", local.tm_mday,
                local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min);
  const std::string shown = "FS Server - " + AnsiToUtf8(text) + "\n";
  std::fwrite(shown.data(), 1, shown.size(), stdout);
  std::fflush(stdout);
  std::string line = stamp;
  line += "FS Server - ";
  line += text;
  line += "\r\n";
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) throw std::runtime_error("I/O error: cannot open " + path);
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw std::runtime_error("I/O error: cannot write " + path);
}

}  // namespace tallimo::core
