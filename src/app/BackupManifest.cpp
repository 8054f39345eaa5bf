// The manifest of a backup folder; see BackupManifest.h.
#include "app/BackupManifest.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace tallimo::app {

namespace {

// Writes, reads and checks the manifest of a backup folder. Encode prints the header lines and one
// File line per entry, then an End line holding the SHA-256 of all the text before it. Parse
// checks that end line first and reads the fields only after it, refusing unknown keys, repeated
// paths and paths outside home/, system/ or data/. VerifyBackupFolder joins them: it rejects a
// folder still named as partial, parses its manifest and rehashes every listed file with HashFile
// to compare size and checksum. TSha256 keeps libsodium's state inside its own byte array.
crypto_hash_sha256_state* State(unsigned char* bytes) {
  return reinterpret_cast<crypto_hash_sha256_state*>(bytes);
}

// True only for exactly 64 lower-case hex digits, the form HexDigest produces; upper-case digits
// are refused.
bool IsHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The checksum of a whole string in one pass, used for the manifest body.
std::string ShaOf(const std::string& text) {
  TSha256 sum;
  sum.Update(text.data(), text.size());
  return sum.HexDigest();
}

}  // namespace

TSha256::TSha256() {
  // The libsodium state lives in the class's own 128-byte array, so it must fit there.
  static_assert(sizeof(crypto_hash_sha256_state) <= sizeof state_);
  // A static local, so sodium_init runs once per process, on the first TSha256 made; its result is
  // not checked.
  static const int ready = sodium_init();  // picks the fastest implementation once
  (void)ready;
  crypto_hash_sha256_init(State(state_));
}

void TSha256::Update(const void* data, size_t n) {
  crypto_hash_sha256_update(State(state_), static_cast<const unsigned char*>(data), n);
}

std::string TSha256::HexDigest() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(State(state_), digest);
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  // 32 digest bytes give 64 hex digits plus the terminating zero.
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool IsBackupPath(const std::string& path) {
  std::string rest;
  // At most one prefix can match. "data/CLUB.DBF" leaves "CLUB.DBF" and passes; "data/sub/x" fails
  // on its '/'; "etc/x" matches none, leaves rest empty and fails.
  for (const char* part : {"home/", "system/", "data/"}) {
    if (StartsWith(path, part)) rest = path.substr(std::strlen(part));
  }
  if (rest.empty() || rest == "." || rest == "..") return false;
  for (unsigned char c : rest) {
    // Bytes from 0x80 up are allowed, so names in other encodings pass.
    if (c < 0x20 || c == 0x7F || c == '/') return false;
  }
  return true;
}

std::string TManifest::Encode() const {
  std::ostringstream out;
  out << kManifestTitle << "\n"
      << "Created " << created << "\n"
      << "Version " << version << "\n"
      << "Home " << home << "\n"
      << "SystemDir " << systemDir << "\n"
      << "DataFolder " << dataFolder << "\n"
      << "Database " << database << "\n";
  for (const TManifestFile& f : files) {
    char mode[8];
    // Only the permission bits, as four octal digits: a mode of 0100600 prints as 0600.
    std::snprintf(mode, sizeof mode, "%04o", f.mode & 07777);
    out << "File " << mode << " " << f.size << " " << f.sha256 << " " << f.path << "\n";
  }
  const std::string body = out.str();
  // The checksum covers every byte before "End ", including the newline ending the last File line.
  return body + "End " + ShaOf(body) + "\n";
}

