// Start-up after an unclean stop. While the server runs, the file "tallimo.running" in its home
// folder says so; the normal shutdown removes it. When start-up finds it, the last run ended
// without its shutdown (killed, crashed, the power lost), and before the server serves, the tables
// of the data folder that it updates are looked at and mended (dbf/DbfRepair.h): pack journals
// finished, half-written records and header counts mended, index entries missing or in surplus
// mended, indexes whose tree is not sound built again, temporary files of its packs removed. What
// was done goes to the status log. After a normal shutdown start-up costs nothing.
//
// The tables it updates: the general tables with their indexes (CLUB, TRACKLOG, TRACKER), and
// every table DBF APPEND wrote to with the index files it named, which the running marker lists
// (NoteTableUpdate).
#pragma once

#include <string>
#include <vector>

namespace tallimo::db {

// The general indexes, rebuilt by the reindex in this order; the indexes of one table follow each
// other.
struct TGeneralIndex {
  const char* table;
  const char* index;
  const char* key;
};
inline constexpr TGeneralIndex kGeneralIndexes[] = {
    {"CLUB.DBF", "CLUB.NTX", "UPPER(CLUB)"},
    {"TRACKLOG.DBF", "TRACKLOG.NTX", "(ACCOUNTNUM)"},
    {"TRACKLOG.DBF", "TRAKHIST.NTX", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))"},
    {"TRACKER.DBF", "TRAKNUM.NTX", "UPPER(ACCOUNTNUM)"},
    {"TRACKER.DBF", "TRAKNAME.NTX", "UPPER(SURNAME)"},
};

// A table updated with index files: the table's path, the index files' names (beside the table).
struct TUpdatedTable {
  std::string table;
  std::vector<std::string> indexes;
};

// Looks at and mends the general tables of `folder` (ending with "/") and the tables of `more`;
// returns the lines for the status log, one per thing mended or not mendable (empty: all sound).
std::vector<std::string> MendDataFolder(const std::string& folder, const std::vector<TUpdatedTable>& more);

// The start-up step: when the home folder holds the running marker, logs "Unclean stop: ..." lines
// around MendDataFolder on DataPath and the tables the marker lists; then writes a new marker.
// home: the server's home folder. Never throws.
void CheckAfterUncleanStop(const std::string& home);

// Adds a table (its path) and its index files (names beside it) to the running marker, once per run and table: a DBF
// APPEND calls it before it writes. Never throws.
void NoteTableUpdate(const std::string& table, const std::vector<std::string>& indexes);

// The normal shutdown: removes the running marker. Never throws.
void CleanStop();

// The name of the running marker in `home`.
std::string RunningMarker(const std::string& home);

}  // namespace tallimo::db
