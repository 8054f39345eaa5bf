// dbftool repair: the mending the server does after an unclean stop, for one table and the index
// files named, while the server is down or the other programs work on the same files.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/TextHelpers.h"
#include "dbf/DbfRepair.h"
#include "dbf/FileNames.h"
#include "dbftool/Commands.h"

namespace tallimo::dbftool {
namespace {

constexpr const char* kUsage = "usage: dbftool repair FILE [NTX ...] [--key NTX=EXPR ...]\n";

// The folder of a path, as the same name whichever way it is written ("", "./", "a/../").
std::filesystem::path SameFolder(const std::string& path) {
  const std::string folder = dbf::FolderOf(path);
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(folder.empty() ? "." : folder, ec);
  return ec ? std::filesystem::path(folder) : p;
}

// repair FILE [NTX ...] [--key NTX=EXPR ...]: the end of the table mended (a half-written record
// removed, the header's record count set), then each index file named audited against the table
// (entries that do not belong removed, missing ones added, a tree that is not sound built again),
// under the locks the other programs respect. An index whose header cannot be read is built
// again with the key given by --key, else only reported. Prints one line per thing mended, or
// "nothing to mend"; one line "not mended: ..." per thing that could not be; status 1 then.
int RunRepair(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  if (!ParseArgs(args, {}, {"key"}, parsed, err)) return 2;
  if (parsed.positional.empty()) {
    err << kUsage;
    return 2;
  }
  const std::string table = dbf::NormalizeSlashes(parsed.positional[0]);
  std::vector<dbf::TRepairIndex> indexes;
  for (size_t i = 1; i < parsed.positional.size(); ++i) {
    const std::string index = dbf::NormalizeSlashes(parsed.positional[i]);
    // The engine finds an index beside its table: a name elsewhere would be another file.
    if (!dbf::FolderOf(index).empty() && SameFolder(index) != SameFolder(table)) {
      err << "index " << parsed.positional[i] << " is not in the folder of " << parsed.positional[0] << "\n";
      return 2;
    }
    indexes.push_back({dbf::FileNameOf(index), ""});
  }
  for (const auto& [name, value] : parsed.values) {
    if (name != "key") continue;
    const size_t eq = value.find('=');
    bool named = false;
    if (eq != std::string::npos && eq + 1 < value.size()) {
      const std::string index = dbf::FileNameOf(dbf::NormalizeSlashes(value.substr(0, eq)));
      for (dbf::TRepairIndex& r : indexes)
        if (core::SameText(r.file, index)) {
          r.keyExpr = value.substr(eq + 1);
          named = true;
        }
    }
    if (!named) {
      err << "--key " << value << ": give NTX=EXPR for an index file named before\n" << kUsage;
      return 2;
    }
  }
  dbf::TRepairReport report;
  try {
    if (!dbf::FindFileCaseless(table)) {
      err << "no table " << parsed.positional[0] << "\n";
      return 1;
    }
    dbf::RepairTable(table, indexes, report);
  } catch (const std::exception& e) {
    report.problems.push_back(e.what());
  }
  for (const std::string& line : report.mended) out << line << "\n";
  for (const std::string& problem : report.problems) out << "not mended: " << problem << "\n";
  if (report.mended.empty() && report.problems.empty()) out << "nothing to mend\n";
  return report.problems.empty() ? 0 : 1;
}

TCommandRegistrar g_regRepair{{"repair", "repair FILE [NTX ...] [--key NTX=EXPR ...]", &RunRepair}};

}  // namespace
}  // namespace tallimo::dbftool
