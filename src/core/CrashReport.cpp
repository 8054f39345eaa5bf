// The crash reporter; see CrashReport.h.
#include "core/CrashReport.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <iostream>

#include "core/Program.h"
#include "core/TextHelpers.h"
#include "core/Windows1252.h"

namespace tallimo::core {

namespace {

constexpr int kMaxFrames = 48;

std::string StackTrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    text += "  ";
    text += symbols != nullptr ? symbols[i] : "?";
    text += "\n";
  }
  std::free(symbols);
  return text;
}

}  // namespace

std::string ReportCrash(const std::string& where, const std::string& message) {
  static unsigned serial = 0;
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::cerr << "Tallimo failure in " << AnsiToUtf8(where) << ": " << AnsiToUtf8(message)
            << std::endl;
  if (DataPath.empty()) return std::string();

  char name[96];
  std::strftime(name, sizeof name, "crash-%Y%m%d-%H%M%S", &local);
  const std::string path = DataPath + "Debug/" + name + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial) + ".txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::string();
  const std::string body = std::string("Time: ") + stamp + "\nVersion: " + VersionText(true) +
                           "\nWhere: " + where + "\nMessage: " + message + "\nStack:\n" +
                           StackTrace();
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  return path;
}

std::string ReportCurrentException(const std::string& where) {
  try {
    throw;
  } catch (const std::exception& e) {
    return ReportCrash(where, e.what());
  } catch (...) {
    return ReportCrash(where, "unknown failure");
  }
}

}  // namespace tallimo::core
