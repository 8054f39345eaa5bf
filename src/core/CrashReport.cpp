// The crash reporter; see CrashReport.h.
#include "core/CrashReport.h"

#include <dirent.h>
#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/ConsoleOut.h"
#include "core/LogLimits.h"
#include "core/Program.h"
#include "core/TextHelpers.h"
#include "core/Windows1252.h"

namespace tallimo::core {

namespace {

// Frames asked of backtrace; frame 0 is StackTrace itself, so a report shows at most 47.
constexpr int kMaxFrames = 48;
// Failures remembered for their repeat count; beyond this the oldest memories are dropped.
constexpr size_t kMaxRemembered = 256;

// The memory of one failure, kept in g_repeats under its where and message.
struct TRepeat {
  int64_t written = 0;   // when the last report of this failure was written
  uint64_t counted = 0;  // repeats since then, not written
};

// Guards everything below; ReportCrash, SetCrashReportQuiet and SetCrashReportClock each hold it
// for their whole run.
std::mutex g_mutex;
std::map<std::string, TRepeat> g_repeats;
bool g_quiet = false;
TSecondsClock g_clock = nullptr;

// Seconds from the test clock when one is set, else whole seconds of the monotonic clock, so
// changes to the wall clock do not shift the repeat window.
int64_t Now() {
  if (g_clock != nullptr) return g_clock();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whether this failure is to be written now; repeats is set to the repeats counted before it.
bool TakeTurn(const std::string& where, const std::string& message, uint64_t& repeats) {
  const int64_t now = Now();
  // The '\0' keeps the key's two halves apart: where "a" with message "bc" and where "ab" with
  // message "c" stay two failures.
  const std::string key = where + '\0' + message;
  auto it = g_repeats.find(key);
  if (it != g_repeats.end()) {
    // For example, a failure written at 100 and seen again at 130 is only counted; seen at 165, it
    // is written with repeats 1 and its window starts again at 165.
    if (now - it->second.written < kCrashRepeatSeconds) {
      ++it->second.counted;
      return false;
    }
    repeats = it->second.counted;
    it->second = TRepeat{now, 0};
    return true;
  }
  // When full, memories whose window has ended are dropped first; if all 256 are still inside
  // their window, every memory goes, and those failures are then written again as if new.
  if (g_repeats.size() >= kMaxRemembered) {
    for (auto old = g_repeats.begin(); old != g_repeats.end();) {
      old = now - old->second.written >= kCrashRepeatSeconds ? g_repeats.erase(old) : std::next(old);
    }
    if (g_repeats.size() >= kMaxRemembered) g_repeats.clear();
  }
  g_repeats.emplace(key, TRepeat{now, 0});
  repeats = 0;
  return true;
}

std::string StackTrace() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  // Starts at 1 so the trace begins with the caller.
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    text += "  ";
    // When backtrace_symbols fails, each frame is written as "?".
    text += symbols != nullptr ? symbols[i] : "?";
    text += "\n";
  }
  std::free(symbols);
  return text;
}

// Keeps the newest `keep` crash reports of the folder (by time, then name); deletes the others.
void PruneReports(const std::string& folder, int keep) {
  // A keep of zero or less deletes nothing.
  if (keep <= 0) return;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::pair<int64_t, std::string>> reports;  // modification time, name
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // Ten is the shortest name with both "crash-" (6) and ".txt" (4).
    if (name.rfind("crash-", 0) != 0 || name.size() < 10 || name.compare(name.size() - 4, 4, ".txt") != 0)
      continue;
    struct stat st {};
    if (::stat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    reports.emplace_back(static_cast<int64_t>(st.st_mtime), name);
  }
  ::closedir(dir);
  if (reports.size() <= static_cast<size_t>(keep)) return;
  // Ascending by time, then name, so the oldest come first; with 12 reports and keep 10, the loop
  // below deletes reports[0] and reports[1].
  std::sort(reports.begin(), reports.end());
  for (size_t i = 0; i + static_cast<size_t>(keep) < reports.size(); ++i) {
    ::unlink((folder + reports[i].second).c_str());
  }
}

}  // namespace

void SetCrashReportQuiet(bool quiet) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_quiet = quiet;
}

// The remembered times were read on the old clock and cannot be compared with the new one, so they
// are forgotten.
void SetCrashReportClock(TSecondsClock clock) {
  std::lock_guard<std::mutex> hold(g_mutex);
  g_clock = clock;
  g_repeats.clear();
}

std::string ReportCrash(const std::string& where, const std::string& message) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // Counted under g_mutex, so two reports written in the same second by one process still get
  // different names.
  static unsigned serial = 0;
  uint64_t repeats = 0;
  if (!TakeTurn(where, message, repeats)) return std::string();
  const std::string repeated =
      repeats == 0 ? std::string()
                   : " (and " + std::to_string(repeats) + " times more since the last report)";
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  if (!g_quiet) {
    // Only the console line is converted; the report file keeps where and message as given.
    ConsoleWrite(TConsoleStream::kErr, "Tallimo failure in " + AnsiToUtf8(where) + ": " +
                                           AnsiToUtf8(message) + repeated + "\n");
  }
  // The repeat has already been taken for this turn, so a later report does not count it again.
  if (DataPath.empty()) return std::string();

  char name[96];
  std::strftime(name, sizeof name, "crash-%Y%m%d-%H%M%S", &local);
  const std::string path = DataPath + "Debug/" + name + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(++serial) + ".txt";
  FILE* f = std::fopen(path.c_str(), "wb");
  // A failed open writes nothing more and returns empty; the console line has already gone out.
  if (f == nullptr) return std::string();
  std::string body = std::string("Time: ") + stamp + "\nVersion: " + VersionText(true) +
                     "\nWhere: " + where + "\nMessage: " + message + "\n";
  if (repeats > 0) {
    body += "Repeated: " + std::to_string(repeats) + " times more since the last report\n";
  }
  body += "Stack:\n" + StackTrace();
  std::fwrite(body.data(), 1, body.size(), f);
  std::fclose(f);
  // Pruned after each report written, so the new report counts among the newest kept.
  PruneReports(DataPath + "Debug/", LogLimits().crashReports);
  return path;
}

std::string ReportCurrentException(const std::string& where) {
  try {
    // Rethrows the exception being handled so that both kinds can be caught; outside a catch block
    // a bare throw calls std::terminate.
    throw;
  } catch (const std::exception& e) {
    return ReportCrash(where, e.what());
  } catch (...) {
    return ReportCrash(where, "unknown failure");
  }
}

}  // namespace tallimo::core
