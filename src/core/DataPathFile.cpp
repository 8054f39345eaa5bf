// The alias file and the data folder; see DataPathFile.h.
#include "core/DataPathFile.h"

#include <sys/stat.h>

#include "core/IniFile.h"
#include "core/Program.h"

namespace tallimo::core {

bool ReadDataPath(const std::string& systemDir) {
  std::string folder = systemDir.empty() ? std::string(".") : systemDir;
  if (folder.back() != '/') folder += '/';
  std::string value;
  try {
    value = TIniFile(folder + kAliasFileName).ReadString("Alias", "POSPATH", "");
  } catch (const ESettingsError&) {
    return false;  // there, but not readable
  }
  for (char& c : value) {
    if (c == '\\') c = '/';
  }
  if (value.empty()) return false;
  // Folders longer than the 80 characters of the other programs are kept whole: Linux paths
  // are often longer, and a cut path would name another folder.
  if (value.back() != '/') value += '/';
  struct stat st {};
  if (::stat(value.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  DataPath = value;
  return true;
}

}  // namespace tallimo::core
