// Restoring and checking a backup; see Restore.h.
#include "app/Restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include "app/BackupManifest.h"
#include "app/ExitStatus.h"
#include "app/HomeFiles.h"
#include "app/TableCopy.h"
#include "core/DataPathFile.h"
#include "core/IniFile.h"
#include "core/TextHelpers.h"
#include "db/DbBackup.h"
#include "db/SqlConnection.h"
#include "db/SqlQuery.h"
#include "dbf/DbfCheck.h"
#include "dbf/DbfTable.h"
#include "dbf/FileNames.h"
#include "dbf/NtxFile.h"

namespace tallimo::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagePrefix = ".restoring-";

std::string WithSlash(std::string folder) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// Opens the database file with the embedded engine and reads its catalogue. "" or why not.
std::string OpenDatabase(const std::string& path) {
  try {
    db::TSqlConnection c;
    c.HostName = "embedded";
    c.Database = path;
    c.User = "SYSDBA";
    c.Connect();
    db::TSqlQuery q(&c);
    q.SetSQL("SELECT COUNT(*) FROM RDB$RELATIONS");
    q.Open();
    q.Close();
    c.Disconnect();
  } catch (const std::exception& e) {
    return std::string("the database does not open: ") + e.what();
  }
  return "";
}

// Moves a file, also to another file system (copied, flushed, then removed).
void MoveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  if (errno != EXDEV) throw std::runtime_error("cannot move " + from + " to " + to + ": " + std::strerror(errno));
  TManifestFile ignored;
  CopyPlainFile(from, to, ignored);
  ::chmod(to.c_str(), ignored.mode);
  if (::unlink(from.c_str()) != 0) throw std::runtime_error("cannot remove " + from + ": " + std::strerror(errno));
}

// One file of the restore: where its copy waits and where it goes.
struct TPlaced {
  const TManifestFile* entry = nullptr;
  std::string source;  // in the backup
  std::string dest;    // its place
  std::string staged;  // the copy next to its place
  bool replaced = false;
  std::string aside;   // where the file it replaces went
  bool placed = false;
};

struct TAside {
  std::string from, to;
};

}  // namespace

std::string CheckBackup(const std::string& backupIn) {
  const std::string backup = AbsolutePath(backupIn);
  TManifest m;
  if (std::string why = VerifyBackupFolder(backup, &m); !why.empty()) return why;
  const std::string data = backup + "/data/";
  // Tables and their indexes, as dbftool check does.
  std::vector<std::string> tables, indexes;
  bool packLeft = false;
  for (const TManifestFile& f : m.files) {
    if (f.path.rfind("data/", 0) != 0) continue;
    const std::string name = f.path.substr(5);
    if (dbf::LowerExtension(name) == ".dbf") tables.push_back(name);
    if (dbf::LowerExtension(name) == ".ntx") indexes.push_back(name);
    if (dbf::LowerExtension(name) == ".pck") packLeft = true;
  }
  if (!packLeft) {
    dbf::TDbfOpenOptions options;
    options.readOnly = true;
    options.useDeleted = true;
    for (const std::string& t : tables) {
      try {
        dbf::TDbfTable table;
        table.Open(data + t, options);
        if (std::string problem = dbf::CheckTable(table); !problem.empty()) return "data/" + t + ": " + problem;
      } catch (const std::exception& e) {
        return "data/" + t + ": " + e.what();
      }
    }
    for (const std::string& n : indexes) {
      const std::vector<std::string> keyFields = ExpressionFields(IndexKeyExpression(data + n));
      std::string problem = "fits none of the tables";
      for (const std::string& t : tables) {
        const std::vector<std::string> fields = TableFieldNames(data + t);
        if (keyFields.empty() || !std::all_of(keyFields.begin(), keyFields.end(), [&](const std::string& k) {
              return std::find(fields.begin(), fields.end(), k) != fields.end();
            }))
          continue;
        try {
          dbf::TDbfTable table;
          table.Open(data + t, options);
          dbf::TNtxFile index;
          index.Open(table, data + n);
          problem = index.Check();
          index.Close();
        } catch (const std::exception& e) {
          problem = e.what();
        }
        if (problem.empty()) break;
      }
      // An index of a table that is not in the folder is left alone, as the programs leave it.
      if (!problem.empty() && problem != "fits none of the tables") return "data/" + n + ": " + problem;
    }
  }
  if (const TManifestFile* db = m.Find(std::string("home/") + kEmbeddedDbName)) {
    const std::string path = backup + "/" + db->path;
    const std::string head = ReadFileHead(path, db::kFbHeaderBytes);
    if (std::string why = db::CheckHeaderPage(head.data(), head.size()); !why.empty()) return db->path + ": " + why;
    // Opened as a copy: opening a database writes to it, and the backup must stay as it is.
    char tmpl[] = "/tmp/tallimo-check-XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    if (dir == nullptr) return std::string("cannot make a folder to open the database in: ") + std::strerror(errno);
    std::string why;
    try {
      TManifestFile copy;
      CopyPlainFile(path, std::string(dir) + "/" + kEmbeddedDbName, copy);
      why = OpenDatabase(std::string(dir) + "/" + kEmbeddedDbName);
    } catch (const std::exception& e) {
      why = e.what();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!why.empty()) return db->path + ": " + why;
  } else if (m.database == "embedded") {
    return std::string("the backup holds no database home/") + kEmbeddedDbName;
  }
  return "";
}

