// DBF APPEND and REINDEX through the server over TCP, each next to the table engine doing the
// same work without the server, in the same run:
//   1. DBF APPEND of N rows (default 10,000) in one request into TRACKLOG with its two indexes,
//      next to `dbftool append` of the same rows into a copy of the same table (rows/s, ratio);
//   2. REINDEX with a TRACKLOG of M records (default 1,000,000), next to the engine's own pack
//      and index builds of the same table and keys in this process (seconds, ratio).
//
// Usage: dbf_maintenance_bench [appendRows] [tracklogRecords]. Works in a temporary folder;
// reports figures, never fails on time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "support/ServerProcess.h"

using namespace tallimo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kSep = "\xA6";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// TRACKLOG.DBF as the shop writes it (with its memo file), `records` records, every 997th
// deleted, every 37th with a memo text.
void MakeTracklog(const std::string& folder, uint32_t records) {
  dbf::TDbfBuilder b(folder + "TRACKLOG.DBF");
  b.AddField("ACCOUNTNUM", 'C', 16);
  b.AddField("PRODCODE", 'C', 13);
  b.AddField("GROUP", 'N', 3);
  b.AddField("SALEDATE", 'D');
  b.AddField("DESCRIPTIO", 'C', 40);
  b.AddField("DOCKET", 'C', 10);
  b.AddField("AMOUNT", 'N', 10, 2);
  b.AddField("QTY", 'N', 6);
  b.AddField("NOTES", 'M');
  b.Create();
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(folder);
  ds.SetTableName("TRACKLOG.DBF");
  ds.exclusive = true;
  ds.Open();
  char text[32];
  uint32_t seed = 12345;
  for (uint32_t i = 1; i <= records; ++i) {
    seed = seed * 1103515245u + 12345u;
    ds.Append();
    std::snprintf(text, sizeof text, "%016u", (seed >> 8) % 200000u);
    ds.SetFieldValue("ACCOUNTNUM", std::string(text));
    ds.SetFieldValue("SALEDATE", dbf::TDbfDate{dbf::JulianFromYmd(2013 + static_cast<int>(i % 3),
                                                                  1 + static_cast<int>(i % 12),
                                                                  1 + static_cast<int>(i % 28))});
    ds.SetFieldValue("DESCRIPTIO", std::string("Caf\xE9 cr\xE8me"));
    ds.SetFieldValue("AMOUNT", static_cast<double>(i % 10000) / 100);
    ds.SetFieldValue("QTY", static_cast<int64_t>(1 + i % 5));
    if (i % 37 == 0) ds.SetFieldValue("NOTES", std::string(100 + i % 400, 'n'));
    ds.Post();
    if (i % 997 == 0) ds.Delete();
  }
}

// An empty index of each general key, so that the tables have their files.
void MakeIndexes(const std::string& folder, const std::string& table, const std::vector<std::pair<std::string, std::string>>& keys) {
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(folder);
  ds.SetTableName(table);
  ds.Open();
  for (const auto& [file, key] : keys) ds.CreateIndex(file, "", key, "", 1, 0);
}

const std::vector<std::pair<std::string, std::string>> kTracklogKeys = {
    {"TRACKLOG.NTX", "(ACCOUNTNUM)"}, {"TRAKHIST.NTX", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))"}};

void CopyTracklog(const std::string& from, const std::string& to) {
  fs::create_directories(to);
  for (const char* f : {"TRACKLOG.DBF", "TRACKLOG.DBT", "TRACKLOG.NTX", "TRAKHIST.NTX"})
    fs::copy_file(from + f, to + f, fs::copy_options::overwrite_existing);
}

