// File names and the case-insensitive lookup.
#include "dbf/FileNames.h"

#include <cerrno>
#include <algorithm>
#include <vector>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/Env.h"

namespace tallimo::dbf {

namespace {

// True when `path` names a file; false when nothing (or something else) has that name. Throws
// "Error opening file %s" when the look-up itself fails.
bool IsFile(const std::string& path) {
  TEnvFileType type = TEnvFileType::kOther;
  int err = CurrentEnv().Stat(path, type);
  // A missing name, or a path through something that is not a folder, means "no file" rather than
  // an error.
  if (err == ENOENT || err == ENOTDIR) return false;
  if (err) ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {path}, path, err);
  // The look-up succeeded, but a folder or any other kind of entry with this name still gives
  // false.
  return type == TEnvFileType::kFile;
}

}  // namespace

// Slashes are normalized before the look-up, so "data\t.dbf" is checked as "data/t.dbf".
bool FileExists(const std::string& path) { return IsFile(NormalizeSlashes(path)); }

std::string CurrentFolder() {
  std::string cwd;
  if (int err = CurrentEnv().CurrentFolder(cwd)) ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {"."}, ".", err);
  // The trailing "/" is guaranteed, so callers can append a file name directly.
  if (cwd.empty() || cwd.back() != '/') cwd += '/';
  return cwd;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  if (int err = CurrentEnv().ListFolder(folder, names)) ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {folder}, folder, err);
  // Sorting makes the result independent of the order in which the environment lists the folder.
  std::sort(names.begin(), names.end());
  return names;
}

std::string NormalizeSlashes(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

bool HasExtension(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.find_last_of('.');
  // The dot must lie in the last component and must not be its last character. So "v1.0/file" and
  // "name." both give false.
  return dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
         dot + 1 < path.size();
}

std::string FolderOf(const std::string& path) {
  // Only "/" is looked for, so a path with "\" must pass through NormalizeSlashes first.
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string StemOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a folder name, so "a.b/c" is returned whole.
  // "Data/T.DBF" gives "Data/T".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

std::string LowerExtension(const std::string& path) {
  std::string stem = StemOf(path);
  // The extension is whatever follows the stem, dot included, so "Data/T.DBF" gives ".dbf" and
  // "a.b/c" gives "".
  std::string ext = path.substr(stem.size());
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

std::string IndexPath(const std::string& tablePath, const std::string& indexName) {
  std::string name = NormalizeSlashes(indexName);
  // A bare name goes into the table's folder. Table "d\t.dbf" with index "cust" gives "d/cust",
  // and then "d/cust.ndx".
  if (name.find('/') == std::string::npos) name = FolderOf(NormalizeSlashes(tablePath)) + name;
  if (!HasExtension(name)) name += ".ndx";
  return name;
}

std::optional<std::string> FindFileCaseless(const std::string& rawPath) {
  std::string path = NormalizeSlashes(rawPath);
  if (path.empty()) return std::nullopt;
  // The exact spelling is tried first, so it wins without the folder being listed.
  if (IsFile(path)) return path;
  std::string dir = FolderOf(path);
  std::string name = FileNameOf(path);
  // A path ending in "/" has no last component to match.
  if (name.empty()) return std::nullopt;
  std::vector<std::string> names;
  int err = CurrentEnv().ListFolder(dir, names);
  if (err == ENOENT || err == ENOTDIR) return std::nullopt;
  if (err) ThrowDbf(TDbfErrorKind::kOs, msg::kOpen, {path}, path, err);
  std::vector<std::string> matches;
  for (const std::string& n : names)
    if (core::SameText(n, name)) matches.push_back(n);
  // Matches are tried in name order, and IsFile skips a folder that happens to carry a matching
  // name.
  std::sort(matches.begin(), matches.end());
  for (const std::string& m : matches)
    if (IsFile(dir + m)) return dir + m;
  return std::nullopt;
}

}  // namespace tallimo::dbf
