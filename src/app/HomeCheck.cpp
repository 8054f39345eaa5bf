// Making and checking a home; see HomeCheck.h.
#include "app/HomeCheck.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/ExitStatus.h"
#include "app/HomeFiles.h"
#include "core/DataPathFile.h"
#include "core/Settings.h"
#include "db/DemoHome.h"
#include "dbf/FileNames.h"

namespace tallimo::app {

namespace fs = std::filesystem;

namespace {

// These are the settings sections whose Password may be stored protected. InspectHome, InitHome
// and SecureSettingsAtStart all go through them in this order.
const char* const kPasswordSections[] = {"Firebird", "MsSql"};

// symlink_status makes a dangling symbolic link count as present. An error reading the path counts
// as absent.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A path that is not a folder, or whose check fails, is not an empty folder.
bool IsEmptyFolder(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec) && fs::is_empty(path, ec);
}

// Only the folder's direct entries are looked at, and the first table file ends the search. A
// folder that cannot be opened, or an error while listing it, stops the loop and gives false.
bool HoldsTables(const std::string& folder) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (dbf::LowerExtension(it->path().filename().string()) == dbf::kTableExtension) return true;
  }
  return false;
}

// The value is protected when it begins with core::kProtectedMarker. A section without a Password
// reads as "".
bool IsProtected(const core::TSettings& s, const char* section) {
  const std::string v = s.ReadString(section, "Password", "");
  return v.compare(0, std::strlen(core::kProtectedMarker), core::kProtectedMarker) == 0;
}

// InspectHome for a task of the command line: false, with the reason on standard error, when the
// home cannot be read.
bool InspectForTask(const std::string& home, const std::string& systemDir, THomeInspection& h) {
  // Reading the settings or the alias file may throw. The exception is turned into a message and
  // false, so a task ends with kExitFailure instead of an unhandled exception.
  try {
    h = InspectHome(home, systemDir);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "tallimo: cannot read the home " << home << ": " << e.what() << std::endl;
    return false;
  }
}

// Each missing item goes on its own line. The third remedy names --force-new-database, which
// InitHome requires before it touches a lost home.
std::string LostMessage(const std::string& home, const THomeInspection& h) {
  std::string text = "tallimo: the home " + home + " was made before, but it has lost:\n";
  for (const std::string& m : h.missing) text += "  - " + m + "\n";
  text += "It is not made again, so that the shop's accounts and tables are not replaced by empty ones.\n"
          "  - If a disk is not mounted or the files were moved, put them back.\n"
          "  - To bring back a backup: tallimo --home " + home + " --restore BACKUPDIR\n"
          "  - To make what is missing again, empty: tallimo --home " + home + " --init-home --force-new-database";
  return text;
}

// Gives what --init-home made to the owner of the home folder (run as root).
bool GiveHomeToOwner(const std::string& home, const std::string& systemDir) {
  std::vector<std::string> made = {home + "/" + kSettingsFileName, home + "/" + kKeyFileName,
                                   home + "/" + kEmbeddedDbName, systemDir + "/" + core::kAliasFileName};
  const std::string data = home + "/" + kDefaultDataName;
  std::error_code ec;
  if (fs::is_directory(data, ec)) {
    made.push_back(data);
    for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec))
      made.push_back(it->path().string());
  }
  bool ok = true;
  for (const std::string& path : made) {
    if (!Exists(path)) continue;
    std::string why;
    if (!GiveToOwnerOf(path, home, why)) {
      std::cerr << "tallimo: " << why << std::endl;
      ok = false;
    }
  }
  return ok;
}

}  // namespace

