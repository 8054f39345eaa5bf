// What the index files of a table share: the key order and the progress reports of long
// operations. Key bytes themselves come from the key expression (ExpHandler.h:
// TExpHandler::EvaluateKey, NumberKey, DateKey, SearchKey).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tallimo::dbf {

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

