// The alias list of table folders: name=folder pairs from section "Alias" of "DbfAlias.cfg" in
// the system folder. TDbfDataSet resolves its DatabaseName through it.
#pragma once

#include <optional>
#include <string>

namespace tallimo::dbf {

// Loads the alias list from <systemDir>/DbfAlias.cfg (a missing file gives an empty list). Until
// called, the list is loaded on first use from the folder of the running program.
void LoadDbfAliases(const std::string& systemDir);
// The folder of an alias (names compared case-insensitively), or nullopt.
std::optional<std::string> DbfAliasFolder(const std::string& name);
void SetDbfAlias(const std::string& name, const std::string& folder);
// The folder of the running program, ending with "/".
std::string ProgramFolder();

}  // namespace tallimo::dbf