THomeInspection InspectHome(const std::string& home, const std::string& systemDir) {
  THomeInspection h;
  std::error_code ec;
  // A home folder that is missing or empty stays kNew with nothing listed as missing.
  if (!fs::exists(home, ec) || IsEmptyFolder(home)) return h;
  const std::string settingsFile = home + "/" + kSettingsFileName;
  const std::string keyFile = home + "/" + kKeyFileName;
  const std::string dbFile = home + "/" + kEmbeddedDbName;
  const std::string aliasFile = systemDir + "/" + core::kAliasFileName;
  const std::string ownData = home + "/" + kDefaultDataName;
  // Without a settings file, the home is lost only if any other piece of a made home exists. For
  // example, a folder that holds only the key file gives kLost with the settings file missing. A
  // folder of unrelated files stays kNew.
  if (!Exists(settingsFile)) {
    if (Exists(dbFile) || Exists(keyFile) || fs::is_directory(ownData, ec)) {
      h.kind = THomeInspection::TKind::kLost;
      h.missing.push_back("the settings file " + settingsFile);
    }
    return h;
  }
  // A settings file with no key file, alias file, database or data folder beside it still counts
  // as a new home.
  if (!Exists(keyFile) && !Exists(aliasFile) && !Exists(dbFile) && !fs::is_directory(ownData, ec))
    return h;  // settings written by hand before the home was made

  core::TSettings s(home);
  const core::TConnectionFields fields = s.ReadConnection(0);
  // The embedded database file is required only when provider 0 is chosen and the host is empty or
  // "embedded". Any other host makes the database a server's concern.
  h.embedded = s.Provider() == 0 && (fields.host.empty() || fields.host == "embedded");
  if (h.embedded && !Exists(dbFile)) h.missing.push_back("the database " + dbFile);
  if (!Exists(aliasFile)) {
    h.missing.push_back("the alias file " + aliasFile + ", which names the data folder");
  } else {
    const std::string data = core::ReadAliasFolder(systemDir);
    // The paths are compared as absolute paths. An alias file that names no folder also counts as
    // in the home, so --force-new-database may make the folder there.
    h.dataFolderInHome = data.empty() || AbsolutePath(data) == AbsolutePath(ownData);
    // Only the first failing condition is recorded: no folder named, then folder absent, then
    // folder without tables.
    if (data.empty())
      h.missing.push_back("the data folder (the alias file " + aliasFile + " names none)");
    else if (!fs::is_directory(data, ec))
      h.missing.push_back("the data folder " + data);
    else if (!HoldsTables(data))
      h.missing.push_back("the tables of the data folder " + data + " (it holds none)");
  }
  // A plain password, or a protected one that can still be read, is skipped. The break stops at
  // the first unreadable section, so at most one key-file entry is listed even when both sections
  // are unreadable.
  for (const char* section : kPasswordSections) {
    if (!IsProtected(s, section) || !s.PasswordUnreadable(section, "Password")) continue;
    h.keyLost = true;
    h.missing.push_back(Exists(keyFile) ? "the key file that opens the password of [" + std::string(section) +
                                               "] in " + settingsFile + " (" + keyFile + " was replaced)"
                                         : "the key file " + keyFile + ", which opens the password of [" +
                                               std::string(section) + "] in " + settingsFile);
    break;
  }
  // Every check above adds to missing, so an empty list means a ready home.
  h.kind = h.missing.empty() ? THomeInspection::TKind::kReady : THomeInspection::TKind::kLost;
  return h;
}

int InitHome(const std::string& homeIn, const std::string& systemDirIn, bool force) {
  const std::string home = AbsolutePath(homeIn);
  // Without a system folder, the alias file is looked for in the home itself.
  const std::string systemDir = systemDirIn.empty() ? home : AbsolutePath(systemDirIn);
  THomeInspection h;
  if (!InspectForTask(home, systemDir, h)) return kExitFailure;
  // A ready home is left untouched and the call succeeds, so --init-home can be run again without
  // harm.
  if (h.kind == THomeInspection::TKind::kReady) {
    std::cout << "Home ready in " << home << std::endl;
    return kExitOk;
  }
  // A lost home needs force. Even with force, it is refused when its data folder lies outside the
  // home, or when an unreadable password belongs to a non-embedded engine, whose server needs the
  // real password.
  if (h.kind == THomeInspection::TKind::kLost && !force) {
    std::cerr << LostMessage(home, h) << std::endl;
    return kExitFailure;
  }
  if (h.kind == THomeInspection::TKind::kLost) {
    if (!h.dataFolderInHome) {
      std::cerr << "tallimo: the data folder named by " << systemDir << "/" << core::kAliasFileName
                << " is outside the home and is not made here; mount it or correct the alias file" << std::endl;
      return kExitFailure;
    }
    if (h.keyLost && !h.embedded) {
      std::cerr << "tallimo: the password in " << home << "/" << kSettingsFileName
                << " cannot be read without its key file; write it again as plain text (Password=...) and run "
                   "--init-home again"
                << std::endl;
      return kExitFailure;
    }
  }
  std::error_code ec;
  fs::create_directories(home, ec);
  THomeLock lock;
  // The lock lives until InitHome returns, so no server of this home starts while its files are
  // made.
  if (!LockHomeForTask(lock, home, "the server of " + home + " is running; the home is not changed")) return kExitFailure;
  try {
    if (h.kind == THomeInspection::TKind::kLost) {
      if (h.keyLost) {  // the embedded engine does not ask for the password: the default will do
        core::TSettings s(home);
        for (const char* section : kPasswordSections) {
          // Only sections whose protected password cannot be read are rewritten. Firebird gets the
          // default password and MsSql an empty one.
          if (IsProtected(s, section) && s.PasswordUnreadable(section, "Password"))
            s.WritePassword(section, "Password", std::strcmp(section, "Firebird") == 0 ? s.DefaultFirebirdPassword() : "");
        }
      }
      // A data folder of the home that is gone or empty is made again with its alias file.
      const std::string alias = systemDir + "/" + core::kAliasFileName;
      const std::string data = core::ReadAliasFolder(systemDir);
      // The alias file is removed when it names nothing, a folder that is gone, or one with no
      // tables. An alias naming a folder that holds tables is kept with its data.
      if (Exists(alias) && (data.empty() || !fs::is_directory(data, ec) || !HoldsTables(data))) fs::remove(alias);
    }
    // The alias file of a new home belongs in the system folder the program reads it from; a
    // home that has one of its own (an older layout) keeps it and its data folder as they are.
    const bool hadAlias = Exists(home + "/" + core::kAliasFileName);
    db::InitEmptyHome(home, hadAlias ? home : systemDir);
  } catch (const std::exception& e) {
    std::cerr << "tallimo: cannot prepare the home " << home << ": " << e.what() << std::endl;
    return kExitFailure;
  }
  // The home has been made by this point, but a failed hand-over still gives kExitFailure, so the
  // operator sees that some files belong to root.
  if (!GiveHomeToOwner(home, systemDir)) {
    std::cerr << "tallimo: the files made in " << home << " could not all be given to the owner of the home"
              << std::endl;
    return kExitFailure;
  }
  std::cout << "Home ready in " << home << std::endl;
  return kExitOk;
}