bool TManifest::Parse(const std::string& text, TManifest& out, std::string& why) {
  out = TManifest();
  // The end line must start a line; a text cut off before it has no "End " at a line start and
  // fails here.
  const size_t end = text.rfind("End ");
  if (end == std::string::npos || (end > 0 && text[end - 1] != '\n')) {
    why = "the manifest has no end line (the backup was not finished)";
    return false;
  }
  const std::string body = text.substr(0, end);
  const std::string endLine = text.substr(end);
  // The end line must be exactly the body's checksum and one newline, so any text after it also
  // fails.
  if (endLine != "End " + ShaOf(body) + "\n") {
    why = "the manifest's checksum does not match its contents";
    return false;
  }
  std::istringstream in(body);
  std::string line;
  if (!std::getline(in, line) || line != kManifestTitle) {
    why = "the manifest is not that of a backup of this program";
    return false;
  }
  while (std::getline(in, line)) {
    // A line with no blank gets an empty value: a bare "Home" leaves home empty and fails the
    // check below.
    const size_t sp = line.find(' ');
    const std::string key = line.substr(0, sp);
    const std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (key == "Created") out.created = value;
    else if (key == "Version") out.version = value;
    else if (key == "Home") out.home = value;
    else if (key == "SystemDir") out.systemDir = value;
    else if (key == "DataFolder") out.dataFolder = value;
    else if (key == "Database") out.database = value;
    else if (key == "File") {
      TManifestFile f;
      std::istringstream fields(value);
      std::string mode, size;
      fields >> mode >> size >> f.sha256;
      // Paths may hold blanks, so the path is the whole rest of the line, not one more field.
      fields.get();  // the one blank before the path
      std::getline(fields, f.path);
      char* stop = nullptr;
      // Read in base 8: "0600" gives 384; stop must reach the end, so "06x0" is refused.
      f.mode = static_cast<unsigned>(std::strtoul(mode.c_str(), &stop, 8));
      const bool modeOk = !mode.empty() && *stop == '\0';
      f.size = std::strtoull(size.c_str(), &stop, 10);
      const bool sizeOk = !size.empty() && *stop == '\0';
      if (!modeOk || !sizeOk || !IsHex64(f.sha256) || !IsBackupPath(f.path)) {
        why = "the manifest has a bad file line: " + line;
        return false;
      }
      // A linear search per line, so parsing n file lines costs n squared comparisons.
      if (out.Find(f.path) != nullptr) {
        why = "the manifest names " + f.path + " twice";
        return false;
      }
      out.files.push_back(std::move(f));
    } else {
      why = "the manifest has an unknown line: " + line;
      return false;
    }
  }
  // Created, Version and SystemDir may be missing without failing.
  if (out.home.empty() || out.dataFolder.empty() || out.database.empty()) {
    why = "the manifest lacks its home, data folder or database line";
    return false;
  }
  return true;
}

const TManifestFile* TManifest::Find(const std::string& path) const {
  for (const TManifestFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

bool HashFile(const std::string& path, uint64_t& size, std::string& sha256, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  TSha256 sum;
  size = 0;
  // Read in 1 MiB pieces, so large database files are never held whole in memory.
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    sum.Update(buffer.data(), static_cast<size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  ::close(fd);
  sha256 = sum.HexDigest();
  return true;
}

bool IsUnfinishedBackupName(const std::string& name) {
  // With kBackupPrefix "tallimo-" the head is ".tallimo-"; the name must be longer than head and
  // tail together, so ".tallimo-.partial" itself is not taken.
  const std::string head = std::string(".") + kBackupPrefix;
  static constexpr std::string_view kTail = ".partial";
  return name.size() > head.size() + kTail.size() && name.compare(0, head.size(), head) == 0 &&
         name.compare(name.size() - kTail.size(), kTail.size(), kTail) == 0;
}

std::string VerifyBackupFolder(const std::string& folder, TManifest* out) {
  std::string last = folder;
  while (last.size() > 1 && last.back() == '/') last.pop_back();
  if (IsUnfinishedBackupName(last.substr(last.rfind('/') + 1)))
    return folder + " is a backup that never finished (it was stopped before its folder got its final name)";
  std::ifstream in(folder + "/" + kManifestName, std::ios::binary);
  if (!in) return "there is no manifest " + folder + "/" + kManifestName + " (not a backup, or not finished)";
  std::stringstream text;
  text << in.rdbuf();
  TManifest m;
  std::string why;
  if (!TManifest::Parse(text.str(), m, why)) return why;
  // Only listed files are checked; extra files in the folder do not make it fail.
  for (const TManifestFile& f : m.files) {
    uint64_t size = 0;
    std::string sha;
    if (!HashFile(folder + "/" + f.path, size, sha, why)) return why;
    if (size != f.size) return f.path + " has " + std::to_string(size) + " bytes, not " + std::to_string(f.size);
    if (sha != f.sha256) return f.path + " does not match its checksum";
  }
  // out is filled only when every file has matched.
  if (out) *out = std::move(m);
  return "";
}

}  // namespace tallimo::app
