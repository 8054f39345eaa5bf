// The alias list.
#include "dbf/DbfAlias.h"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include "core/IniFile.h"
#include "dbf/DataSetHelpers.h"
#include "dbf/FileNames.h"

namespace tallimo::dbf {

namespace {

// Process-wide list, filled on first lookup or by LoadDbfAliases; the public functions that use it
// take its mutex.
struct TAliasList {
  std::mutex mutex;
  bool loaded = false;
  std::vector<std::pair<std::string, std::string>> entries;
};

TAliasList& Aliases() {
  static TAliasList list;
  return list;
}

// The caller holds the mutex. loaded is set before reading, so a missing or unreadable file still
// counts as loaded and is not tried again on each lookup.
void LoadAliasesLocked(TAliasList& list, const std::string& systemDir) {
  list.entries.clear();
  list.loaded = true;
  std::string dir = systemDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  std::optional<std::string> path = FindFileCaseless(dir + "DbfAlias.cfg");
  if (!path) return;
  try {
    list.entries = core::TIniFile(*path).Section("Alias");
  } catch (const core::ESettingsError&) {
    // an alias file that cannot be read names no aliases
  }
}

TAliasList& LoadedAliases() {
  TAliasList& list = Aliases();
  if (!list.loaded) LoadAliasesLocked(list, ProgramFolder());
  return list;
}

}  // namespace

std::string ProgramFolder() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  // A failed read of the link falls back to the current folder.
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  const std::string folder = FolderOf(path);
  return folder.empty() ? "./" : folder;
}

// Replaces the whole list, including aliases added by SetDbfAlias.
void LoadDbfAliases(const std::string& systemDir) {
  TAliasList& list = Aliases();
  std::lock_guard<std::mutex> lock(list.mutex);
  LoadAliasesLocked(list, systemDir);
}

std::optional<std::string> DbfAliasFolder(const std::string& name) {
  TAliasList& list = Aliases();
  std::lock_guard<std::mutex> lock(list.mutex);
  for (const auto& [n, folder] : LoadedAliases().entries)
    if (SameText(n, name)) return folder;
  return std::nullopt;
}

void SetDbfAlias(const std::string& name, const std::string& folder) {
  TAliasList& list = Aliases();
  std::lock_guard<std::mutex> lock(list.mutex);
  // A name already present, compared without case, gets its folder replaced; otherwise the pair is
  // appended with the name as given.
  for (auto& [n, f] : LoadedAliases().entries)
    if (SameText(n, name)) {
      f = folder;
      return;
    }
  list.entries.emplace_back(name, folder);
}

}  // namespace tallimo::dbf
