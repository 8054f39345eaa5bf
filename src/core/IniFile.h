// Windows INI files read and written key by key.
//
// Syntax: "[Section]" lines, "key=value" lines, anything else (comments, blank lines) kept as
// it stands. Section and key names compare without regard to case; blanks around names and
// values are dropped; values are taken verbatim otherwise (no quotes, no escapes). Writing a
// key rewrites only that key's line (or adds it at the end of its section, adding the section
// at the end of the file when missing) and saves the file at once; every other line keeps its
// bytes.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tallimo::core {

// A settings file could not be written.
class ESettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  // Loads `path` when it exists; a missing file reads as empty and is created by the first
  // write. Throws ESettingsError when an existing file cannot be read.
  explicit TIniFile(std::string path);

  const std::string& Path() const { return path_; }

  bool ValueExists(const std::string& section, const std::string& key) const;
  // The value, or `def` when the key is absent.
  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& def) const;
  // The value as a decimal integer; `def` when absent or not a number.
  int ReadInteger(const std::string& section, const std::string& key, int def) const;

  // Sets the key and saves the file. A value holding CR or LF is refused (ESettingsError),
  // since it would break the line structure. Throws ESettingsError when saving fails.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);

  // Sets the key in memory only; Save() writes the file.
  void SetString(const std::string& section, const std::string& key, const std::string& value);
  // Writes the whole file through a temporary file and a rename.
  void Save();

  // The keys of a section with their values, in file order.
  std::vector<std::pair<std::string, std::string>> Section(const std::string& section) const;

 private:
  // Index of the key's line, or -1.
  int FindKey(const std::string& section, const std::string& key) const;
  // Index of the section's header line, or -1.
  int FindSection(const std::string& section) const;

  std::string path_;
  std::vector<std::string> lines_;  // without line ends
  std::string eol_ = "\n";          // the file's own line end, kept on save
};

}  // namespace tallimo::core
