// NTX figures (TALLIMO_BENCH_OWN_MAIN): building an index on a C 10 key over 1,000,000 records,
// next to the lower bound measured in the same run (reading the keys and sorting them in memory
// with std::sort), as a ratio; random seeks per second; appends per second with two open indexes.
// Usage: ntx_bench [RECORDS]. Data is generated in a temporary folder and removed afterwards.
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"

namespace dbf = tallimo::dbf;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string RandomKey(std::mt19937& rng) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string k(10, ' ');
  size_t len = 1 + rng() % 10;
  for (size_t i = 0; i < len; ++i) k[i] = kChars[rng() % 36];
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  char tmpl[] = "/tmp/ntxbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::mt19937 rng(42);
  try {
    dbf::TDbfBuilder b(dir + "/BIG.DBF");
    b.AddField("KEY", 'C', 10);
    b.AddField("VAL", 'N', 10, 2);
    std::string table = b.Create();
    dbf::TDbfOpenOptions opt;
    opt.exclusive = true;
    {
      dbf::TDbfTable t;
      t.Open(table, opt);
      auto start = std::chrono::steady_clock::now();
      for (uint32_t i = 0; i < records; ++i) {
        t.Blank();
        t.PutRaw(1, RandomKey(rng));
        t.PutNumber(2, static_cast<double>(rng() % 2000000) / 100.0 - 10000.0);
        t.Append();
      }
      std::printf("table: %u records written in %.2f s\n", records, Seconds(start));
    }

    dbf::TDbfTable t;
    t.Open(table, opt);
    // Lower bound: read every key through the table's sequential pass and sort in memory.
    auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<std::array<char, 10>, uint32_t>> keys;
    keys.reserve(records);
    t.SetReadAhead(true);
    const dbf::TDbfField& key = t.Field(1);
    for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
      t.Read(r);
      std::array<char, 10> k;
      std::memcpy(k.data(), key.Raw(t.Record()).data(), 10);
      keys.emplace_back(k, r);
    }
    t.SetReadAhead(false);
    std::sort(keys.begin(), keys.end());
    double lower = Seconds(start);

    start = std::chrono::steady_clock::now();
    dbf::TNtxFile::Create(t, dir + "/BIG.NTX", "KEY", "", false, false);
    double build = Seconds(start);
    std::printf("build C 10 index over %u records: %.3f s; lower bound (read keys + std::sort): %.3f s; "
                "ratio %.2f\n",
                records, build, lower, build / lower);

    dbf::TNtxFile ntx;
    ntx.Open(t, dir + "/BIG.NTX");
    const int seeks = 200000;
    int found = 0;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < seeks; ++i) {
      const auto& k = keys[rng() % keys.size()].first;
      std::string search(k.data(), k.size());
      if (ntx.Tag().Seek(search, true) && ntx.Tag().Matches(search, true)) ++found;
    }
    double seekTime = Seconds(start);
    std::printf("random seeks: %.0f per second (%d of %d found)\n", seeks / seekTime, found, seeks);
    ntx.Close();
    t.Close();

    // Appends in shared mode with two open indexes (the update locks taken every time).
    dbf::TDbfOpenOptions shared;
    shared.lockProtocol = dbf::TLockProtocol::ClipLock;
    dbf::TDbfTable s;
    s.Open(table, shared);
    dbf::TNtxFile::Create(s, dir + "/VAL.NTX", "VAL", "", false, false);
    dbf::TNtxFile a, v;
    a.Open(s, dir + "/BIG.NTX");
    v.Open(s, dir + "/VAL.NTX");
    const int appends = 20000;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < appends; ++i) {
      s.Blank();
      s.PutRaw(1, RandomKey(rng));
      s.PutNumber(2, static_cast<double>(rng() % 2000000) / 100.0 - 10000.0);
      s.Append();
    }
    double appendTime = Seconds(start);
    std::printf("appends with two open indexes: %.0f per second\n", appends / appendTime);
    std::string problem = a.Check();
    if (problem.empty()) problem = v.Check();
    std::printf("check after appends: %s\n", problem.empty() ? "OK" : problem.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
