// TALLIMO_BENCH_OWN_MAIN
// Sharing a table with another program:
//  1. appends as DBF APPEND makes them (ClipLock, two NTX indexes) for a few seconds alone, then
//     for as long while a second process appends to the same table under its file lock (taken
//     and released around every few records, as the other programs' batch writers do); prints
//     both rates, the other process's rate and the ratio;
//  2. seeks in a shared index, each with its own index read lock, next to the same seeks under
//     one read lock held around them all (the lock then costs a count); prints the ratio.
//
//   sharing_bench [SECONDS] [FOLDER]     (defaults: 3, $TMPDIR or /tmp)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"

namespace dbf = tallimo::dbf;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string MakeTable(const std::string& folder) {
  dbf::TDbfBuilder b(folder + "/SHARED.DBF");
  b.AddField("ACCOUNTNUM", 'C', 16);
  b.AddField("DOCKET", 'C', 10);
  b.AddField("AMOUNT", 'N', 10, 2);
  std::string file = b.Create();
  dbf::TDbfTable t;
  t.Open(file);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    t.Blank();
    t.PutString(1, std::to_string(10000000 + rng() % 5000));
    t.PutString(2, "D" + std::to_string(i));
    t.Append();
  }
  dbf::TNtxFile::Create(t, folder + "/SHARED.NTX", "ACCOUNTNUM", "", false, false);
  dbf::TNtxFile::Create(t, folder + "/SHAREDD.NTX", "ACCOUNTNUM+DOCKET", "", false, false);
  return file;
}

// Appends as DBF APPEND does until `seconds` have passed; returns the rows appended.
long AppendFor(const std::string& folder, double seconds, const char* who, bool fileLock) {
  dbf::TDbfDataSet d;
  d.SetDatabaseName(folder);
  d.SetTableName("SHARED.DBF");
  d.lockProtocol = dbf::TLockProtocol::ClipLock;
  d.Open();
  d.OpenIndexFile("SHARED.NTX");
  d.OpenIndexFile("SHAREDD.NTX");
  const dbf::TLockRange flock{1000000001, 1000000000};
  std::mt19937 rng(fileLock ? 11 : 13);
  long rows = 0;
  auto start = Clock::now();
  while (Seconds(start) < seconds) {
    if (fileLock && !d.Table()->File().LockAlso(flock)) continue;
    for (int k = 0; k < (fileLock ? 5 : 1); ++k) {
      d.Append();
      d.SetFieldValue("ACCOUNTNUM", std::string(who) + std::to_string(rng() % 5000));
      d.SetFieldValue("DOCKET", "D" + std::to_string(rows));
      d.Post();
      ++rows;
    }
    if (fileLock) {
      d.Table()->File().UnlockAlso(flock);
      usleep(1000);
    }
  }
  d.Close();
  return rows;
}

void Appends(const std::string& folder, double seconds) {
  double alone = static_cast<double>(AppendFor(folder, seconds, "1", false)) / seconds;
  int report[2];
  if (pipe(report) != 0) std::abort();
  pid_t other = fork();
  if (other == 0) {
    long rows = AppendFor(folder, seconds + 0.5, "2", true);
    if (write(report[1], &rows, sizeof rows) != sizeof rows) _exit(1);
    _exit(0);
  }
  usleep(100000);
  double shared = static_cast<double>(AppendFor(folder, seconds, "1", false)) / seconds;
  long otherRows = 0;
  if (read(report[0], &otherRows, sizeof otherRows) != sizeof otherRows) otherRows = -1;
  waitpid(other, nullptr, 0);
  std::printf("DBF APPEND alone                               %10.0f rows/s\n", alone);
  std::printf("DBF APPEND beside appends under a file lock    %10.0f rows/s (the other: %.0f rows/s)\n", shared,
              static_cast<double>(otherRows) / (seconds + 0.5));
  std::printf("ratio shared / alone                           %10.2f\n", shared / alone);
}

void Seeks(const std::string& folder, double seconds) {
  dbf::TDbfDataSet d;
  d.SetDatabaseName(folder);
  d.SetTableName("SHARED.DBF");
  d.lockProtocol = dbf::TLockProtocol::ClipLock;
  d.Open();
  d.OpenIndexFile("SHARED.NTX");
  d.SetIndexName("SHARED");
  auto run = [&](bool held) {
    std::mt19937 rng(5);
    long n = 0;
    auto start = Clock::now();
    if (held) d.BeginIndexReading();
    while (Seconds(start) < seconds) {
      for (int k = 0; k < 100; ++k, ++n) d.Find(std::to_string(10000000 + rng() % 5000), true, false);
    }
    if (held) d.EndIndexReading();
    return Seconds(start) * 1e6 / static_cast<double>(n);
  };
  run(false);  // warm
  double each = run(false);
  double held = run(true);
  std::printf("seek with its own read lock                    %10.2f us\n", each);
  std::printf("seek under a read lock already held            %10.2f us\n", held);
  std::printf("ratio own lock / held                          %10.2f\n", each / held);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  std::string folder = base + "/sharing_bench_" + std::to_string(getpid());
  fs::create_directories(folder);
  MakeTable(folder);
  Appends(folder, seconds);
  Seeks(folder, seconds);
  fs::remove_all(folder);
  return 0;
}