namespace {

// 1. The backup: its manifest checked against its files, its database (when it has one) found
// and its header page sound. False with the message on standard error.
bool ReadBackup(const std::string& backup, TManifest& m, const TManifestFile*& dbEntry) {
  if (std::string why = VerifyBackupFolder(backup, &m); !why.empty()) {
    std::cerr << "tallimo: " << backup << " cannot be restored: " << why << std::endl;
    return false;
  }
  dbEntry = m.Find(std::string("home/") + kEmbeddedDbName);
  if (m.database == "embedded" && dbEntry == nullptr) {
    std::cerr << "tallimo: " << backup << " cannot be restored: it holds no database" << std::endl;
    return false;
  }
  if (dbEntry) {
    const std::string head = ReadFileHead(backup + "/" + dbEntry->path, db::kFbHeaderBytes);
    const std::string why = db::CheckHeaderPage(head.data(), head.size());
    if (!why.empty()) {
      std::cerr << "tallimo: " << backup << " cannot be restored: " << dbEntry->path << ": " << why << std::endl;
      return false;
    }
  }
  return true;
}

// 2. Where the data folder's files go: the folder asked for, else the backup's data folder moved
// with the home when it was inside it, else the backup's data folder itself; made when missing
// (made: it was). "" with the message on standard error when it cannot be made.
std::string DataTarget(const TRestoreRequest& request, const std::string& home, const TManifest& m, bool& made) {
  std::string target;
  if (!request.dataDir.empty()) {
    target = WithSlash(AbsolutePath(request.dataDir));
  } else if (m.dataFolder.rfind(WithSlash(m.home), 0) == 0) {
    target = WithSlash(home) + m.dataFolder.substr(WithSlash(m.home).size());
  } else {
    target = m.dataFolder;
  }
  std::error_code ec;
  made = !fs::exists(target, ec);
  fs::create_directories(target, ec);
  if (!fs::is_directory(target, ec)) {
    std::cerr << "tallimo: cannot make the data folder " << target << std::endl;
    return "";
  }
  return target;
}

// 3. Every file copied next to its place and checked again; the alias file's copy names the data
// folder it goes to; the database's copy opens. Throws what failed.
void StageCopies(std::vector<TPlaced>& files, const TManifest& m, const std::string& dataTarget,
                 const TManifestFile* dbEntry) {
  for (TPlaced& p : files) {
    ::unlink(p.staged.c_str());
    TManifestFile copy;
    CopyPlainFile(p.source, p.staged, copy);
    if (copy.sha256 != p.entry->sha256) throw std::runtime_error(p.staged + " differs from the backup after copying");
    ::chmod(p.staged.c_str(), p.entry->mode);
    if (p.entry->path == std::string("system/") + core::kAliasFileName && dataTarget != WithSlash(m.dataFolder)) {
      core::TIniFile(p.staged).WriteString("Alias", "POSPATH", dataTarget);
    }
  }
  if (dbEntry) {
    const TPlaced& p = *std::find_if(files.begin(), files.end(), [&](const TPlaced& x) { return x.entry == dbEntry; });
    if (std::string why = OpenDatabase(p.staged); !why.empty()) throw std::runtime_error(why);
  }
}

// The tables, memos, indexes and pack journals of the data folder that the backup does not hold.
std::vector<std::string> ExtraTableFiles(const std::string& dataTarget, const TManifest& m) {
  std::vector<std::string> extra;
  std::error_code ec;
  for (fs::directory_iterator it(dataTarget, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string ext = dbf::LowerExtension(name);
    const bool table = ext == ".dbf" || ext == ".dbt" || ext == ".ntx" || ext == ".pck";
    const bool staged = name.rfind(kStagePrefix, 0) == 0;
    if (it->is_regular_file() && table && !staged && !m.Find("data/" + name)) extra.push_back(name);
  }
  return extra;
}

// 4. The files replaced go aside (into `aside`, each listed in `moved`), the copies into place.
// Throws what failed; what it did stays for PutBack.
void SwapIntoPlace(std::vector<TPlaced>& files, const std::vector<std::string>& extra, const std::string& home,
                   const std::string& systemDir, const std::string& dataTarget, const std::string& aside,
                   std::vector<TAside>& moved) {
  auto putAside = [&](const std::string& path, const std::string& part) {
    if (!fs::exists(fs::symlink_status(path))) return;
    const std::string folder = aside + "/" + part;
    fs::create_directories(folder);
    const std::string to = folder + "/" + fs::path(path).filename().string();
    MoveFile(path, to);
    moved.push_back({path, to});
  };
  for (const TPlaced& p : files) {
    putAside(p.dest, p.entry->path.substr(0, p.entry->path.find('/')));
  }
  for (const std::string& name : extra) putAside(dataTarget + name, "data");
  // A difference file of the database replaced belongs to it, not to the restored one.
  putAside(home + "/" + kEmbeddedDbName + ".delta", "home");
  for (TPlaced& p : files) {
    if (::rename(p.staged.c_str(), p.dest.c_str()) != 0)
      throw std::runtime_error("cannot rename " + p.staged + " to " + p.dest + ": " + std::strerror(errno));
    p.placed = true;
  }
  for (const std::string& folder : {home, systemDir, dataTarget}) SyncFolder(folder);
}

// After a failed SwapIntoPlace: what was placed is removed, what was moved goes back.
void PutBack(const std::vector<TPlaced>& files, const std::vector<TAside>& moved) {
  for (const TPlaced& p : files) {
    if (p.placed) ::unlink(p.dest.c_str());
  }
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    try {
      MoveFile(it->to, it->from);
    } catch (const std::exception& back) {
      std::cerr << "tallimo: " << back.what() << std::endl;
    }
  }
}

}  // namespace

