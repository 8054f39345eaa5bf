/*
 * Keeps the program settings in a TIniFile and guards the "Password" keys. A protected value is
 * kProtectedMarker followed by base64 of nonce, MAC and ciphertext, sealed with a key from the key
 * file. Protect creates that file on first use through LoadKey(true), while Unprotect only reads
 * it, so reading settings never makes a key. Every write goes through Save, which seals any plain
 * password of the two password sections before TIniFile::Save writes the file.
 */
#include "core/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tallimo::core {

namespace {

// These are the sections whose "Password" key Save seals.
const char* const kPasswordSections[] = {"Firebird", "MsSql"};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

// sodium_init returns 1 when it has already run, so calling it before each use is harmless; only a
// negative result is a failure.
void EnsureSodium() {
  if (sodium_init() < 0) throw ESettingsError("The password protection library cannot start");
}

}  // namespace

// An empty home means the current folder: home "/srv/t" gives "/srv/t/tallimo.ini" and
// "/srv/t/tallimo.key".
TSettings::TSettings(const std::string& home, const std::string& programName)
    : ini_((home.empty() ? std::string(".") : home) + "/" + programName + ".ini"),
      keyPath_((home.empty() ? std::string(".") : home) + "/" + programName + ".key"),
      defaultFbPassword_(kInitialFirebirdPassword) {
  // The variable only changes the value used when the Firebird password key is absent.
  if (const char* env = std::getenv("TALLIMO_FB_DEFAULT_PASSWORD")) defaultFbPassword_ = env;
}

// Clamped: 5 reads as 1 and -3 as -1; a non-numeric value falls back to 0 through ReadInteger.
int TSettings::Provider() const {
  int p = ini_.ReadInteger("Sql", "Provider", 0);
  if (p < -1) return -1;
  if (p > 1) return 1;
  return p;
}

void TSettings::SetProvider(int provider) {
  ini_.SetString("Sql", "Provider", std::to_string(provider));
  Save();
}

TConnectionFields TSettings::ReadConnection(int provider) const {
  TConnectionFields f;
  if (provider == 0) {
    f.host = ini_.ReadString("Firebird", "Host", "localhost");
    f.user = ini_.ReadString("Firebird", "User", "sysdba");
    f.password = ReadPassword("Firebird", "Password", defaultFbPassword_);
  } else if (provider == 1) {
    f.host = ini_.ReadString("MsSql", "Host", "localhost");
    f.user = ini_.ReadString("MsSql", "User", "administrator");
    f.password = ReadPassword("MsSql", "Password", "");
  }
  return f;
}

void TSettings::WriteConnection(int provider, const TConnectionFields& fields) {
  // For any other provider nothing is set and the file is not saved.
  const char* section = provider == 0 ? "Firebird" : provider == 1 ? "MsSql" : nullptr;
  if (!section) return;
  ini_.SetString(section, "Host", fields.host);
  ini_.SetString(section, "User", fields.user);
  // Each call seals with a fresh nonce, so the stored text changes even when the password does
  // not.
  ini_.SetString(section, "Password", Protect(fields.password));
  Save();
}

std::string TSettings::ReadPassword(const std::string& section, const std::string& key,
                                    const std::string& def) const {
  // An absent key gives def, but a key that is present and empty gives "".
  if (!ini_.ValueExists(section, key)) return def;
  std::string stored = ini_.ReadString(section, key, "");
  if (!StartsWith(stored, kProtectedMarker)) return stored;
  std::string plain;
  // An unreadable sealed value gives "", not def, so the caller can tell it apart by asking
  // PasswordUnreadable.
  if (!Unprotect(stored, &plain)) return "";
  return plain;
}

bool TSettings::PasswordUnreadable(const std::string& section, const std::string& key) const {
  std::string stored = ini_.ReadString(section, key, "");
  std::string plain;
  // Plain or absent values count as readable.
  return StartsWith(stored, kProtectedMarker) && !Unprotect(stored, &plain);
}

