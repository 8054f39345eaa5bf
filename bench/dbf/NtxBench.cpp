// NTX figures (TALLIMO_BENCH_OWN_MAIN):
// - building an index on a C 10 key over RECORDS records, next to the lower bound measured in the
//   same run (reading the keys and sorting them in memory with std::sort), as a ratio;
// - random seeks per second, on an exclusive table and on a shared one (each seek under the index
//   lock, as the dataset seeks), with index pages kept between seeks and, as the reference in the
//   same run, without (every page read from the file each time), as a ratio;
// - appends per second with two open indexes (shared, ClipLock), with and without kept pages, and
//   next to a plain loop of write() of the same record bytes (one record per call) in the same run;
// - each next to the figure of the other program of the shop, which cannot run here: measured
//   beside this engine before pages were kept, it sought 1.30 times as fast (231,000 against
//   178,000 per second) and appended 1.11 to 1.33 times as fast (52,000 against 39,000-47,000);
// - the size of an index after 100,000 random inserts next to a fresh build of the same keys, and
//   the other program's index size after the same inserts as measured beside this engine before.
// Rates are given per second of elapsed time and per second of this process's CPU time: the
// machine is shared, and the CPU figure is the one that stays put when others are busy.
//
// - with NTX_BENCH_BEFORE naming the ntx_bench of an earlier build of this engine, the appends
//   of that build and of this one, alternating, three rounds each (each on a table and indexes
//   just built, as that build's program measures them), with the ratio this / earlier per round
//   and over the best of each; and the other program's figure from it (it appended 1.11 to 1.33
//   times as fast as the build of its time: give that build's program for that ratio).
//
// Usage: ntx_bench [RECORDS [PHASES]]   PHASES: any of build,seek,append,size (default all).
// Data is generated in a temporary folder and removed afterwards.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"

namespace dbf = tallimo::dbf;

namespace {

// The other program's figures next to this engine's, measured beside it on another machine
// before index pages were kept: seeks 231,000 against 178,000 per second, appends with two
// indexes 52,000 against 39,000 to 47,000.
constexpr double kPeerSeekFactor = 231000.0 / 178000.0;
constexpr double kPeerAppendFactorHigh = 52000.0 / 39000.0;
// Its index after 100,000 random inserts, against this engine's before pages were kept fuller.
constexpr double kPeerInsertSizeFactor = 2836480.0 / 2970624.0;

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

// Rates per elapsed second and per CPU second.
struct TRate {
  double wall = 0;
  double cpu = 0;
};

TRate RateOf(double count, const TStopwatch& sw) { return {count / sw.Wall(), count / sw.Cpu()}; }

void PrintPair(const char* what, TRate kept, TRate unkept, const char* peer) {
  std::printf("%s: %.0f per second elapsed (%.0f per CPU second) with pages kept; %.0f (%.0f) "
              "without; ratio %.2f elapsed, %.2f CPU; %s\n",
              what, kept.wall, kept.cpu, unkept.wall, unkept.cpu, kept.wall / unkept.wall,
              kept.cpu / unkept.cpu, peer);
}

std::string RandomKey(std::mt19937& rng) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string k(10, ' ');
  size_t len = 1 + rng() % 10;
  for (size_t i = 0; i < len; ++i) k[i] = kChars[rng() % 36];
  return k;
}

// Appends one record with a random KEY and VAL to a table KEY C 10, VAL N 10 2.
void AppendRandom(dbf::TDbfTable& t, std::mt19937& rng) {
  t.Blank();
  t.PutRaw(1, RandomKey(rng));
  t.PutNumber(2, static_cast<double>(rng() % 2000000) / 100.0 - 10000.0);
  t.Append();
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
    AppendRandom(t, rng);
  }
  return table;
}