int RunRestore(const TRestoreRequest& request) {
  const std::string home = AbsolutePath(request.home);
  const std::string systemDir = request.systemDir.empty() ? home : AbsolutePath(request.systemDir);
  const std::string backup = AbsolutePath(request.backup);
  std::error_code ec;
  fs::create_directories(home, ec);
  THomeLock lock;
  if (!LockHomeForTask(lock, home,
                       "the server of " + home +
                           " is running; stop it first (for the service: sudo systemctl stop tallimo), then "
                           "restore again."))
    return kExitFailure;

  TManifest m;
  const TManifestFile* dbEntry = nullptr;
  if (!ReadBackup(backup, m, dbEntry)) return kExitFailure;
  bool dataMade = false;
  const std::string dataTarget = DataTarget(request, home, m, dataMade);
  if (dataTarget.empty()) return kExitFailure;

  std::vector<TPlaced> files;
  for (const TManifestFile& f : m.files) {
    TPlaced p;
    p.entry = &f;
    p.source = backup + "/" + f.path;
    const size_t slash = f.path.find('/');
    const std::string part = f.path.substr(0, slash), name = f.path.substr(slash + 1);
    const std::string folder = part == "home" ? home + "/" : part == "system" ? systemDir + "/" : dataTarget;
    p.dest = folder + name;
    p.staged = folder + kStagePrefix + name;
    files.push_back(std::move(p));
  }
  const std::string aside = home + "/replaced-" + StampName(std::time(nullptr));
  std::vector<TAside> moved;

  auto removeStaged = [&] {
    for (const TPlaced& p : files) {
      if (!p.placed) ::unlink(p.staged.c_str());
    }
    if (dataMade) ::rmdir(dataTarget.c_str());  // only when still empty
  };
  try {
    StageCopies(files, m, dataTarget, dbEntry);
  } catch (const std::exception& e) {
    removeStaged();
    std::cerr << "tallimo: " << backup << " cannot be restored: " << e.what() << "; nothing was changed" << std::endl;
    return kExitFailure;
  }

  try {
    SwapIntoPlace(files, ExtraTableFiles(dataTarget, m), home, systemDir, dataTarget, aside, moved);
  } catch (const std::exception& e) {
    PutBack(files, moved);
    removeStaged();
    for (const char* part : {"/home", "/system", "/data", ""}) ::rmdir((aside + part).c_str());  // when empty
    std::cerr << "tallimo: the restore of " << backup << " failed: " << e.what()
              << "; the home was put back as it was" << std::endl;
    return kExitFailure;
  }
  for (const TPlaced& p : files) {
    std::string why;
    if (!GiveToOwnerOf(p.dest, fs::path(p.dest).parent_path().string(), why))
      std::cerr << "tallimo: " << why << std::endl;
  }

  std::cout << "Restored " << backup << " (made " << m.created << ") into " << home << "; data folder "
            << dataTarget << std::endl;
  if (!moved.empty()) std::cout << "The files it replaced are in " << aside << std::endl;
  if (m.database != "embedded") {
    const std::string host = m.database.substr(m.database.find(' ') + 1);
    std::cout << "The database is on the Firebird server " << host
              << " and was not replaced. To bring it back, stop the programs that use it, then:\n"
              << "  gbak -rep " << home << "/POS.fbk " << host << ":POS -user SYSDBA -password ..." << std::endl;
  }
  return kExitOk;
}

}  // namespace tallimo::app
