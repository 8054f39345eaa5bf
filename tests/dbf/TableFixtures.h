// Small helpers of the index and dataset tests: copies of the peer fixtures and random record
// contents.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>

#include "dbf/DbfTable.h"
#include "dbf/Values.h"
#include "support/TempDir.h"

namespace tallimo::dbf {

// The message of what f throws, or "no error".
template <typename F>
std::string ErrorOf(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// Copies every fixture file into dir, writable.
inline void CopyPeerFixtures(const std::string& dir) {
  namespace fs = std::filesystem;
  for (const auto& e : fs::directory_iterator(TALLIMO_PEER_FIXTURES)) {
    if (e.path().extension() == ".md") continue;
    fs::path to = fs::path(dir) / e.path().filename();
    fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// Fills the fields of the record buffer with random values of their types (memo fields are left
// alone): text from a small alphabet (so that keys repeat), numbers that fit, dates (some empty).
inline void FillRandomRecord(TDbfTable& table, std::mt19937& rng) {
  static const char kAlphabet[] = "ABCDEFGHIJ0123 xyz";
  for (int n = 1; n <= table.FieldCount(); ++n) {
    const TDbfField& f = table.Field(n);
    switch (f.type) {
      case 'C': {
        std::string s;
        size_t len = rng() % (f.width + 1);
        for (size_t i = 0; i < len; ++i) s.push_back(kAlphabet[rng() % (sizeof kAlphabet - 1)]);
        table.PutString(n, s);
        break;
      }
      case 'N':
      case 'F': {
        int digits = static_cast<int>(f.width) - static_cast<int>(f.decimals) - 2;
        if (f.decimals > 0) digits -= 1;
        double limit = 1;
        for (int i = 0; i < std::min(digits, 6); ++i) limit *= 10;
        double v = static_cast<double>(static_cast<int>(rng() % static_cast<unsigned>(2 * limit + 1)) -
                                       static_cast<int>(limit));
        if (f.decimals > 0) v += static_cast<double>(rng() % 100) / 100.0 * (v < 0 ? -1 : 1);
        table.PutNumber(n, v);
        break;
      }
      case 'D':
        table.PutDate(n, rng() % 10 == 0 ? kNoDate : JulianFromYmd(static_cast<int>(2000 + rng() % 30), static_cast<int>(1 + rng() % 12), static_cast<int>(1 + rng() % 28)));
        break;
      case 'L':
        table.PutLogical(n, rng() % 2 == 0);
        break;
      default:
        break;
    }
  }
}

}  // namespace tallimo::dbf

