// Creation of new DBF tables (and their DBT memo files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tallimo::dbf {

struct TDbfFieldDef {
  std::string name;   // cut to 10 characters and upper-cased when written
  char type = 'C';    // upper-cased when written
  uint32_t width = 0;
  uint32_t decimals = 0;
};

// The table type of a new file, named by the version byte of its family. V03 is the form the
// engine writes (0x03, or 0x83 with memo fields); the others (0x04, 0xF5, 0x30 families) are
// accepted for copies of such tables and written the same way.
enum class TDbfTableType { V03, V04, VF5, V30 };

class TDbfBuilder {
 public:
  TDbfBuilder() = default;
  explicit TDbfBuilder(std::string fileName, TDbfTableType type = TDbfTableType::V03)
      : fileName_(std::move(fileName)), type_(type) {}

  void AddField(const std::string& name, char type, uint32_t width = 0, uint32_t decimals = 0);
  void AddField(const TDbfFieldDef& def) { fields_.push_back(def); }
  const std::vector<TDbfFieldDef>& Fields() const { return fields_; }

  // Writes the table (trimmed file name, ".DBF" added when it has no extension; the name as
  // given, replacing any file of that name) and, when a field has type B, G or M, the memo file
  // (same base name, ".DBT"). Widths and decimals are forced per type (D 8.0, L 1.0, M/B/G 10.0).
  // Throws EDbfError kOther "Invalid field definition %s" for an empty name, an unknown type, a
  // zero width, a header of 65535 bytes or more or a record longer than 65535 bytes, and the disk
  // file errors. Returns the table's file name.
  std::string Create() const;

 private:
  std::string fileName_;
  TDbfTableType type_ = TDbfTableType::V03;
  std::vector<TDbfFieldDef> fields_;
};

}  // namespace tallimo::dbf

