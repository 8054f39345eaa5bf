// The alias file and the data folder; see DataPathFile.h.
#include "core/DataPathFile.h"

#include <sys/stat.h>

#include "core/HandlerLock.h"
#include "core/IniFile.h"
#include "core/Program.h"

namespace tallimo::core {

namespace {

std::string AliasFile(const std::string& systemDir) {
  std::string folder = systemDir.empty() ? std::string(".") : systemDir;
  if (folder.back() != '/') folder += '/';
  return folder + kAliasFileName;
}

}  // namespace

bool WriteDataPath(const std::string& systemDir, const std::string& folder) {
  try {
    TIniFile(AliasFile(systemDir)).WriteString("Alias", "POSPATH", folder);
    return true;
  } catch (const ESettingsError&) {
    return false;
  }
}

std::string ReadAliasFolder(const std::string& systemDir) {
  std::string value;
  try {
    value = TIniFile(AliasFile(systemDir)).ReadString("Alias", "POSPATH", "");
  } catch (const ESettingsError&) {
    return "";  // there, but not readable
  }
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  if (!value.empty() && value.back() != '/') value += '/';
  return value;
}

bool ReadDataPath(const std::string& systemDir) {
  const std::string value = ReadAliasFolder(systemDir);
  if (value.empty()) return false;
  // Folders longer than the 80 characters of the other programs are kept whole: Linux paths
  // are often longer, and a cut path would name another folder.
  struct stat st {};
  if (::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // Handlers on other threads read it while they hold the handler lock.
  THandlerTurn turn;
  DataPath = value;
  return true;
}

}  // namespace tallimo::core
