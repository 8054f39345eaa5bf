// TALLIMO_BENCH_OWN_MAIN
// Appends records of 48 bytes to a table and scans them back, next to plain loops of write() and
// read() moving the same bytes, and prints records per second, MB/s and the ratios.
//
//   dbf_table_bench [RECORDS] [FOLDER]     (defaults: 1000000, $TMPDIR or /tmp)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfTable.h"
#include "dbf/Values.h"

namespace dbf = tallimo::dbf;

namespace {

using Clock = std::chrono::steady_clock;

// Elapsed seconds since start, read on the steady clock so that a change of the wall clock does
// not bend the figures.
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One measured run: its label, elapsed seconds and the record count that Print and the ratios turn
// into rates.
struct TFigure {
  const char* what;
  double seconds;
  uint64_t records;
};

// Rates come from records over seconds; for example, 1,000,000 records in 0.5 s give 2,000,000
// records/s, and at 48 bytes each that is 96.0 MB/s.
void Print(const TFigure& f, uint32_t recordBytes) {
  double rps = static_cast<double>(f.records) / f.seconds;
  std::printf("%-44s %10.0f records/s %9.1f MB/s  (%.3f s)\n", f.what, rps, rps * recordBytes / 1e6, f.seconds);
}

// Writes in calls of 48 × chunkRecords bytes, stepping i by chunkRecords, and reports n records
// whatever the chunk size.
TFigure PlainWrite(const std::string& path, uint64_t n, size_t chunkRecords, const char* what) {
  std::vector<char> rec(48 * chunkRecords, 'x');
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto start = Clock::now();
  for (uint64_t i = 0; i < n; i += chunkRecords) {
    // Sets byte 1 of each buffer to the low byte of i, so the buffers handed to write() differ
    // from call to call.
    rec[1] = static_cast<char>(i);
    // A short or failed write aborts the run rather than printing a rate for bytes that were not
    // written.
    if (::write(fd, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size())) std::abort();
  }
  ::close(fd);
  return {what, Seconds(start), n};
}

// Reads the file back in the same chunk size; it stops at end of file or on error, but still
// reports n records.
TFigure PlainRead(const std::string& path, uint64_t n, size_t chunkRecords, const char* what) {
  std::vector<char> rec(48 * chunkRecords);
  int fd = ::open(path.c_str(), O_RDONLY);
  uint64_t sum = 0;
  auto start = Clock::now();
  for (uint64_t i = 0; i < n; i += chunkRecords) {
    if (::read(fd, rec.data(), rec.size()) <= 0) break;
    sum += static_cast<unsigned char>(rec[1]);
  }
  ::close(fd);
  // Uses the sum so that the reads' results are consumed; it prints only in the rare case that the
  // sum is exactly 1.
  if (sum == 1) std::puts("");
  return {what, Seconds(start), n};
}

// The five fields take 20 + 8 + 8 + 1 + 10 = 47 bytes, plus the DBF deletion flag, which makes the
// 48-byte records the plain loops move.
std::string CreateTable(const std::string& path) {
  dbf::TDbfBuilder b(path);
  b.AddField("NAME", 'C', 20);
  b.AddField("AMOUNT", 'N', 8, 2);
  b.AddField("SALEDATE", 'D');
  b.AddField("PAID", 'L');
  b.AddField("CODE", 'C', 10);
  return b.Create();
}

// Every field but AMOUNT is set once before the clock starts, so the timed loop is one number and
// one Append per record; bulk opens the table exclusively and holds the table lock across all
// appends.
TFigure EngineAppend(const std::string& path, uint64_t n, bool bulk, const char* what) {
  std::string file = CreateTable(path);
  dbf::TDbfOpenOptions opt;
  opt.exclusive = bulk;
  opt.lockProtocol = dbf::TLockProtocol::ClipLock;
  dbf::TDbfTable t;
  t.Open(file, opt);
  if (bulk) t.LockTable();  // header writes wait for the release
  t.Blank();
  t.PutString(1, "Frequent shopper");
  t.PutDate(3, dbf::JulianFromYmd(2014, 6, 15));
  t.PutLogical(4, true);
  t.PutString(5, "D0380011");
  auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    // i % 100000 / 100 stays between 0.00 and 999.99, which fits the N(8,2) field.
    t.PutNumber(2, static_cast<double>(i % 100000) / 100);
    t.Append();
  }
  if (bulk) t.UnlockTable();
  t.Close();
  return {what, Seconds(start), n};
}

