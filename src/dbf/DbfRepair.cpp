// After an unclean stop: pack journals finished, tables and their indexes mended, temporary files
// removed; see DbfRepair.h.
#include "dbf/DbfRepair.h"

#include <memory>
#include <optional>

#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/DiskFile.h"
#include "dbf/FileNames.h"
#include "dbf/NtxFile.h"
#include "dbf/PackJournal.h"

namespace tallimo::dbf {

namespace {

// Only n == 1 takes the singular, so Plural(0, "entry", "entries") gives "0 entries" and Plural(2,
// ...) gives "2 entries".
std::string Plural(size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Only the letters of name are lowered, and tail is compared as given, so tail must be lower case:
// "X.PCK" matches ".pck", but no name matches ".PCK".
bool EndsWithCaseless(const std::string& name, const std::string& tail) {
  if (name.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = name[name.size() - tail.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

// The seven middle characters must be digits or lower-case letters, while the extension is matched
// caselessly, so "~a1b2c3d.DBT" counts as temporary and "~A1B2C3D.dbt" does not.
bool IsEngineTemporaryName(const std::string& name) {
  // "~" + 7 of [0-9a-z] + "." + 3 letters (TDiskFile::CreateTemp; a pack's memo file takes ".DBT").
  if (name.size() != 12 || name[0] != '~' || name[8] != '.') return false;
  for (size_t i = 1; i < 8; ++i) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  for (const char* ext : {".dbf", ".dbt", ".ntx", ".old", ".tmp"})
    if (EndsWithCaseless(name, ext)) return true;
  return false;
}

namespace {

// The names in `folder`; false, with the failure among the report's problems, when it cannot be
// listed.
bool ListFolder(const std::string& folder, TRepairReport& report, std::vector<std::string>& names) {
  // Only EDbfError is turned into a problem; any other exception leaves the caller.
  try {
    names = FolderNames(folder);
    return true;
  } catch (const EDbfError& e) {
    report.problems.push_back(e.what());
    return false;
  }
}

}  // namespace

// Each ".pck" name, in any case, maps to the table with the same stem and a lower-case ".dbf":
// "SALES.PCK" gives folder + "SALES.dbf". Folder is joined to names directly, so it must end with
// its separator. One journal's failure is recorded and the loop goes on.
void FinishPackJournals(const std::string& folder, TRepairReport& report) {
  std::vector<std::string> names;
  if (!ListFolder(folder, report, names)) return;
  for (const std::string& name : names) {
    if (!EndsWithCaseless(name, ".pck")) continue;
    std::string table = folder + StemOf(name) + ".dbf";
    try {
      if (RecoverPack(table)) report.mended.push_back(name + ": the pack it records was finished");
    } catch (const EDbfError& e) {
      report.problems.push_back(name + ": " + e.what());
    }
  }
}

// The exclusive open is the test for use: kSharing (someone holds it) and kFileNotFound (gone
// since the listing) skip the file quietly, and other failures become problems.
void RemoveTemporaryFiles(const std::string& folder, TRepairReport& report) {
  std::vector<std::string> names;
  if (!ListFolder(folder, report, names)) return;
  for (const std::string& name : names) {
    if (!IsEngineTemporaryName(name)) continue;
    const std::string path = folder + name;
    try {
      TDiskFile probe;
      probe.Open(path, TOpenMode::kReadOnlyExclusive);  // refused while anybody has it open
      probe.Close();
      TDiskFile::Delete(path);
      report.mended.push_back(name + ": temporary file removed");
    } catch (const EDbfError& e) {
      if (e.Kind() == TDbfErrorKind::kSharing || e.Kind() == TDbfErrorKind::kFileNotFound) continue;  // in use, gone
      report.problems.push_back(name + ": " + e.what());
    }
  }
}

// When the table is missing and no journal brings it back, the function returns with nothing in
// the report.
void RepairTable(const std::string& tablePath, const std::vector<TRepairIndex>& indexes, TRepairReport& report,
                 TLockProtocol protocol) {
  std::optional<std::string> found;
  try {
    found = FindFileCaseless(tablePath);
    if (!found) {
      // A journal can bring the table back under its name.
      if (RecoverPack(tablePath)) report.mended.push_back(FileNameOf(tablePath) + ": an unfinished pack was finished");
      found = FindFileCaseless(tablePath);
    }
  } catch (const EDbfError& e) {
    report.problems.push_back(FileNameOf(tablePath) + ": " + e.what());
    return;
  }
  if (!found) return;
  const std::string tableName = FileNameOf(*found);
  TDbfTable table;
  std::vector<std::unique_ptr<TNtxFile>> open;
  struct TRebuild {
    std::string path;
    std::string key;     // "" : with the layout of its header
    std::string reason;
  };
  std::vector<TRebuild> rebuild;
  try {
    // Taken before Open because Open finishes a cut-short pack and removes its journal; a journal
    // there before and gone after means a pack was finished.
    bool journal = FileExists(PackJournalName(*found));
    TDbfOpenOptions options;
    options.lockProtocol = protocol;
    options.useDeleted = true;
    table.Open(*found, options);  // finishes a pack cut short
    if (journal && !FileExists(PackJournalName(*found)))
      report.mended.push_back(tableName + ": an unfinished pack was finished");
    for (const TRepairIndex& index : indexes) {
      std::string path = TNtxFile::ResolveName(table, index.file);
      std::optional<std::string> file = FindFileCaseless(path);
      if (!file) continue;  // an index the table does not have
      auto ntx = std::make_unique<TNtxFile>();
      try {
        ntx->Open(table, *file);
        open.push_back(std::move(ntx));
      } catch (const EDbfError& e) {
        // An index that fails to open can only be reported when no key is given; with a key it is
        // queued to be built again from that key.
        if (index.keyExpr.empty()) {
          report.problems.push_back(FileNameOf(*file) + ": " + e.what());
        } else {
          rebuild.push_back({*file, index.keyExpr, e.what()});
        }
      }
    }
    std::string end = table.RepairEnd();
    // An empty text from RepairEnd means the end of the table needed nothing.
    if (!end.empty()) report.mended.push_back(tableName + ": " + end);
    // The index update locks are held over every audit and mend; the inner catch releases them
    // before any exception goes on, so none stays held.
    table.LockIndexFiles();
    try {
      for (auto& ntx : open) {
        const std::string name = FileNameOf(ntx->FileName());
        TNtxAudit audit = ntx->Audit();
        // A structural fault is not mended in place: the file is queued for a rebuild with the
        // layout of its own header, the empty key.
        if (!audit.structure.empty()) {
          rebuild.push_back({ntx->FileName(), "", audit.structure});
          continue;
        }
        if (audit.Sound()) continue;
        ntx->Mend(audit);
        std::string what;
        // With 1 missing and 3 surplus entries the line reads "1 missing entry added, 3 entries
        // that did not belong removed".
        if (!audit.missing.empty()) what = Plural(audit.missing.size(), "missing entry", "missing entries") + " added";
        if (!audit.surplus.empty()) {
          if (!what.empty()) what += ", ";
          what += Plural(audit.surplus.size(), "entry", "entries") + " that did not belong removed";
        }
        report.mended.push_back(name + ": " + what);
      }
    } catch (...) {
      table.UnlockIndexFiles();
      throw;
    }
    table.UnlockIndexFiles();
  } catch (const EDbfError& e) {
    // Returning here drops every queued rebuild as well.
    report.problems.push_back(tableName + ": " + e.what());
    return;
  }
  // The rebuilds, with the index files closed.
  for (const TRebuild& r : rebuild) {
    const std::string name = FileNameOf(r.path);
    try {
      // With no key, only that file is closed and rebuilt from its header; a keyed build closes
      // all of them first.
      if (r.key.empty()) {
        for (auto& ntx : open)
          if (ntx->FileName() == r.path) ntx->Close();
        TNtxFile::Rebuild(table, r.path);
      } else {
        for (auto& ntx : open) ntx->Close();  // Create detaches every index of the table
        TNtxFile::Create(table, r.path, r.key, "", false, false);
      }
      report.mended.push_back(name + ": " + r.reason + "; built again");
    } catch (const EDbfError& e) {
      // A failed rebuild is recorded and the rest still run.
      report.problems.push_back(name + ": " + r.reason + "; could not be built again: " + e.what());
    }
  }
}

}  // namespace tallimo::dbf
