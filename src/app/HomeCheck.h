// `--init-home` and `--check-home`: a home is made once and never made again silently, and the
// settings' passwords at start-up.
//
// A home is new when its folder is missing or holds nothing of a shop yet (neither a database, a
// key file, a data folder nor an alias file; a settings file written by hand beforehand is kept).
// A home made before is ready when it still has everything its settings rely on: the embedded
// database (when the settings choose it), the alias file, the data folder it names with its
// tables, the key file that opens a protected password. Otherwise it is lost: --init-home and
// --check-home refuse it with a message naming what is missing and how to restore it, and a
// non-zero exit, so that a service ends "failed" instead of serving an empty shop.
// `--init-home --force-new-database` makes what a lost home misses (empty), for the operator who
// means it.
#pragma once

#include <string>
#include <vector>

namespace tallimo::core {
class TSettings;
}

namespace tallimo::app {

struct THomeInspection {
  enum class TKind { kNew, kReady, kLost };
  TKind kind = TKind::kNew;
  std::vector<std::string> missing;  // what a lost home lacks, e.g. "the database /h/POS.fdb"
  bool dataFolderInHome = true;      // the alias file names HOME/data/ (or none)
  bool keyLost = false;              // a protected password that no key file opens
  bool embedded = true;              // the settings choose the embedded engine
};

THomeInspection InspectHome(const std::string& home, const std::string& systemDir);

// `--init-home` (force: `--force-new-database`): returns the exit status. Run as root, the files
// it makes are given to the owner of the home folder.
int InitHome(const std::string& home, const std::string& systemDir, bool force);
// `--check-home`: kExitOk when the home is ready, else kExitFailure with the message.
int CheckHome(const std::string& home, const std::string& systemDir);

// At start-up: a plain password found in the settings is stored protected at once (the key file is
// made when missing). Returns a message naming the key file when a protected password cannot be
// opened (the file missing or replaced), else "".
std::string SecureSettingsAtStart(core::TSettings& settings);

}  // namespace tallimo::app