// Reads lines up to the first status line; returns it with "|" for "¦" (empty when the
// connection ends), and counts the PROGRESS lines before it.
std::string StatusLine(test::TClient& client, int* progress) {
  for (;;) {
    bool ok = false;
    std::string line = client.ReadLine(&ok);
    if (!ok) return "";
    if (line.rfind("STAT" + kSep, 0) == 0) {
      for (char& c : line)
        if (c == kSep[0]) c = '|';
      return line;
    }
    if (progress && line.rfind("PROGRESS" + kSep, 0) == 0) ++*progress;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int appendRows = argc > 1 ? std::atoi(argv[1]) : 10000;
  const uint32_t tracklogRecords = argc > 2 ? static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 1000000;
  char tmpl[] = "/tmp/tallimo_maint_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = std::string(tmpl) + "/";

  // ---- 1. DBF APPEND of appendRows rows into TRACKLOG with both indexes (10,000 records in it)
  const std::string base = dir + "base/";
  fs::create_directories(base);
  MakeTracklog(base, 10000);
  MakeIndexes(base, "TRACKLOG.DBF", kTracklogKeys);
  std::string request, toolInput;
  {
    std::string payload = "DBF" + kSep + "APPEND" + kSep + "TRACKLOG\r\nINDEX=TRACKLOG,TRAKHIST\r\nDATA\r\n" +
                          "ACCOUNTNUM" + kSep + "SALEDATE" + kSep + "DESCRIPTIO" + kSep + "AMOUNT" + kSep + "QTY\r\n";
    char line[160];
    for (int i = 1; i <= appendRows; ++i) {
      std::snprintf(line, sizeof line, "%016d%s%d/%d/2024%sCaf\xE9 cr\xE8me %d%s%d.%02d%s%d\r\n", (i * 7919) % 300000,
                    kSep.c_str(), 1 + i % 28, 1 + i % 12, kSep.c_str(), i, kSep.c_str(), i % 100, i % 100,
                    kSep.c_str(), 1 + i % 5);
      payload += line;
      std::snprintf(line, sizeof line, "%016d\t\t\t%02d/%02d/2024\tCaf\xC3\xA9 cr\xC3\xA8me %d\t\t%d.%02d\t%d\n",
                    (i * 7919) % 300000, 1 + i % 28, 1 + i % 12, i, i % 100, i % 100, 1 + i % 5);
      toolInput += line;
    }
    payload += kSep + "DATA\r\n";
    request = "B" + kSep + std::to_string(payload.size()) + kSep + "C\r\n" + payload;
  }

  // The reference: dbftool append of the same rows (the shop's lock protocol, both indexes).
  CopyTracklog(base, dir + "tool/");
  std::ofstream(dir + "tool.txt", std::ios::binary) << toolInput;
  const std::string cmd = std::string("'") + TALLIMO_DBFTOOL + "' append '" + dir + "tool/TRACKLOG.DBF' --index '" +
                          dir + "tool/TRACKLOG.NTX," + dir + "tool/TRAKHIST.NTX' < '" + dir + "tool.txt' > /dev/null";
  auto t0 = Clock::now();
  const int toolStatus = std::system(cmd.c_str());
  const double toolSeconds = Seconds(t0, Clock::now());

  double appendSeconds = 0;
  std::string appendStatus;
  {
    test::TServerProcess server;
    CopyTracklog(base, server.DataDir());
    if (!server.Start()) {
      std::fprintf(stderr, "the server did not start\n%s", server.Output().c_str());
      return 1;
    }
    test::TClient client(server.Port());
    client.SetTimeout(600000);
    t0 = Clock::now();
    client.Send(request);
    appendStatus = StatusLine(client, nullptr);
    appendSeconds = Seconds(t0, Clock::now());
  }
  std::printf("DBF APPEND, %d rows, 2 indexes, one request over TCP: %9.0f rows/s  (%s)\n", appendRows,
              appendRows / appendSeconds, appendStatus.substr(0, appendStatus.find('|', 5)).c_str());
  std::printf("dbftool append, the same rows                       : %9.0f rows/s  (exit %d)\n",
              appendRows / toolSeconds, toolStatus);
  std::printf("ratio DBF APPEND / dbftool append                   : %.2f\n", toolSeconds / appendSeconds);

  // ---- 2. REINDEX with a TRACKLOG of tracklogRecords records
  const std::string big = dir + "big/";
  fs::create_directories(big);
  t0 = Clock::now();
  MakeTracklog(big, tracklogRecords);
  MakeIndexes(big, "TRACKLOG.DBF", kTracklogKeys);
  std::printf("generated a TRACKLOG of %u records in %.1f s\n", tracklogRecords, Seconds(t0, Clock::now()));
  // The small tables of the other general indexes.
  for (const char* table : {"CLUB.DBF", "TRACKER.DBF"}) {
    dbf::TDbfBuilder b(big + table);
    b.AddField(std::string(table) == "CLUB.DBF" ? "CLUB" : "ACCOUNTNUM", 'C', 16);
    b.AddField("SURNAME", 'C', 20);
    b.Create();
  }
  CopyTracklog(big, dir + "engine/");

  // The reference: the engine's pack and index builds of the same table and keys.
  double enginePack = 0, engineBuild = 0;
  {
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(dir + "engine/");
    ds.SetTableName("TRACKLOG.DBF");
    ds.exclusive = true;
    ds.lockProtocol = dbf::TLockProtocol::ClipLock;
    ds.Open();
    t0 = Clock::now();
    ds.Pack();
    const auto t1 = Clock::now();
    for (const auto& [file, key] : kTracklogKeys) ds.CreateIndex(file, "", key, "", 1, 0);
    enginePack = Seconds(t0, t1);
    engineBuild = Seconds(t1, Clock::now());
  }

  double reindexSeconds = 0;
  int progressLines = 0;
  std::string reindexStatus;
  {
    test::TServerProcess server;
    for (const auto& entry : fs::directory_iterator(big))
      fs::rename(entry.path(), server.DataDir() + entry.path().filename().string());
    if (!server.Start()) {
      std::fprintf(stderr, "the server did not start\n%s", server.Output().c_str());
      return 1;
    }
    test::TClient client(server.Port());
    client.SetTimeout(3600000);
    t0 = Clock::now();
    client.Send("REINDEX\r\n");
    reindexStatus = StatusLine(client, &progressLines);
    reindexSeconds = Seconds(t0, Clock::now());
  }
  std::printf("REINDEX over TCP (%d PROGRESS lines)                 : %7.2f s  (%s)\n", progressLines, reindexSeconds,
              reindexStatus.substr(0, reindexStatus.find('|', 5)).c_str());
  std::printf("engine in process: pack %.2f s + two index builds %.2f s : %7.2f s\n", enginePack, engineBuild,
              enginePack + engineBuild);
  std::printf("ratio REINDEX / engine pack + builds                : %.2f\n", reindexSeconds / (enginePack + engineBuild));
  std::printf("ratio REINDEX / engine index builds alone           : %.2f\n", reindexSeconds / engineBuild);
  fs::remove_all(dir);
  return 0;
}
