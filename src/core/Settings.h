// The program's settings file "<program name>.ini" in the home folder, with the connection
// settings of sections "Sql", "Firebird", "MsSql" and the schema version of "DB".
//
// Password keys are kept protected at rest: libsodium secret-box with a machine key file
// "<program name>.key" (mode 0600, created on first use) beside the settings file; a stored
// protected value starts with kProtectedMarker. A plain value is still read, and every save
// made through this class replaces it by its protected form. Passwords are never put into
// error messages.
#pragma once

#include <string>

#include "core/IniFile.h"

namespace tallimo::core {

// The installation's default Firebird password: the initial value of a setting that the
// environment variable TALLIMO_FB_DEFAULT_PASSWORD replaces.
inline constexpr const char* kInitialFirebirdPassword = "Tq4nWb8Ze";
inline constexpr const char* kProtectedMarker = "protected:";

struct TConnectionFields {
  std::string host;
  std::string user;
  std::string password;
};

class TSettings {
 public:
  // Opens "<home>/<programName>.ini" (missing reads as empty). Throws ESettingsError when
  // an existing file cannot be read.
  explicit TSettings(const std::string& home, const std::string& programName = "tallimo");

  TIniFile& Ini() { return ini_; }
  const std::string& Path() const { return ini_.Path(); }
  const std::string& KeyFilePath() const { return keyPath_; }

  // "Sql"/"Provider", default 0, clamped to -1..1.
  int Provider() const;
  void SetProvider(int provider);

  // The three fields of provider 0 ("Firebird") or 1 ("MsSql") with their defaults; all
  // empty for any other provider.
  TConnectionFields ReadConnection(int provider) const;
  // Writes the three fields to the provider's section (nothing for another provider).
  void WriteConnection(int provider, const TConnectionFields& fields);

  // A password key: a protected value is opened, a plain one returned as it is; `def` when
  // absent. A protected value that cannot be opened (key file missing or changed, value
  // damaged) reads as empty and PasswordUnreadable() tells so.
  std::string ReadPassword(const std::string& section, const std::string& key,
                           const std::string& def) const;
  void WritePassword(const std::string& section, const std::string& key, const std::string& password);
  bool PasswordUnreadable(const std::string& section, const std::string& key) const;

  // Plain text keys, saved at once (plain password values are protected on the same save).
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const {
    return ini_.ReadString(section, key, def);
  }
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

  // "DB"/"db_version", default empty.
  std::string DbVersion() const { return ini_.ReadString("DB", "db_version", ""); }
  void SetDbVersion(const std::string& version) { WriteString("DB", "db_version", version); }

  const std::string& DefaultFirebirdPassword() const { return defaultFbPassword_; }

  // Protects the plain password values of "Firebird" and "MsSql" and saves the file.
  void Save();

 private:
  std::string Protect(const std::string& plain);
  bool Unprotect(const std::string& stored, std::string* plain) const;
  bool LoadKey(bool create, unsigned char* key) const;

  TIniFile ini_;
  std::string keyPath_;
  std::string defaultFbPassword_;
};

}  // namespace tallimo::core