// Runs an earlier build's ntx_bench on its append phase and reads its rates of appends with two
// open indexes (the first two figures after the phase's name, elapsed and CPU, in every version
// of the program's output). False when it could not run or printed no such line.
bool RunEarlierAppends(const std::string& program, uint32_t records, TRate& rate) {
  std::string command = "'" + program + "' " + std::to_string(records) + " append 2>/dev/null";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return false;
  static const char kLine[] = "appends with two open indexes:";
  char line[1024];
  bool found = false;
  while (std::fgets(line, sizeof line, p)) {
    const char* at = std::strstr(line, kLine);
    if (found || !at) continue;
    // "N per second elapsed, M per CPU second" or "N per second elapsed (M per CPU second)".
    const char* q = at + sizeof kLine - 1;
    char* end = nullptr;
    double wall = std::strtod(q, &end);
    const char* cpuAt = end ? std::strpbrk(end, ",(") : nullptr;
    double cpu = cpuAt ? std::strtod(cpuAt + 1, nullptr) : 0;
    if (wall > 0 && cpu > 0) {
      rate = {wall, cpu};
      found = true;
    }
  }
  return pclose(p) == 0 && found;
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
      // The same random keys for every run; the runs alternate, twice each, best of two.
      std::vector<std::string> searches;
      const int seeks = 200000;
      for (int i = 0; i < seeks; ++i) {
        const auto& k = keys[rng() % keys.size()].first;
        searches.emplace_back(k.data(), k.size());
      }
      auto run = [&](bool exclusive, bool kept) {
        t.Close();
        dbf::TDbfOpenOptions o;
        o.exclusive = exclusive;
        o.lockProtocol = dbf::TLockProtocol::ClipLock;
        o.indexPageCache = kept;
        t.Open(table, o);
        dbf::TNtxFile ntx;
        ntx.Open(t, dir + "/BIG.NTX");
        int found = 0;
        TStopwatch seekWatch;
        for (const std::string& search : searches) {
          if (!exclusive) t.LockIndexFiles();
          if (ntx.Tag().Seek(search, true) && ntx.Tag().Matches(search, true)) ++found;
          if (!exclusive) t.UnlockIndexFiles();
        }
        TRate r = RateOf(seeks, seekWatch);
        if (found != seeks) std::printf("  (only %d of %d found)\n", found, seeks);
        return r;
      };
      auto best = [](TRate a, TRate b) { return TRate{std::max(a.wall, b.wall), std::max(a.cpu, b.cpu)}; };
      for (bool exclusive : {true, false}) {
        TRate kept = run(exclusive, true), unkept = run(exclusive, false);
        kept = best(kept, run(exclusive, true));
        unkept = best(unkept, run(exclusive, false));
        char peer[160];
        std::snprintf(peer, sizeof peer, "the other program: %.2f times this engine without kept pages",
                      kPeerSeekFactor);
        PrintPair(exclusive ? "random seeks, exclusive" : "random seeks, shared (index lock per seek)",
                  kept, unkept, peer);
      }
    }
    t.Close();

    if (Wanted(phases, "append")) {
      // Appends in shared mode with two open indexes (the update locks taken every time).
      auto run = [&](bool kept, const std::string& valIndex) {
        dbf::TDbfOpenOptions shared;
        shared.lockProtocol = dbf::TLockProtocol::ClipLock;
        shared.indexPageCache = kept;
        dbf::TDbfTable s;
        s.Open(table, shared);
        if (!std::filesystem::exists(dir + "/" + valIndex))
          dbf::TNtxFile::Create(s, dir + "/" + valIndex, "VAL", "", false, false);
        dbf::TNtxFile a, v;
        a.Open(s, dir + "/BIG.NTX");
        v.Open(s, dir + "/" + valIndex);
        const int appends = 20000;
        TStopwatch appendWatch;
        for (int i = 0; i < appends; ++i) {
          AppendRandom(s, rng);
        }
        TRate r = RateOf(appends, appendWatch);
        std::string problem = a.Check();
        if (problem.empty()) problem = v.Check();
        if (!problem.empty()) std::printf("  check after appends: %s\n", problem.c_str());
        return r;
      };
      TRate kept = run(true, "VAL.NTX");
      TRate unkept = run(false, "VAL.NTX");
      {
        // The reference of the same run: the same record bytes in a plain loop of write(), one
        // record per call.
        dbf::TDbfTable s;
        s.Open(table, opt);
        std::vector<char> record(s.RecordLength(), ' ');
        s.Close();
        std::string raw = dir + "/PLAIN.RAW";
        int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int writes = 20000;
        TStopwatch plainWatch;
        for (int i = 0; i < writes; ++i) {
          record[1] = static_cast<char>('0' + i % 10);
          if (::write(fd, record.data(), record.size()) != static_cast<ssize_t>(record.size())) return 1;
        }
        TRate plain = RateOf(writes, plainWatch);
        ::close(fd);
        std::printf("appends with two open indexes: %.0f per second elapsed (%.0f per CPU second); plain "
                    "write() of the same records: %.0f (%.0f); ratio %.4f elapsed, %.4f CPU\n",
                    kept.wall, kept.cpu, plain.wall, plain.cpu, kept.wall / plain.wall, kept.cpu / plain.cpu);
      }
      char peer[200];
      std::snprintf(peer, sizeof peer,
                    "the other program: 1.11 to %.2f times this engine before this work (compare "
                    "builds of before and after for that ratio)",
                    kPeerAppendFactorHigh);
      PrintPair("appends with two open indexes", kept, unkept, peer);

      if (const char* before = std::getenv("NTX_BENCH_BEFORE"); before && *before) {
        // This build on a table and indexes just built, as the earlier program measures itself:
        // the table of records as made above, its KEY index built, the VAL index built.
        auto fresh = [&] {
          std::string work = dir + "/ROUND.DBF";
          std::filesystem::remove(work);
          std::filesystem::remove(dir + "/ROUND.NTX");
          std::filesystem::remove(dir + "/RVAL.NTX");
          std::mt19937 roundRng(42);
          std::string roundTable = MakeTable(dir, "ROUND.DBF", records, roundRng);
          dbf::TDbfTable e;
          e.Open(roundTable, opt);
          dbf::TNtxFile::Create(e, dir + "/ROUND.NTX", "KEY", "", false, false);
          e.Close();
          dbf::TDbfOpenOptions shared;
          shared.lockProtocol = dbf::TLockProtocol::ClipLock;
          dbf::TDbfTable s;
          s.Open(roundTable, shared);
          dbf::TNtxFile::Create(s, dir + "/RVAL.NTX", "VAL", "", false, false);
          dbf::TNtxFile a, v;
          a.Open(s, dir + "/ROUND.NTX");
          v.Open(s, dir + "/RVAL.NTX");
          const int appends = 20000;
          TStopwatch w;
          for (int i = 0; i < appends; ++i) {
            AppendRandom(s, roundRng);
          }
          return RateOf(appends, w);
        };
        TRate bestOld, bestNew;
        for (int round = 1; round <= 3; ++round) {
          TRate earlier;
          if (!RunEarlierAppends(before, records, earlier)) {
            std::printf("  the earlier build (%s) could not be run or printed no appends\n", before);
            break;
          }
          TRate now = fresh();
          std::printf("  round %d: earlier build %.0f per second elapsed (%.0f per CPU second); this build %.0f "
                      "(%.0f); ratio %.2f elapsed, %.2f CPU\n",
                      round, earlier.wall, earlier.cpu, now.wall, now.cpu, now.wall / earlier.wall, now.cpu / earlier.cpu);
          bestOld = {std::max(bestOld.wall, earlier.wall), std::max(bestOld.cpu, earlier.cpu)};
          bestNew = {std::max(bestNew.wall, now.wall), std::max(bestNew.cpu, now.cpu)};
        }
        if (bestOld.cpu > 0) {
          double wall = bestNew.wall / bestOld.wall, cpu = bestNew.cpu / bestOld.cpu;
          std::printf("appends with two open indexes, best of three rounds each: this build / the earlier build "
                      "%.2f elapsed, %.2f CPU; against the other program (1.11 to 1.33 times the build of "
                      "its time) %.2f to %.2f CPU\n",
                      wall, cpu, cpu / 1.33, cpu / 1.11);
        }
      }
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
      std::printf("  the other program (measured beside this engine before pages were kept fuller, "
                  "100,000 random C 10 keys): its index %.3f times the size of this engine's then "
                  "(2,836,480 against 2,970,624 bytes)\n",
                  kPeerInsertSizeFactor);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::filesystem::remove_all(dir);
    return 1;
  }
  std::filesystem::remove_all(dir);
  return 0;
}
