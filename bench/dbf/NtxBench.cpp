// NTX figures (TALLIMO_BENCH_OWN_MAIN):
// - building an index on a C 10 key over RECORDS records, next to the lower bound measured in the
//   same run (reading the keys and sorting them in memory with std::sort), as a ratio;
// - random seeks per second and appends per second with two open indexes (shared, ClipLock),
//   each next to the figure the other program of the shop reached on this machine (it cannot run
//   here), as a ratio;
// - the size of an index after 100,000 random inserts next to a fresh build of the same keys.
// Rates are given per second of elapsed time and per second of this process's CPU time: the
// machine is shared, and the CPU figure is the one that stays put when others are busy.
//
// Usage: ntx_bench [RECORDS [PHASES]]   PHASES: any of build,seek,append,size (default all).
// Data is generated in a temporary folder and removed afterwards.
#include <stdlib.h>
#include <time.h>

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

// The other program's figures, measured on this machine beside this benchmark.
constexpr double kPeerSeeksPerSecond = 231000;
constexpr double kPeerAppendsPerSecond = 52000;

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Elapsed and CPU seconds since construction.
struct TStopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = CpuNow();
  double Wall() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  }
  double Cpu() const { return CpuNow() - cpu; }
};

void PrintRate(const char* what, double count, const TStopwatch& sw, double peer) {
  double wall = sw.Wall(), cpu = sw.Cpu();
  std::printf("%s: %.0f per second elapsed, %.0f per CPU second; other program %.0f per second; "
              "ratio ours/theirs %.2f elapsed, %.2f CPU\n",
              what, count / wall, count / cpu, peer, count / wall / peer, count / cpu / peer);
}

std::string RandomKey(std::mt19937& rng) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string k(10, ' ');
  size_t len = 1 + rng() % 10;
  for (size_t i = 0; i < len; ++i) k[i] = kChars[rng() % 36];
  return k;
}

// A table KEY C 10, VAL N 10 2 with `records` random records; returns its file name.
std::string MakeTable(const std::string& dir, const std::string& name, uint32_t records,
                      std::mt19937& rng) {
  dbf::TDbfBuilder b(dir + "/" + name);
  b.AddField("KEY", 'C', 10);
  b.AddField("VAL", 'N', 10, 2);
  std::string table = b.Create();
  dbf::TDbfOpenOptions opt;
  opt.exclusive = true;
  dbf::TDbfTable t;
  t.Open(table, opt);
  for (uint32_t i = 0; i < records; ++i) {
    t.Blank();
    t.PutRaw(1, RandomKey(rng));
    t.PutNumber(2, static_cast<double>(rng() % 2000000) / 100.0 - 10000.0);
    t.Append();
  }
  return table;
}

bool Wanted(const std::string& phases, const char* phase) {
  return phases.empty() || phases.find(phase) != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  std::string phases = argc > 2 ? argv[2] : "";
  char tmpl[] = "/tmp/ntxbench.XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::mt19937 rng(42);
  try {
    TStopwatch made;
    std::string table = MakeTable(dir, "BIG.DBF", records, rng);
    std::printf("table: %u records written in %.2f s\n", records, made.Wall());
    dbf::TDbfOpenOptions opt;
    opt.exclusive = true;
    dbf::TDbfTable t;
    t.Open(table, opt);

    // Lower bound: read every key through the table's sequential pass and sort in memory.
    TStopwatch sw;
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
    double lower = sw.Wall();

    sw = TStopwatch();
    dbf::TNtxFile::Create(t, dir + "/BIG.NTX", "KEY", "", false, false);
    double build = sw.Wall();
    if (Wanted(phases, "build"))
      std::printf("build C 10 index over %u records: %.3f s; lower bound (read keys + std::sort): "
                  "%.3f s; ratio %.2f\n",
                  records, build, lower, build / lower);

    if (Wanted(phases, "seek")) {
      dbf::TNtxFile ntx;
      ntx.Open(t, dir + "/BIG.NTX");
      const int seeks = 200000;
      int found = 0;
      sw = TStopwatch();
      for (int i = 0; i < seeks; ++i) {
        const auto& k = keys[rng() % keys.size()].first;
        std::string search(k.data(), k.size());
        if (ntx.Tag().Seek(search, true) && ntx.Tag().Matches(search, true)) ++found;
      }
      PrintRate("random seeks", seeks, sw, kPeerSeeksPerSecond);
      std::printf("  (%d of %d found)\n", found, seeks);
    }
    t.Close();

    if (Wanted(phases, "append")) {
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
      sw = TStopwatch();
      for (int i = 0; i < appends; ++i) {
        s.Blank();
        s.PutRaw(1, RandomKey(rng));
        s.PutNumber(2, static_cast<double>(rng() % 2000000) / 100.0 - 10000.0);
        s.Append();
      }
      PrintRate("appends with two open indexes", appends, sw, kPeerAppendsPerSecond);
      std::string problem = a.Check();
      if (problem.empty()) problem = v.Check();
      std::printf("  check after appends: %s\n", problem.empty() ? "OK" : problem.c_str());
    }

    if (Wanted(phases, "size")) {
      // 100,000 random keys inserted one by one into an index that starts empty, then a fresh
      // build over the same records.
      std::string small = MakeTable(dir, "INS.DBF", 0, rng);
      dbf::TDbfTable s;
      s.Open(small, opt);
      dbf::TNtxFile::Create(s, dir + "/INS.NTX", "KEY", "", false, false);
      {
        dbf::TNtxFile ins;
        ins.Open(s, dir + "/INS.NTX");
        for (int i = 0; i < 100000; ++i) {
          s.Blank();
          s.PutRaw(1, RandomKey(rng));
          s.Append();
        }
        std::string problem = ins.Check();
        if (!problem.empty()) std::printf("  check after inserts: %s\n", problem.c_str());
      }
      dbf::TNtxFile::Create(s, dir + "/FRESH.NTX", "KEY", "", false, false);
      auto inserted = std::filesystem::file_size(dir + "/INS.NTX");
      auto fresh = std::filesystem::file_size(dir + "/FRESH.NTX");
      std::printf("index after 100000 random inserts: %ju bytes; fresh build of the same keys: %ju "
                  "bytes; ratio %.2f\n",
                  static_cast<uintmax_t>(inserted), static_cast<uintmax_t>(fresh),
                  static_cast<double>(inserted) / static_cast<double>(fresh));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
