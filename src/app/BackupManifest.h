// The manifest of a backup folder: what the backup holds, with each file's size, mode and SHA-256
// checksum, and a checksum of the manifest itself on its last line. It is the last file written
// before the folder takes its final name, so a folder whose manifest checks out is complete.
//
//   Tallimo backup 1
//   Created 2026-12-16 02:30:05
//   Version 14.08.01 0070
//   Home /var/lib/tallimo
//   SystemDir /var/lib/tallimo
//   DataFolder /var/lib/tallimo/data/
//   Database embedded                      ("embedded": home/POS.fdb; "server HOST": home/POS.fbk)
//   File 0600 1605632 <sha256 hex> home/POS.fdb
//   ...                                     (mode in octal, size in bytes, path in the folder)
//   End <sha256 hex of every byte before this line>
//
// Paths in the folder start with "home/" (files of the home), "system/" (the alias file) or
// "data/" (the data folder's files); the path is the rest of its line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallimo::app {

inline constexpr const char* kManifestName = "MANIFEST";
inline constexpr const char* kManifestTitle = "Tallimo backup 1";

// SHA-256 over bytes given piece by piece.
class TSha256 {
 public:
  TSha256();
  void Update(const void* data, size_t n);
  std::string HexDigest();  // ends the sum

 private:
  alignas(64) unsigned char state_[128];
};

struct TManifestFile {
  std::string path;  // in the backup folder, e.g. "data/CLUB.DBF"
  unsigned mode = 0600;
  uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex digits
};

struct TManifest {
  std::string created;
  std::string version;
  std::string home;
  std::string systemDir;
  std::string dataFolder;  // ends with "/"
  std::string database;    // "embedded" or "server " + host
  std::vector<TManifestFile> files;

  std::string Encode() const;
  // False with the reason in why for a text that is not a whole, unchanged manifest, or that
  // names a path outside the folder's three parts.
  static bool Parse(const std::string& text, TManifest& out, std::string& why);
  const TManifestFile* Find(const std::string& path) const;
};

// A path that may stand in a manifest: relative, starting with "home/", "system/" or "data/",
// one more part that is a plain name (no "/", not "." or "..", no control character).
bool IsBackupPath(const std::string& path);

// A finished backup is the folder kBackupPrefix + its time; it is written under the name
// "." + kBackupPrefix + ... + ".partial" and renamed when whole.
inline constexpr const char* kBackupPrefix = "tallimo-";
bool IsUnfinishedBackupName(const std::string& name);

// Checks a backup folder: it is not an unfinished one left by a stopped backup (even when its
// manifest was already written), its manifest is there and whole, and every file it lists has its size
// and checksum. Returns "" and fills out (when given), or what is wrong.
std::string VerifyBackupFolder(const std::string& folder, TManifest* out = nullptr);

// The size and checksum of a file. False (with why) when it cannot be read.
bool HashFile(const std::string& path, uint64_t& size, std::string& sha256, std::string& why);

}  // namespace tallimo::app
