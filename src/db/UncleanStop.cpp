// Start-up after an unclean stop; see UncleanStop.h.
#include "db/UncleanStop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/Program.h"
#include "core/StatusLog.h"
#include "dbf/DbfRepair.h"
#include "dbf/FileNames.h"
#include "net/Metrics.h"

namespace tallimo::db {

namespace {

// Joined to the home folder by RunningMarker.
constexpr const char* kMarkerName = "tallimo.running";
// Heads every marker written; the reader skips it when it collects tables.
constexpr const char* kMarkerFirstLine = "TALLIMO RUNNING 1";

// Shared by the start-up check, NoteTableUpdate and CleanStop, each under its mutex.
struct TRunState {
  std::mutex mutex;
  std::string marker;                  // "" while there is none (before start-up, after the stop)
  // Sorted and unique, so each rewrite lists the lines in the same order and each line once.
  std::set<std::string> noted;         // the lines the marker lists
};

TRunState& Run() {
  static TRunState* state = new TRunState;  // never destroyed: used at exit
  return *state;
}

// Table path, then each index name, separated by tabs, as CheckAfterUncleanStop splits it:
// {"A.DBF", {"A.NTX"}} gives "A.DBF\tA.NTX".
std::string Line(const TUpdatedTable& t) {
  std::string line = t.table;
  for (const std::string& index : t.indexes) line += "\t" + index;
  return line;
}

// Writes `text` to the file at `path`, replacing it, and makes it durable (file and folder).
bool WriteDurably(const std::string& path, const std::string& text) {
  // The text goes to a sibling file that is renamed over the target, so readers see the old text
  // or the new, never half of it.
  const std::string part = path + ".new";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fdatasync(fd) == 0;
  // Close runs even after a failed write, so the descriptor is released, and its own failure also
  // counts.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  // Syncing the folder makes the rename durable; if the folder cannot be opened, success is still
  // reported.
  const std::string folder = dbf::FolderOf(path);
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Keeps status-log failures from escaping the functions declared never to throw.
void Log(const std::string& text) {
  try {
    core::StatusLog(text);
  } catch (const std::exception&) {
    // no status log (a read-only data folder): the line went to standard output
  }
}

}  // namespace

std::string RunningMarker(const std::string& home) {
  std::string folder = home;
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder + kMarkerName;
}

// Finishes pack journals, then repairs each general table once with all its indexes: the inner
// loop gathers the consecutive entries of one table, so CLUB gets one index, TRACKLOG two, TRACKER
// two.
std::vector<std::string> MendDataFolder(const std::string& folder, const std::vector<TUpdatedTable>& more) {
  dbf::TRepairReport report;
  dbf::FinishPackJournals(folder, report);
  for (size_t i = 0; i < std::size(kGeneralIndexes);) {
    const std::string table = kGeneralIndexes[i].table;
    std::vector<dbf::TRepairIndex> indexes;
    for (; i < std::size(kGeneralIndexes) && table == kGeneralIndexes[i].table; ++i)
      indexes.push_back({kGeneralIndexes[i].index, kGeneralIndexes[i].key});
    dbf::RepairTable(folder + table, indexes, report);
  }
  // Pack journals are finished once per folder; the data folder is already done.
  std::set<std::string> foldersDone{folder};
  for (const TUpdatedTable& t : more) {
    std::vector<dbf::TRepairIndex> indexes;
    // Listed indexes carry an empty key.
    for (const std::string& index : t.indexes) indexes.push_back({index, ""});
    const std::string tableFolder = dbf::FolderOf(t.table);
    if (foldersDone.insert(tableFolder).second) dbf::FinishPackJournals(tableFolder, report);
    dbf::RepairTable(t.table, indexes, report);
  }
  // Temporary files are removed from the data folder only, after all repairs.
  dbf::RemoveTemporaryFiles(folder, report);
  // Mended lines come first, then problems with the "not mended: " prefix that the caller uses to
  // tell them apart.
  std::vector<std::string> lines = report.mended;
  for (const std::string& problem : report.problems) lines.push_back("not mended: " + problem);
  return lines;
}

// The mutex is held through the whole check, so NoteTableUpdate and CleanStop wait until the new
// marker is written.
void CheckAfterUncleanStop(const std::string& home) {
  TRunState& run = Run();
  std::lock_guard<std::mutex> hold(run.mutex);
  const std::string marker = RunningMarker(home);
  std::ifstream in(marker, std::ios::binary);
  if (in) {
    std::vector<TUpdatedTable> more;
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line == kMarkerFirstLine) continue;
      TUpdatedTable t;
      std::istringstream fields(line);
      std::string field;
      while (std::getline(fields, field, '\t')) {
        // The first non-empty field becomes the table and later fields index names; leading empty
        // fields are passed over.
        if (t.table.empty()) {
          t.table = field;
        } else {
          t.indexes.push_back(field);
        }
      }
      if (!t.table.empty()) more.push_back(std::move(t));
    }
    in.close();
    Log("Unclean stop: the last run did not end normally; checking the tables of " + core::DataPath);
    std::vector<std::string> lines;
    // A throw from the repair becomes one "not mended" line, and start-up goes on.
    try {
      lines = MendDataFolder(core::DataPath, more);
    } catch (const std::exception& e) {
      lines.push_back(std::string("not mended: ") + e.what());
    }
    for (const std::string& l : lines) {
      Log("Unclean stop: " + l);
      // Each line without the "not mended: " prefix counts as one repair.
      if (l.rfind("not mended: ", 0) != 0) net::Metrics().IndexRepaired();  // Metrics: a repair
    }
    Log(lines.empty() ? "Unclean stop: tables checked, all sound"
                      : "Unclean stop: tables checked, " + std::to_string(lines.size()) + " line(s) above");
  }
  // If the new marker cannot be written, run.marker stays empty and NoteTableUpdate and CleanStop
  // do nothing for the rest of the run.
  run.noted.clear();
  run.marker.clear();
  if (WriteDurably(marker, std::string(kMarkerFirstLine) + "\n")) {
    run.marker = marker;
  } else {
    Log("Cannot write " + marker + ": the next start cannot tell whether this run ended normally");
  }
}

void NoteTableUpdate(const std::string& table, const std::vector<std::string>& indexes) {
  TRunState& run = Run();
  std::lock_guard<std::mutex> hold(run.mutex);
  if (run.marker.empty()) return;
  const std::string line = Line({table, indexes});
  // The same table with the same index list returns here without a write; a different index list
  // for that table adds a second line.
  if (!run.noted.insert(line).second) return;
  // The whole marker is rewritten with every noted line.
  std::string text = std::string(kMarkerFirstLine) + "\n";
  for (const std::string& l : run.noted) text += l + "\n";
  // A failed write forgets the line, so the next call for it tries again.
  if (!WriteDurably(run.marker, text)) run.noted.erase(line);
}

void CleanStop() {
  TRunState& run = Run();
  std::lock_guard<std::mutex> hold(run.mutex);
  // Without a marker (never written, or already removed) a call does nothing, so a second call is
  // harmless.
  if (run.marker.empty()) return;
  ::unlink(run.marker.c_str());
  run.marker.clear();
  run.noted.clear();
}

}  // namespace tallimo::db
