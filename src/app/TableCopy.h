// The data folder as a backup copies it: its tables in groups, each group locked against writers
// while its files are copied, so that a table, its memo file and its indexes agree in the copy.
//
// A group holds a table (.DBF), its memo file (same stem, .DBT) and every index file (.NTX) whose
// key expression names only fields of that table. An index whose fields several tables have
// (UPPER(ACCOUNTNUM) fits TRACKER and TRACKLOG) joins their groups into one, since it cannot be
// told to which it belongs. A table left by a pack that was cut short keeps its pack journal and
// the new files the journal names in its group (the next open of the table finishes the pack).
//
// Locks are the table engine's own, as the other programs of the shop see them: every file of the
// group is opened shared (its share mode keeps a pack away) and its whole-file byte range is
// locked for reading, which refuses every record, append, index and memo lock of a writer. Each
// lock is tried once; a group whose locks cannot all be had now is released whole and tried
// again later, so no writer is ever waited for while holding a lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/BackupManifest.h"

namespace tallimo::dbf {
class TDiskFile;
}

namespace tallimo::app {

struct TTableGroup {
  std::vector<std::string> files;  // names in the data folder, tables first
  bool coupled = false;            // holds a table the server writes together with the database
};

struct TDataFolderPlan {
  std::vector<TTableGroup> groups;  // copied under their locks
  std::vector<std::string> others;  // other files of the folder, copied as they are
};

// The tables the server itself writes in the same request as the database (the deposit rows of
// SHOPPER DOLLARS go to TRACKLOG): their groups are copied at the moment the database is frozen.
inline constexpr const char* kCoupledTables[] = {"TRACKLOG.DBF", "TRACKER.DBF", "CLUB.DBF"};

// Plans the copy of the files directly in `folder` (ending with "/"); sub-folders (Debug/) and the
// engine's temporary files ("~...") are left out. Throws std::runtime_error when the folder
// cannot be listed.
TDataFolderPlan PlanDataFolder(const std::string& folder);

// The names a key or FOR expression reads as fields, upper case (function names, aliases before
// "->", quoted text and .AND.-style operators left out).
std::vector<std::string> ExpressionFields(const std::string& expr);
// The field names of a table file's header (upper case); empty when it cannot be read.
std::vector<std::string> TableFieldNames(const std::string& path);
// The key expression of an index file's header; empty when it cannot be read.
std::string IndexKeyExpression(const std::string& path);

// Writes one file of a backup: created new (mode 0600), every byte summed as it is written,
// flushed to the disk when finished. Throws std::runtime_error naming the file.
class TCopySink {
 public:
  explicit TCopySink(const std::string& path);
  ~TCopySink();  // closes; an unfinished file stays (the backup folder is removed whole)
  TCopySink(const TCopySink&) = delete;
  TCopySink& operator=(const TCopySink&) = delete;
  void Write(const void* data, size_t n);
  // Flushes and closes; size and checksum into entry.
  void Finish(TManifestFile& entry);

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
  TSha256 sum_;
};

// Copies a whole file as it is (no lock). Throws std::runtime_error.
void CopyPlainFile(const std::string& from, const std::string& to, TManifestFile& entry);

// The open and locked files of one group.
class TLockedGroup {
 public:
  TLockedGroup();
  ~TLockedGroup();  // releases
  TLockedGroup(const TLockedGroup&) = delete;
  TLockedGroup& operator=(const TLockedGroup&) = delete;

  // One attempt at every file's lock. False, with everything released and the refusing file in
  // busy, when one is in exclusive use or one of its bytes is locked by a writer. A file of the
  // plan that is gone meanwhile is left out.
  bool TryLock(const std::string& folder, const TTableGroup& group, std::string& busy);
  // Copies every locked file into folder `to` (ending with "/"), adding one entry per file with
  // the path prefix given ("data/"). Throws the engine's and std::runtime_error's errors.
  void CopyTo(const std::string& to, const std::string& prefix, std::vector<TManifestFile>& entries);
  void Release();

 private:
  struct TOpenFile;
  std::vector<std::unique_ptr<TOpenFile>> files_;
};

}  // namespace tallimo::app
