// Program-wide state and system services; see Program.h.
#include "core/Program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

#include "core/MessageBox.h"

namespace tallimo::core {

std::string ProgramVersion;
std::string DataPath;

namespace {

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

void InitProgramVersion() {
  // The result of VersionText is cut to at most 20 characters, as the header promises.
  ProgramVersion = VersionText(false).substr(0, 20);
}

std::recursive_mutex& MaintenanceLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::string VersionText(bool withBuildNumber) {
  char text[40];
  if (withBuildNumber) {
    // %.2d pads each part to two digits and %.4d the build to four: 14, 8, 1, 70 give "14.08.01
    // 0070".
    std::snprintf(text, sizeof text, "%.2d.%.2d.%.2d %.4d", TALLIMO_VERSION_MAJOR,
                  TALLIMO_VERSION_MINOR, TALLIMO_VERSION_PATCH, TALLIMO_VERSION_BUILD);
  } else {
    std::snprintf(text, sizeof text, "%.2d.%.2d.%.2d", TALLIMO_VERSION_MAJOR,
                  TALLIMO_VERSION_MINOR, TALLIMO_VERSION_PATCH);
  }
  return text;
}

void MakeDir(std::string folder) {
  // Only one trailing separator is dropped, so "Data/" becomes "Data".
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  if (folder.empty()) return;  // the root always exists
  // The result of mkdir is not checked; the IsFolder test afterwards decides, and it also shows
  // the box when a file already has that name.
  if (!Exists(folder)) ::mkdir(folder.c_str(), 0777);
  if (!IsFolder(folder)) {
    ShowMessageBox("Could not make directory : " + folder + "\r\n" + "Check permissions and " +
                       "read-only status of the path.",
                   "Program Failure");
  }
}

void CorrectLocale() {
  // Only the number category is reset; the other categories keep what the environment set.
  std::setlocale(LC_NUMERIC, "C");
}

std::string ComputerName() {
  char name[256] = {};
  // The buffer is zero-filled and gethostname may use at most size - 1 bytes, so the last byte
  // stays zero and the name is terminated even when cut.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name).substr(0, 15);
}

}  // namespace tallimo::core
