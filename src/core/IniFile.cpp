/*
 * Holds an INI file as a vector of lines without their line ends, so every line that is not
 * changed is written back byte for byte. The constructor reads and splits the file once.
 * FindSection and FindKey scan those lines on every call, with SectionOf and KeyOf deciding what
 * each line is, and the readers and SetString are built on them. SetString changes memory only.
 * Save joins all lines with the remembered line end and writes them through a temporary file, and
 * WriteString does both steps in that order.
 */
#include "core/IniFile.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/TextHelpers.h"

namespace tallimo::core {

namespace {

// "[Name]" -> Name; false for other lines.
bool SectionOf(const std::string& line, std::string* name) {
  std::string t = Trim(line);
  // Text after the first ']' is ignored, so "[Sql] ; note" names Sql; a line without ']' is no
  // section.
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string::npos) return false;
  *name = Trim(t.substr(1, close - 1));
  return true;
}

// "key=value" -> key, value; false for comments and other lines.
bool KeyOf(const std::string& line, std::string* key, std::string* value) {
  std::string t = Trim(line);
  // A line starting with '[' is never a key, even when it lacks ']' and so is no section either;
  // such a line is kept but no lookup sees it.
  if (t.empty() || t[0] == ';' || t[0] == '#' || t[0] == '[') return false;
  size_t eq = t.find('=');
  if (eq == std::string::npos) return false;
  *key = Trim(t.substr(0, eq));
  if (value) *value = Trim(t.substr(eq + 1));
  // A line such as "=x" has an empty key and counts as no key at all.
  return !key->empty();
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  FILE* f = std::fopen(path_.c_str(), "rb");
  if (!f) {
    // Only a missing file is tolerated: lines_ stays empty and the first Save creates the file.
    if (errno == ENOENT) return;
    throw ESettingsError("Cannot read the settings file " + path_ + ": " + std::strerror(errno));
  }
  std::string data;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, n);
  std::fclose(f);
  // A single CR LF anywhere makes the whole file save with CR LF.
  if (data.find("\r\n") != std::string::npos) eol_ = "\r\n";
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    // A last line without a newline still becomes a line, and a final newline adds no empty line
    // because the loop stops at the end of the data: "a\r\nb\r\n" gives lines "a" and "b" and
    // saves back as the same bytes.
    if (nl == std::string::npos) nl = data.size();
    std::string line = data.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines_.push_back(std::move(line));
    start = nl + 1;
  }
}

int TIniFile::FindSection(const std::string& section) const {
  std::string name;
  for (size_t i = 0; i < lines_.size(); ++i)
    if (SectionOf(lines_[i], &name) && SameText(name, section)) return static_cast<int>(i);
  return -1;
}

int TIniFile::FindKey(const std::string& section, const std::string& key) const {
  std::string name, k;
  bool inSection = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (SectionOf(lines_[i], &name)) {
      // Every header resets the flag, so keys under a repeated section of the same name are found
      // too; the first match in file order wins.
      inSection = SameText(name, section);
      continue;
    }
    if (inSection && KeyOf(lines_[i], &k, nullptr) && SameText(k, key)) return static_cast<int>(i);
  }
  return -1;
}

bool TIniFile::ValueExists(const std::string& section, const std::string& key) const {
  return FindKey(section, key) >= 0;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  int i = FindKey(section, key);
  if (i < 0) return def;
  std::string k, v;
  // KeyOf drops the blanks around the value, so "Host = db1 " reads as "db1".
  KeyOf(lines_[i], &k, &v);
  return v;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int def) const {
  std::string v = ReadString(section, key, "");
  if (v.empty()) return def;
  int out = 0;
  const char* b = v.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, v.data() + v.size(), out);
  // The whole value must be a number: "12abc", "1.5" and values beyond the int range give def; one
  // leading '+' is skipped, so "+7" reads as 7.
  if (ec != std::errc() || p != v.data() + v.size()) return def;
  return out;
}

std::vector<std::pair<std::string, std::string>> TIniFile::Section(const std::string& section) const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string name, k, v;
  bool inSection = false;
  for (const auto& line : lines_) {
    if (SectionOf(line, &name)) {
      inSection = SameText(name, section);
      continue;
    }
    if (inSection && KeyOf(line, &k, &v)) out.emplace_back(k, v);
  }
  return out;
}

void TIniFile::SetString(const std::string& section, const std::string& key,
                         const std::string& value) {
  // An '=' in a key or a ']' in a section name would make the written line parse back as a
  // different key or section.
  if (value.find_first_of("\r\n") != std::string::npos || key.find_first_of("\r\n=[") != std::string::npos ||
      section.find_first_of("\r\n]") != std::string::npos)
    throw ESettingsError("A settings value may not hold a line break");
  int i = FindKey(section, key);
  if (i >= 0) {
    // Keep the key as the file spells it.
    std::string k;
    KeyOf(lines_[i], &k, nullptr);
    // Blanks around '=' are not kept: "Host = a" becomes "Host=b".
    lines_[i] = k + "=" + value;
    return;
  }
  int s = FindSection(section);
  if (s < 0) {
    // A blank line separates the new section from a non-blank last line.
    if (!lines_.empty() && !Trim(lines_.back()).empty()) lines_.push_back("");
    lines_.push_back("[" + section + "]");
    lines_.push_back(key + "=" + value);
    return;
  }
  // After the section's last key (blank lines and comments after it stay after the new key).
  size_t at = s + 1, lastKey = s;
  std::string name, k;
  for (; at < lines_.size() && !SectionOf(lines_[at], &name); ++at)
    if (KeyOf(lines_[at], &k, nullptr)) lastKey = at;
  // With the header at 3, keys at 4 and 5, a comment at 6 and the next header at 8, lastKey is 5
  // and the key goes in at 6; a section without keys gets it right after its header.
  lines_.insert(lines_.begin() + lastKey + 1, key + "=" + value);
}

void TIniFile::Save() {
  std::string data;
  for (const auto& line : lines_) data += line + eol_;
  std::string tmp = path_ + ".tmp";
  mode_t mode = 0644;
  struct stat st;
  // An existing file's permission bits are copied, and a new file gets 0644; fchmod after the
  // writes sets them exactly, whatever the umask did at open.
  if (::stat(path_.c_str(), &st) == 0) mode = st.st_mode & 07777;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw ESettingsError("Cannot write the settings file " + path_ + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is retried, and a short write goes on from done.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw ESettingsError("Cannot write the settings file " + path_ + ": " + std::strerror(e));
    }
    done += static_cast<size_t>(w);
  }
  ::fchmod(fd, mode);
  ::fsync(fd);
  ::close(fd);
  // The temporary file sits beside the target, so rename replaces the target in one step and
  // readers see either the old file or the new one.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    throw ESettingsError("Cannot write the settings file " + path_ + ": " + std::strerror(e));
  }
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  SetString(section, key, value);
  Save();
}

}  // namespace tallimo::core
