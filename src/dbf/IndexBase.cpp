// Key order of index entries.
#include "dbf/IndexBase.h"

#include <cstring>

namespace tallimo::dbf {

int CompareKeys(std::string_view entry, std::string_view search, bool partial) {
  entry = TrimKey(entry);
  search = TrimKey(search);
  size_t n = std::min(entry.size(), search.size());
  // memcmp compares unsigned bytes; with n of 0 (either trimmed key empty), the sizes alone decide
  // the order.
  int c = n ? std::memcmp(entry.data(), search.data(), n) : 0;
  if (c != 0) return c;
  if (entry.size() == search.size()) return 0;
  if (entry.size() < search.size()) return -1;
  // Here the entry is longer than the search and begins with it: "ABC" against "AB" gives 0 with
  // partial, 1 without.
  return partial ? 0 : 1;
}

}  // namespace tallimo::dbf
