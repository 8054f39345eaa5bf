// `tallimo --home HOME --restore BACKUPDIR` brings a backup (Backup.h) back into a home whose
// server is stopped, and `tallimo --check-backup BACKUPDIR` checks one without restoring it.
//
// The restore, in order:
//   1. takes the home's lock (refused while its server runs; a missing home is made);
//   2. checks the backup: its manifest whole, every file with its size and checksum, the
//      database a Firebird 3 file in its normal state that the embedded engine opens;
//   3. copies every file next to its place under a temporary name (".restoring-NAME") and
//      checks it again;
//   4. moves the files it replaces (and the data folder's tables, memos and indexes that are not
//      in the backup, which would not match the restored tables) into HOME/replaced-STAMP/,
//      then renames the copies into place; when a step of 4 fails, what was moved is put back.
// Where the files go: the home's files into HOME, the alias file into the system folder, the
// data folder's files into the data folder given (--data-dir), else into HOME/data/ when the
// backed-up data folder was the home's own "data" folder, else into the folder the backup names.
// The alias file is rewritten to name that folder. Run as root, every file restored is given to
// the owner of its folder.
//
// A database that was on a Firebird server (home/POS.fbk) is not put back on the server, which
// other programs share: the restore says how to do it with gbak.
#pragma once

#include <string>

namespace tallimo::app {

struct TRestoreRequest {
  std::string home;
  std::string systemDir;
  std::string backup;
  std::string dataDir;  // empty: as above
};

// Runs a restore; returns the process exit status (kExitOk done). Messages go to standard output
// (what was done) and standard error (why not).
int RunRestore(const TRestoreRequest& request);

// Checks a backup folder: the manifest and checksums, every table and index of its data folder
// (as `dbftool check` does), the database file's header, and that the embedded engine opens a
// copy of the database. Returns "" when sound, else the first problem.
std::string CheckBackup(const std::string& backup);

}  // namespace tallimo::app
