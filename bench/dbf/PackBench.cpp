// TALLIMO_BENCH_OWN_MAIN
// Pack figures: a pack (TDbfDataSet::Pack, with its journal) of a table with two open indexes, and
// of a table with a memo file, each next to its bound measured in the same run: a plain copy of
// the same files (table, memo, indexes) in 1 MB reads and writes, each copy synced, renamed into
// place and the folder synced as often as the pack syncs it. The ratio is the bound's time over
// the pack's (1.0: the pack costs no more than moving its bytes once). Every tenth record is
// deleted before the pack. Each is run twice on fresh copies; the better run counts. A third pack,
// not counted, prints where its time goes, step by step (from the pack's status reports): the copy
// of the records and memo texts, each index's reading of the keys and its sort and writing, and
// the rest (the flush of the new files, the journal and the switch).
//
// The other program of the shop cannot run here: measured beside this engine before this work it
// packed 1,000,000 records with two indexes 1.3 to 1.8 times as fast (0.86-1.25 s against
// 1.59-2.19 s).
//
// Usage: pack_bench [RECORDS [MEMO_RECORDS]]   (defaults 1000000 and 200000; data in $TMPDIR or
// /tmp, removed afterwards)
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"
#include "dbf/Values.h"

namespace dbf = tallimo::dbf;
namespace fs = std::filesystem;

namespace {

double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct TTimes {
  double wall = 1e30;
  double cpu = 1e30;
};

struct TStopwatch {
  std::chrono::steady_clock::time_point wall = std::chrono::steady_clock::now();
  double cpu = CpuNow();
  TTimes Take() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count(), CpuNow() - cpu};
  }
};

TTimes Best(TTimes a, TTimes b) { return {std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)}; }

std::string RandomKey(std::mt19937& rng) {
  static const char kChars[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string k(10, ' ');
  for (size_t i = 0, len = 1 + rng() % 10; i < len; ++i) k[i] = kChars[rng() % 36];
  return k;
}

// KEY C 10, SALEDATE D, VAL N 10 2 (and NOTES M with memo): `records` random records, every tenth
// deleted, indexes KEY.NTX (KEY) and DATE.NTX (DTOS(SALEDATE)+KEY).
void MakeTable(const std::string& dir, uint32_t records, bool memo, std::mt19937& rng) {
  dbf::TDbfBuilder b(dir + "/T.DBF");
  b.AddField("KEY", 'C', 10);
  b.AddField("SALEDATE", 'D');
  b.AddField("VAL", 'N', 10, 2);
  if (memo) b.AddField("NOTES", 'M');
  b.Create();
  dbf::TDbfOpenOptions opt;
  opt.exclusive = true;
  dbf::TDbfTable t;
  t.Open(dir + "/T.DBF", opt);
  t.LockTable();
  std::string text;
  for (uint32_t i = 1; i <= records; ++i) {
    t.Blank();
    t.PutRaw(1, RandomKey(rng));
    t.PutDate(2, dbf::JulianFromYmd(2010 + static_cast<int>(rng() % 15), 1 + static_cast<int>(rng() % 12),
                                    1 + static_cast<int>(rng() % 28)));
    t.PutNumber(3, static_cast<double>(rng() % 2000000) / 100.0);
    if (memo && i % 2 == 1) {
      text.assign(20 + rng() % 900, static_cast<char>('a' + i % 26));
      t.PutMemoRaw(4, text);
    }
    if (i % 10 == 0) t.Record()[0] = '*';
    t.Append();
  }
  t.UnlockTable();
  dbf::TNtxFile::Create(t, dir + "/KEY.NTX", "KEY", "", false, false);
  dbf::TNtxFile::Create(t, dir + "/DATE.NTX", "DTOS(SALEDATE)+KEY", "", false, false);
}

void Copy(const std::string& from, const std::string& to, bool sync) {
  int in = ::open(from.c_str(), O_RDONLY);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0) std::abort();
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) std::abort();
    if (got == 0) break;
    if (::write(out, buf.data(), static_cast<size_t>(got)) != got) std::abort();
  }
  if (sync && ::fdatasync(out) != 0) std::abort();
  ::close(in);
  ::close(out);
}

