// The alias file "DbfAlias.cfg" (INI syntax, section "Alias") in the system folder, which names
// the data folder under the key "POSPATH".
#pragma once

#include <string>

namespace tallimo::core {

inline constexpr const char* kAliasFileName = "DbfAlias.cfg";

// "Alias"/"POSPATH" of systemDir + "/DbfAlias.cfg" with "\" turned into "/" and a trailing "/";
// "" when the file cannot be read or the value is missing or empty. Does not touch DataPath.
std::string ReadAliasFolder(const std::string& systemDir);

// Reads the folder as ReadAliasFolder does. Stores it in DataPath and returns true
// when it names an existing folder; otherwise leaves DataPath unchanged and returns false
// (a missing or empty value does not mean the root folder here).
bool ReadDataPath(const std::string& systemDir);

// Writes folder as "Alias"/"POSPATH" of systemDir + "/DbfAlias.cfg", keeping the file's other
// keys. False when the file cannot be read or written.
bool WriteDataPath(const std::string& systemDir, const std::string& folder);

}  // namespace tallimo::core