// Opens base + ".DBF", the table EngineAppend created from the same base, read-only.
TFigure EngineScan(const std::string& path, uint64_t n, bool readAhead, const char* what) {
  dbf::TDbfOpenOptions opt;
  opt.readOnly = true;
  dbf::TDbfTable t;
  t.Open(path + ".DBF", opt);
  t.SetReadAhead(readAhead);
  uint64_t count = 0;
  double sum = 0;
  auto start = Clock::now();
  // Stops at end of file or after n records; the figure uses the count actually seen.
  for (t.Read(dbf::kReadFirst); !t.Eof() && count < n; t.Read(dbf::kReadNext)) {
    ++count;
    // Touches byte 30 of each record so that the scan uses the bytes it reads.
    sum += static_cast<unsigned char>(t.Record()[30]);
  }
  double s = Seconds(start);
  if (count != n) std::fprintf(stderr, "scan saw %llu records\n", static_cast<unsigned long long>(count));
  if (sum < 0) std::puts("");
  return {what, s, count};
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = argc > 2 ? argv[2] : (tmp ? tmp : "/tmp");
  // Adding the process id keeps concurrent runs in the same folder from sharing files.
  std::string base = dir + "/dbf_table_bench_" + std::to_string(::getpid());
  std::printf("%llu records of 48 bytes in %s\n", static_cast<unsigned long long>(n), dir.c_str());

  TFigure plainW = PlainWrite(base + ".raw", n, 1, "plain write(), one record per call");
  TFigure plainR = PlainRead(base + ".raw", n, 1, "plain read(), one record per call");
  // 682 records × 48 bytes = 32,736 bytes per call.
  TFigure chunkW = PlainWrite(base + ".raw", n, 682, "plain write(), 32 KB per call");
  TFigure chunkR = PlainRead(base + ".raw", n, 682, "plain read(), 32 KB per call");
  // The scans that follow read the table this append writes, so it must run before them.
  TFigure bulk = EngineAppend(base, n, true, "append, exclusive under the table lock");
  TFigure scanRA = EngineScan(base, n, true, "scan with the read-ahead buffer");
  TFigure scan = EngineScan(base, n, false, "scan record by record");
  // The shared append times a tenth of n, but at least 1, into its own "s" table; for n = 5, that
  // is 1 record.
  uint64_t sharedN = n / 10 ? n / 10 : 1;
  TFigure shared = EngineAppend(base + "s", sharedN, false, "append, shared (ClipLock, header each time)");

  for (const TFigure* f : {&plainW, &plainR, &chunkW, &chunkR, &bulk, &scanRA, &scan, &shared}) Print(*f, 48);
  auto ratio = [](const TFigure& engine, const TFigure& plain) {
    // Divides the engine's rate by the plain rate, so a ratio above 1 means the engine moved more
    // records per second.
    return (static_cast<double>(engine.records) / engine.seconds) / (static_cast<double>(plain.records) / plain.seconds);
  };
  std::printf("ratio append (bulk) / plain write per record:   %.2f\n", ratio(bulk, plainW));
  std::printf("ratio scan (read-ahead) / plain read per record: %.2f\n", ratio(scanRA, plainR));
  std::printf("ratio append (bulk) / plain write 32 KB:        %.2f\n", ratio(bulk, chunkW));
  std::printf("ratio scan (read-ahead) / plain read 32 KB:     %.2f\n", ratio(scanRA, chunkR));
  std::printf("ratio append (shared) / plain write per record: %.2f\n", ratio(shared, plainW));

  for (const char* ext : {".raw", ".DBF", "s.DBF"}) ::unlink((base + ext).c_str());
  return 0;
}
