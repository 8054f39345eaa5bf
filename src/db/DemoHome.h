// `tallimo --home DIR --init-demo`: a demo home with a settings file choosing the embedded
// engine, the database DIR/POS.fdb with the store tables and a few rows, and the data folder
// DIR/data/ named by DIR/DbfAlias.cfg with the shared tables CLUB, TRACKLOG and TRACKER and
// their indexes, holding the same accounts, clubs and purchases as the database.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "dbf/DbfBuilder.h"

namespace tallimo::db {

// Prepares the home; an existing POS.fdb is kept as it is. Throws std::runtime_error (or
// ESqlError) with a clear message on failure.
void InitDemoHome(const std::string& home);

// `tallimo --home DIR --init-home`: what a new installation needs to serve, without demo rows,
// each piece made only when it is missing (so it may run before every start): the settings file
// choosing the embedded engine; DIR/POS.fdb with the store tables, empty, when the settings
// choose the embedded engine; when the alias file (DbfAlias.cfg in aliasDir, the home when
// empty) is missing, the data folder DIR/data/ with the shared tables CLUB, TRACKLOG and
// TRACKER, empty, with their indexes, and the alias file naming it. A settings file or alias file
// that is there (pointing at another database or data folder) is kept as it is. Throws like
// InitDemoHome.
void InitEmptyHome(const std::string& home, const std::string& aliasDir = "");

// Creates the demo tables and rows in an empty database reached through `connectString`
// ("/path/POS.fdb" embedded, or "host:/path" on a server).
void CreateDemoTables(const std::string& connectString, const std::string& user,
                      const std::string& password);

// A DBF table with its rows (values as text, in field order, converted by the field types: dates
// dd/mm/yyyy) and its indexes (file name, key expression).
struct TDbfTableSpec {
  std::string file;
  std::vector<dbf::TDbfFieldDef> fields;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::pair<std::string, std::string>> indexes;
};

// Writes the table into `folder` with our engine (OEM text, Clipper locks), replacing files of
// the same names, and builds its indexes. Throws the table engine's errors.
void WriteDbfTable(const std::string& folder, const TDbfTableSpec& table);

// Writes CLUB.DBF (with CLUB.NTX), TRACKLOG.DBF (TRACKLOG.NTX, TRAKHIST.NTX) and TRACKER.DBF
// (TRAKNUM.NTX, TRAKNAME.NTX) with the demo rows into `folder`, replacing files of those names.
// Throws the table engine's errors.
void CreateDemoDataTables(const std::string& folder);

}  // namespace tallimo::db