void TSettings::WritePassword(const std::string& section, const std::string& key,
                              const std::string& password) {
  ini_.SetString(section, key, Protect(password));
  Save();
}

void TSettings::WriteString(const std::string& section, const std::string& key,
                            const std::string& value) {
  ini_.SetString(section, key, value);
  Save();
}

void TSettings::Save() {
  for (const char* section : kPasswordSections) {
    if (!ini_.ValueExists(section, "Password")) continue;
    std::string stored = ini_.ReadString(section, "Password", "");
    // Even an empty plain password is sealed, and the key file is created here when it is missing.
    if (!StartsWith(stored, kProtectedMarker)) ini_.SetString(section, "Password", Protect(stored));
  }
  ini_.Save();
}

// With create set, a missing key file is made and every failure throws; without it, every failure
// returns false and no file is created.
bool TSettings::LoadKey(bool create, unsigned char* key) const {
  int fd = ::open(keyPath_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    EnsureSodium();
    // O_EXCL makes sure that, of two creators at once, only one writes a key, so neither one
    // overwrites the other's key.
    fd = ::open(keyPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      randombytes_buf(key, crypto_secretbox_KEYBYTES);
      ::fchmod(fd, 0600);
      bool ok = ::write(fd, key, crypto_secretbox_KEYBYTES) == crypto_secretbox_KEYBYTES;
      ok = ::fsync(fd) == 0 && ok;
      ::close(fd);
      // A short write or a failed fsync removes the file, so a partial key is never kept.
      if (!ok) {
        ::unlink(keyPath_.c_str());
        throw ESettingsError("Cannot write the key file " + keyPath_);
      }
      return true;
    }
    // Lost a race with another writer: read what it wrote.
    fd = ::open(keyPath_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    if (create) throw ESettingsError("Cannot read the key file " + keyPath_ + ": " + std::strerror(errno));
    return false;
  }
  // One byte more than a key, so that an oversized file reads one extra byte and is rejected as
  // damaged along with a short one.
  unsigned char buf[crypto_secretbox_KEYBYTES + 1];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n != crypto_secretbox_KEYBYTES) {
    if (create) throw ESettingsError("The key file " + keyPath_ + " is damaged");
    return false;
  }
  std::memcpy(key, buf, crypto_secretbox_KEYBYTES);
  // Only the local copy is wiped; the caller wipes key.
  sodium_memzero(buf, sizeof buf);
  return true;
}

std::string TSettings::Protect(const std::string& plain) {
  EnsureSodium();
  unsigned char key[crypto_secretbox_KEYBYTES];
  LoadKey(true, key);
  // Layout: nonce, then MAC, then ciphertext as long as plain; a 9-byte password gives 24 + 16 + 9
  // = 49 bytes, which is 68 base64 characters.
  std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  unsigned char* nonce = box.data();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce, key);
  sodium_memzero(key, sizeof key);
  std::string b64(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the terminating zero, which is trimmed here.
  b64.resize(std::strlen(b64.c_str()));
  return kProtectedMarker + b64;
}

bool TSettings::Unprotect(const std::string& stored, std::string* plain) const {
  if (sodium_init() < 0) return false;
  // The callers pass this function only values that start with the marker.
  std::string b64 = stored.substr(std::strlen(kProtectedMarker));
  // Decoded data is never longer than its base64 text, so this buffer is large enough.
  std::vector<unsigned char> box(b64.size());
  size_t len = 0;
  if (sodium_base642bin(box.data(), box.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return false;
  // Anything shorter than nonce plus MAC cannot be a sealed box.
  if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return false;
  unsigned char key[crypto_secretbox_KEYBYTES];
  if (!LoadKey(false, key)) return false;
  std::string out(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()),
                                      box.data() + crypto_secretbox_NONCEBYTES,
                                      len - crypto_secretbox_NONCEBYTES, box.data(), key);
  sodium_memzero(key, sizeof key);
  if (rc != 0) return false;
  *plain = std::move(out);
  return true;
}

}  // namespace tallimo::core
