// TALLIMO_BENCH_OWN_MAIN
// Key evaluation speed: the TRAKHIST key "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))" evaluated by the
// expression engine over every record of a generated table, next to a hand-written function that
// builds the same key bytes from the record (the limit). Prints evaluations per second of both and
// their ratio; never fails on time.
//
//   expr_bench [RECORDS] [PASSES]      (defaults 20000 records, 50 passes)
//
// Two figures: "image" evaluates keys from record images held in memory (the cost of the
// expression alone); "read" includes TDbfTable::Read of each record with the read-ahead buffer on,
// as an index build does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfTable.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpTableSource.h"
#include "dbf/Values.h"

namespace dbf = tallimo::dbf;

namespace {

using Clock = std::chrono::steady_clock;

// The hand-written key: 16 bytes of account upper-cased, then the date's 8 digits when the field
// holds a valid date, else 8 spaces.
struct TUpper {
  char map[256];
  TUpper() {
    for (int c = 0; c < 256; ++c) map[c] = dbf::AsciiUpperChar(static_cast<char>(c));
  }
};
const TUpper kUpper;

bool ValidDate(int y, int m, int d) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap);
}

void HandKey(const char* rec, const dbf::TDbfField& account, const dbf::TDbfField& date,
             std::string& key) {
  key.resize(account.width + 8);
  const char* a = rec + account.offset;
  for (uint32_t i = 0; i < account.width; ++i) key[i] = kUpper.map[static_cast<unsigned char>(a[i])];
  const char* d = rec + date.offset;
  char* out = key.data() + account.width;
  int y = 0, m = 0, day = 0;
  bool digits = true;
  for (int i = 0; i < 8; ++i) digits &= d[i] >= '0' && d[i] <= '9';
  if (digits) {
    y = (d[0] - '0') * 1000 + (d[1] - '0') * 100 + (d[2] - '0') * 10 + (d[3] - '0');
    m = (d[4] - '0') * 10 + (d[5] - '0');
    day = (d[6] - '0') * 10 + (d[7] - '0');
  }
  if (digits && ValidDate(y, m, day))
    std::copy(d, d + 8, out);
  else
    std::fill(out, out + 8, ' ');
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  int records = argc > 1 ? std::atoi(argv[1]) : 20000;
  int passes = argc > 2 ? std::atoi(argv[2]) : 50;
  if (records < 1 || passes < 1) {
    std::fprintf(stderr, "usage: expr_bench [RECORDS] [PASSES]\n");
    return 2;
  }
  namespace fs = std::filesystem;
  char tmpl[] = "/tmp/expr_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  std::string file = (dir / "TRACKLOG.DBF").string();
  dbf::TDbfBuilder builder(file);
  builder.AddField("ACCOUNTNUM", 'C', 16);
  builder.AddField("SALEDATE", 'D');
  builder.AddField("AMOUNT", 'N', 10, 2);
  builder.Create();

  dbf::TDbfTable table;
  table.Open(file);
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xFFFFFF; };
  for (int i = 0; i < records; ++i) {
    table.Blank();
    char acc[17];
    std::snprintf(acc, sizeof acc, "%c%c%06u", 'a' + next() % 26, 'A' + next() % 26, next() % 1000000);
    table.PutString(1, acc);
    if (next() % 30 != 0) table.PutDate(2, dbf::JulianFromYmd(2013 + next() % 3, 1 + next() % 12, 1 + next() % 28));
    table.PutNumber(3, (next() % 100000) / 100.0);
    table.Append();
  }

  const dbf::TDbfField& account = table.FieldByName("ACCOUNTNUM");
  const dbf::TDbfField& date = table.FieldByName("SALEDATE");
  std::vector<std::string> images;
  for (auto s = table.Read(dbf::kReadFirst); s == dbf::TDbfState::Browse; s = table.Read(dbf::kReadNext))
    images.emplace_back(table.Record(), table.RecordLength());

  dbf::TExpTableSource source(table);
  dbf::TExpHandler handler;
  const char* expression = std::getenv("EXPR_BENCH_KEY");  // another key, for comparisons
  handler.Compile(expression ? expression : "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))", &source, true);
  table.Read(dbf::kReadFirst);
  dbf::TExpKeyInfo info = handler.KeyInfo();

  // Both must build the same bytes.
  std::string a, b;
  for (const std::string& img : images) {
    source.UseImage(img.data());
    handler.EvaluateKey(info, a);
    HandKey(img.data(), account, date, b);
    if (a != b && !expression) {
      std::fprintf(stderr, "keys differ: [%s] [%s]\n", a.c_str(), b.c_str());
      return 1;
    }
  }

  // Each figure is the best of five runs, so that other work on the machine disturbs it less.
  size_t checksum = 0;
  auto best = [](auto&& run) {
    double rate = 0;
    for (int rep = 0; rep < 5; ++rep) {
      auto t0 = Clock::now();
      double n = run();
      rate = std::max(rate, n / Seconds(t0, Clock::now()));
    }
    return rate;
  };
  double exprRate = best([&] {
    for (int p = 0; p < passes; ++p)
      for (const std::string& img : images) {
        source.UseImage(img.data());
        handler.EvaluateKey(info, a);
        checksum += static_cast<unsigned char>(a[3]);
      }
    return static_cast<double>(images.size()) * passes;
  });
  double handRate = best([&] {
    for (int p = 0; p < passes; ++p)
      for (const std::string& img : images) {
        HandKey(img.data(), account, date, b);
        checksum += static_cast<unsigned char>(b[3]);
      }
    return static_cast<double>(images.size()) * passes;
  });
  source.UseImage(nullptr);

  int readPasses = std::max(1, passes / 5);
  table.SetReadAhead(true);
  double exprRead = best([&] {
    for (int p = 0; p < readPasses; ++p)
      for (auto s = table.Read(dbf::kReadFirst); s == dbf::TDbfState::Browse; s = table.Read(dbf::kReadNext)) {
        handler.EvaluateKey(info, a);
        checksum += static_cast<unsigned char>(a[3]);
      }
    return static_cast<double>(images.size()) * readPasses;
  });
  double handRead = best([&] {
    for (int p = 0; p < readPasses; ++p)
      for (auto s = table.Read(dbf::kReadFirst); s == dbf::TDbfState::Browse; s = table.Read(dbf::kReadNext)) {
        HandKey(table.Record(), account, date, b);
        checksum += static_cast<unsigned char>(b[3]);
      }
    return static_cast<double>(images.size()) * readPasses;
  });
  table.Close();
  fs::remove_all(dir);

  std::printf("key (UPPER(ACCOUNTNUM)+DTOS(SALEDATE)), %zu records, checksum %zu\n", images.size(),
              checksum);
  std::printf("image: expression %.0f keys/s, hand-written %.0f keys/s, ratio %.3f\n", exprRate,
              handRate, exprRate / handRate);
  std::printf("read:  expression %.0f keys/s, hand-written %.0f keys/s, ratio %.3f\n", exprRead,
              handRead, exprRead / handRead);
  return 0;
}