// CheckHome only reads the home. It never makes or changes anything, whatever it finds.
int CheckHome(const std::string& homeIn, const std::string& systemDirIn) {
  const std::string home = AbsolutePath(homeIn);
  const std::string systemDir = systemDirIn.empty() ? home : AbsolutePath(systemDirIn);
  THomeInspection h;
  if (!InspectForTask(home, systemDir, h)) return kExitFailure;
  switch (h.kind) {
    case THomeInspection::TKind::kReady:
      std::cout << "Home ready in " << home << std::endl;
      return kExitOk;
    case THomeInspection::TKind::kLost:
      std::cerr << LostMessage(home, h) << std::endl;
      return kExitFailure;
    // A new home is a failure for --check-home too, so a service whose home disappeared ends
    // failed instead of starting with an empty shop.
    case THomeInspection::TKind::kNew:
      break;
  }
  std::cerr << "tallimo: the home " << home << " holds no shop (it is missing or empty: no settings, database\n"
            << "or data folder). It is not made here, so that a home that was moved or a disk that is not\n"
            << "mounted is never replaced by an empty shop.\n"
            << "  - If the home was moved or its disk is not mounted, put it back.\n"
            << "  - To bring back a backup: tallimo --home " << home << " --restore BACKUPDIR\n"
            << "  - To make a new, empty home: tallimo --home " << home << " --init-home" << std::endl;
  return kExitFailure;
}

std::string SecureSettingsAtStart(core::TSettings& settings) {
  std::string note;
  bool plain = false;
  for (const char* section : kPasswordSections) {
    // A section without a Password key is skipped entirely. An unreadable protected password only
    // adds a note and is left as it is.
    if (!settings.Ini().ValueExists(section, "Password")) continue;
    if (!IsProtected(settings, section)) {
      plain = true;
    } else if (settings.PasswordUnreadable(section, "Password")) {
      const std::string key = settings.KeyFilePath();
      note += std::string(note.empty() ? "" : " ") + "The password of [" + section + "] in " + settings.Path() +
              " cannot be read: " +
              (Exists(key) ? "the key file " + key + " does not open it (the key file was replaced)"
                           : "the key file " + key + " is missing") +
              ". Restore the key file from a backup, or write the password again as plain text (Password=...); "
              "it is stored protected at the next start.";
    }
  }
  // One Save covers every plain password found. A failure to save is added to the note rather than
  // thrown, so start-up goes on.
  if (plain) {
    try {
      settings.Save();
    } catch (const std::exception& e) {
      note += std::string(note.empty() ? "" : " ") + "The plain password in " + settings.Path() +
              " could not be stored protected: " + e.what();
    }
  }
  return note;
}

}  // namespace tallimo::app