void SyncFolder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
}

// A fresh copy of the master files in work (not timed).
void Fresh(const std::string& master, const std::string& work) {
  fs::remove_all(work);
  fs::create_directories(work);
  for (const auto& e : fs::directory_iterator(master)) Copy(e.path().string(), work + "/" + e.path().filename().string(), false);
}

// The bound: every file copied once (1 MB reads and writes), each copy synced, then renamed over
// the file it copies, with the folder synced three times as the pack's switch does.
TTimes Bound(const std::string& work) {
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(work)) files.push_back(e.path().filename().string());
  TStopwatch sw;
  for (const std::string& f : files) Copy(work + "/" + f, work + "/~" + f, true);
  SyncFolder(work);
  for (const std::string& f : files) fs::rename(work + "/~" + f, work + "/" + f);
  SyncFolder(work);
  SyncFolder(work);
  return sw.Take();
}

// With `steps`, the time between the pack's status reports of a new step or a step's end (elapsed
// and CPU, in milliseconds) is printed after it.
TTimes Pack(const std::string& work, bool steps = false) {
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(work);
  ds.SetTableName("T");
  ds.SetIndexFiles({"KEY.NTX", "DATE.NTX"});
  ds.exclusive = true;
  ds.Open();
  std::vector<std::pair<std::string, TTimes>> split;
  TStopwatch step;
  std::string current = "start";
  if (steps) {
    // -1 opens a step (its kind second: 6 the copy, 1 an index's keys, 2 its sort), 0 ends one.
    ds.onStatus = [&](int a, int b, int) {
      if (a > 0) return;
      split.emplace_back(current, step.Take());
      step = TStopwatch();
      current = a < 0 ? (b == 6 ? "copy" : b == 1 ? "keys" : b == 2 ? "sort" : "step") : "-";
    };
  }
  TStopwatch sw;
  ds.Pack();
  TTimes t = sw.Take();
  if (steps) {
    split.emplace_back("flush, journal, switch", step.Take());
    std::printf("  steps:");
    for (const auto& [name, times] : split)
      if (name != "-" && name != "start") std::printf(" %s %.0f ms (CPU %.0f);", name.c_str(), times.wall * 1e3, times.cpu * 1e3);
    std::printf(" total %.0f ms\n", t.wall * 1e3);
  }
  ds.Close();
  return t;
}

void Run(const std::string& dir, uint32_t records, bool memo, std::mt19937& rng) {
  std::string master = dir + (memo ? "/memo" : "/plain"), work = dir + "/work";
  fs::create_directories(master);
  MakeTable(master, records, memo, rng);
  uintmax_t bytes = 0;
  for (const auto& e : fs::directory_iterator(master)) bytes += e.file_size();
  TTimes bound, pack;
  for (int round = 0; round < 2; ++round) {
    Fresh(master, work);
    bound = Best(bound, Bound(work));
    Fresh(master, work);
    pack = Best(pack, Pack(work));
  }
  std::printf("pack of %u records (every tenth deleted), two open indexes%s, %.1f MB of files: "
              "%.3f s (CPU %.3f s); bound (plain copy of the same files, same syncs): %.3f s (CPU %.3f s); "
              "ratio bound/pack %.2f elapsed, %.2f CPU\n",
              records, memo ? ", memo file" : ", no memo", static_cast<double>(bytes) / 1e6, pack.wall, pack.cpu,
              bound.wall, bound.cpu, bound.wall / pack.wall, bound.cpu / pack.cpu);
  Fresh(master, work);
  Pack(work, true);
  fs::remove_all(work);
  fs::remove_all(master);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 1000000;
  uint32_t memoRecords = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 200000;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp ? tmp : "/tmp") + "/packbench.XXXXXX";
  std::vector<char> tmpl(base.begin(), base.end());
  tmpl.push_back('\0');
  if (!mkdtemp(tmpl.data())) return 1;
  std::string dir = tmpl.data();
  std::mt19937 rng(42);
  try {
    Run(dir, records, false, rng);
    std::printf("  the other program (measured beside this engine before this work): 1.3 to 1.8 times as "
                "fast as this engine was then\n");
    if (memoRecords > 0) Run(dir, memoRecords, true, rng);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
