// What the index files of a table share: the key order, the progress reports of long operations
// and the index messages. Key bytes themselves come from the key expression (ExpHandler.h:
// TExpHandler::EvaluateKey, NumberKey, DateKey, SearchKey).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "dbf/DbfField.h"
#include "dbf/DiskFile.h"

namespace tallimo::dbf {

namespace msg {
inline constexpr const char* kSortKeyLength = "Sort key length must be 1-%d bytes, is %d";
inline constexpr const char* kCannotFindTag = "Cannot find index tag %s";
// An index page or header that cannot be what the file format allows: the file and the offset.
inline constexpr const char* kIndexCorrupt = "Index file %s is corrupt at offset %d";
inline constexpr const char* kIndexKeyTooLong = "Key of record %d is longer than the key size of index %s";
}  // namespace msg

// Progress report (stat1, stat2, stat3) of index builds and of the pack; see TDbfDataSet::OnStatus.
using TStatusReport = std::function<void(int, int, int)>;

// Key order: both keys without trailing spaces, unsigned bytes, a prefix before the longer key.
// With `partial`, an entry key that begins with the (trimmed) search key compares equal.
// Returns <0, 0, >0 for entry below, equal to, above search.
int CompareKeys(std::string_view entry, std::string_view search, bool partial = false);

// Trailing spaces removed.
inline std::string_view TrimKey(std::string_view k) {
  while (!k.empty() && k.back() == ' ') k.remove_suffix(1);
  return k;
}

}  // namespace tallimo::dbf

