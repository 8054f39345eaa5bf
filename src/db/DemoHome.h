// `tallimo --home DIR --init-demo`: a demo home with a settings file choosing the embedded
// engine, the database DIR/POS.fdb with the store tables and a few rows, and the data folder
// DIR/data/ named by DIR/DbfAlias.cfg.
#pragma once

#include <string>

namespace tallimo::db {

// Prepares the home; an existing POS.fdb is kept as it is. Throws std::runtime_error (or
// ESqlError) with a clear message on failure.
void InitDemoHome(const std::string& home);

// Creates the demo tables and rows in an empty database reached through `connectString`
// ("/path/POS.fdb" embedded, or "host:/path" on a server).
void CreateDemoTables(const std::string& connectString, const std::string& user,
                      const std::string& password);

}  // namespace tallimo::db
