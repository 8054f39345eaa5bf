// Creation of new tables.
#include "dbf/DbfBuilder.h"

#include <cstring>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "dbf/DbfFormat.h"
#include "dbf/DbfMemo.h"
#include "dbf/DiskFile.h"
#include "dbf/Env.h"
#include "dbf/FileNames.h"

namespace tallimo::dbf {

namespace {

// Field names and types as given (ANSI): ASCII letters and the Windows-1252 letters with an
// upper-case form.
char AnsiUpperChar(char c) {
  // Only bytes in the mapped ranges change; digits, '_' and all other bytes come back as given, so
  // a type byte such as '1' stays outside 'A'..'Z' and Create refuses it.
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 'a' && u <= 'z') return static_cast<char>(u - 32);
  if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char>(u - 32);
  if (u == 0x9A) return static_cast<char>(0x8A);
  if (u == 0x9C) return static_cast<char>(0x8C);
  if (u == 0x9E) return static_cast<char>(0x8E);
  if (u == 0xFF) return static_cast<char>(0x9F);
  return c;
}

// Declared noreturn, so the checks in Create need no code after a failed test; the text becomes
// the one argument of the kInvalidFieldDef message.
[[noreturn]] void BadField(const std::string& what) {
  ThrowDbf(TDbfErrorKind::kOther, msg::kInvalidFieldDef, {what});
}

}  // namespace

void TDbfBuilder::AddField(const std::string& name, char type, uint32_t width, uint32_t decimals) {
  fields_.push_back(TDbfFieldDef{name, type, width, decimals});
}

std::string TDbfBuilder::Create() const {
  // The name is trimmed before its slashes are normalized, so an all-blank name ends up empty and
  // is refused.
  std::string fileName = NormalizeSlashes(core::Trim(fileName_));
  if (fileName.empty()) BadField("(no file name)");
  if (!HasExtension(fileName)) fileName += ".DBF";
  if (fields_.empty()) BadField("(no fields)");

  std::vector<uint8_t> descriptors;
  // Starts at 1 for the deletion-flag byte at the head of each record, which CheckTable reads as
  // Record()[0]; 64-bit so a sum of many wide C fields cannot wrap before the 65535 check.
  uint64_t recordLength = 1;
  bool memo = false;
  for (const TDbfFieldDef& def : fields_) {
    // Trimmed first and then cut to 10 characters, so leading blanks do not use up the width.
    std::string name = core::Trim(def.name).substr(0, 10);
    for (char& c : name) c = AnsiUpperChar(c);
    if (name.empty()) BadField("(empty name)");
    char type = AnsiUpperChar(def.type);
    if (type < 'A' || type > 'Z') BadField(name + " (type)");
    uint32_t width = def.width, decimals = def.decimals;
    // The forced sizes replace whatever the caller gave, so a D field added with the default width
    // 0 still passes the checks below.
    switch (type) {
      case 'D': width = 8; decimals = 0; break;
      case 'L': width = 1; decimals = 0; break;
      case 'M': case 'B': case 'G': width = 10; decimals = 0; memo = true; break;
      default: break;
    }
    // C fields may be up to 65535 wide and keep no decimals; other types need width 1..255 and
    // decimals below the width, e.g. N 5.2 passes while N 5.5 is refused.
    if (type == 'C') {
      if (width < 1 || width > 65535) BadField(name + " (width)");
      decimals = 0;
    } else if (width < 1 || width > 255 || decimals > 255 || (decimals > 0 && decimals >= width)) {
      BadField(name + " (width)");
    }
    uint8_t d[kDbfDescriptorSize];
    TDbfDescriptor{name, type, width, decimals}.Encode(d);
    recordLength += width;
    descriptors.insert(descriptors.end(), d, d + kDbfDescriptorSize);
  }
  uint64_t headerLength = kDbfHeaderSize + descriptors.size() + 1;
  if (headerLength >= 65535) BadField("(too many fields)");
  if (recordLength > 65535) BadField("(record too long)");

  TDbfHeader h;
  h.version = memo ? kDbfVersionMemo : kDbfVersionPlain;
  const TLocalTime now = CurrentEnv().LocalTime();
  h.year = static_cast<uint8_t>(now.year % 100);
  h.month = static_cast<uint8_t>(now.month);
  h.day = static_cast<uint8_t>(now.day);
  h.headerLength = static_cast<uint16_t>(headerLength);
  h.recordLength = static_cast<uint16_t>(recordLength);
  uint8_t header[kDbfHeaderSize];
  h.Encode(header);

  // The new table holds no records: header, descriptors, terminator and end mark, written in one
  // call at offset 0.
  std::vector<uint8_t> bytes(header, header + kDbfHeaderSize);
  bytes.insert(bytes.end(), descriptors.begin(), descriptors.end());
  bytes.push_back(kDbfTerminator);
  bytes.push_back(kDbfEndOfFile);

  TDiskFile f;
  f.Create(fileName, true);
  f.WriteAt(0, bytes.data(), bytes.size());
  f.Close();

  // The memo file is made only after the table file is closed, so a failure here leaves the new
  // table on disk.
  if (memo) {
    const std::string stem = StemOf(fileName);
    TDbfMemo::CreateFile(stem + ".DBT", FileNameOf(stem));
  }
  return fileName;
}

}  // namespace tallimo::dbf
