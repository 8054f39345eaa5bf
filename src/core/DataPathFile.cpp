// The alias file and the data folder; see DataPathFile.h.
#include "core/DataPathFile.h"

#include <sys/stat.h>

#include <fstream>

#include "core/Program.h"
#include "core/TextHelpers.h"

namespace tallimo::core {

namespace {

bool SameText(const std::string& a, const std::string& b) {
  return UpperCase(a) == UpperCase(b);
}

}  // namespace

std::optional<std::string> ReadIniValue(const std::string& file, const std::string& section,
                                        const std::string& key) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == ';') continue;
    if (trimmed.front() == '[') {
      const size_t close = trimmed.find(']');
      inSection = close != std::string::npos && SameText(Trim(trimmed.substr(1, close - 1)), section);
      continue;
    }
    if (!inSection) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (SameText(Trim(line.substr(0, eq)), key)) return line.substr(eq + 1);
  }
  return std::nullopt;
}

bool ReadDataPath(const std::string& systemDir) {
  std::string folder = systemDir.empty() ? std::string(".") : systemDir;
  if (folder.back() != '/') folder += '/';
  std::string value = ReadIniValue(folder + kAliasFileName, "Alias", "POSPATH").value_or("");
  value = Trim(value);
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
