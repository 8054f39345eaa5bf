// File names of tables, memos and indexes: the case-insensitive lookup of existing files in their
// folder, as the other programs of the shop see names, and the small name helpers around it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tallimo::dbf {

// Returns the path of the existing file whose name matches the last component of `path` without
// regard to ASCII case, in the folder of `path` (the folder part itself is taken as given). An exact
// match wins over other spellings; among several other spellings the first in name order wins.
// std::nullopt when no such file exists. "\" in `path` is taken as "/". The look-ups go through
// the current TEnv (Env.h); one that fails for another reason than a missing name throws
// "Error opening file %s" (never taken for a missing file).
std::optional<std::string> FindFileCaseless(const std::string& path);

// True when a file (not a folder) of exactly this name exists; throws as FindFileCaseless.
bool FileExists(const std::string& path);

// The current folder (through the current TEnv), ending with "/". Throws "Error opening file %s".
std::string CurrentFolder();

// The names in `folder` ("" the current one), sorted (through the current TEnv). Throws "Error
// opening file %s" with the folder when it cannot be listed.
std::vector<std::string> FolderNames(const std::string& folder);

// `path` with "\" turned into "/".
std::string NormalizeSlashes(std::string path);

// True when the last component of `path` has an extension ("." after the last "/").
bool HasExtension(const std::string& path);

// The folder part of `path` up to and including its last "/" ("" when it has none).
std::string FolderOf(const std::string& path);
// The last component of `path`.
std::string FileNameOf(const std::string& path);
// `path` without the extension of its last component.
std::string StemOf(const std::string& path);
// The extension of the last component with its ".", in ASCII lower case ("" when none).
std::string LowerExtension(const std::string& path);

// The extensions of a table and of its indexes, as the server adds them to a name a terminal
// sends without one.
inline constexpr const char* kTableExtension = ".dbf";
inline constexpr const char* kIndexExtension = ".ntx";

// Where an index file is looked for: a name without a folder part lies in the folder of its table
// (`tablePath`, the table's file or any name in its folder); a name with one is taken as given.
// "\" is taken as "/"; a name without an extension gets ".ndx" (only ".ntx" files open as
// indexes, so such a name is refused as not found).
std::string IndexPath(const std::string& tablePath, const std::string& indexName);

}  // namespace tallimo::dbf
