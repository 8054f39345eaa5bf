// SHOPPER SEQ and SHOPPER DOLLARS: requests per second through the server over TCP (fsload, 1 and
// 20 connections) next to the same SQL statements run directly through our SQL layer in this
// process in one transaction per request, one disk sync (the limit), as ratios; the statements
// each committed on their own (two syncs) beside them. Then SHOPPER HISTORY on a TRACKLOG.DBF of 1,000,000 records:
// the time per request over TCP next to the same seek and listing in this process, and next to
// one read of the whole table (a request that read the whole table would take about that long).
// Last, when a Firebird server listens on 127.0.0.1:3050: SEQ and DOLLARS with one server and
// with two servers at once on one database there, as a ratio.
//
// Usage: shopper_bench [TRACKLOG records, default 1000000] [requests per figure, default 2000]
// Builds everything in a temporary folder; prints figures and never fails on time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/DM.h"
#include "db/DemoHome.h"
#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfTable.h"
#include "shopper/SDM.h"
#include "support/ServerProcess.h"

using namespace tallimo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kAccounts = 1000;         // TRACKER rows
constexpr int kLogAccounts = 100000;    // accounts in TRACKLOG.DBF
constexpr int kLinesPerAccount = 10;    // records per account: dockets of 3, 4 and 3 lines

double Seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

// The demo tables and kAccounts accounts in a new database: embedded when host is empty, else on
// the Firebird server at host.
void FillDatabase(const std::string& db, const std::string& host = "", const std::string& password = "") {
  const std::string name = host.empty() ? db : host + ":" + db;
  db::TSqlConnection::CreateDatabase(name, "SYSDBA", password);
  db::CreateDemoTables(name, "SYSDBA", password);
  db::TSqlConnection c;
  c.HostName = host.empty() ? "embedded" : host;
  c.Database = db;
  c.User = "SYSDBA";
  c.Password = password;
  c.Connect();
  // The count is written into the block: a parameter is bound as a cast, which EXECUTE BLOCK's
  // declaration does not take.
  c.ExecuteDirect(
      "EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < " + std::to_string(kAccounts) + ") DO BEGIN "
      "INSERT INTO TRACKER (ACCOUNTNUM, SURNAME, CLUB, DOLLAVAIL, TTL_PU_AMT, LST_PU_NUM) "
      "VALUES ('B' || LPAD(:I, 7, '0'), 'Surname' || :I, 'GOLD', 10, 0, 0); I = I + 1; END END");
  c.ExecuteDirect(
      "CREATE TABLE TRACKERCHANGELOG (OLD_NUMBER VARCHAR(16), NEW_NUMBER VARCHAR(16), "
      "CLERK VARCHAR(20), LOG_DATE DATE)");
  c.Disconnect();
}

std::string LogAccount(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "A%07d", i);
  return buf;
}

// TRACKLOG.DBF with `records` records, an account's records spread over the whole file, and its
// two indexes.
void FillTrackLog(const std::string& folder, long records) {
  dbf::TDbfBuilder b(folder + "TRACKLOG.DBF");
  b.AddField("ACCOUNTNUM", 'C', 16);
  b.AddField("PRODCODE", 'C', 16);
  b.AddField("GROUP", 'N', 3);
  b.AddField("SALEDATE", 'D');
  b.AddField("DESCRIPTIO", 'C', 30);
  b.AddField("DOCKET", 'C', 10);
  b.AddField("AMOUNT", 'N', 12, 2);
  b.AddField("QTY", 'N', 6);
  fs::remove(folder + "TRACKLOG.NTX");
  fs::remove(folder + "TRAKHIST.NTX");
  dbf::TDbfOpenOptions opt;
  opt.exclusive = true;
  opt.lockProtocol = dbf::TLockProtocol::ClipLock;
  dbf::TDbfTable t;
  t.Open(b.Create(), opt);
  t.LockTable();
  const dbf::TJulianDay base = dbf::JulianFromYmd(2025, 1, 1);
  for (long i = 0; i < records; ++i) {
    const int account = static_cast<int>(i % kLogAccounts);
    const int line = static_cast<int>(i / kLogAccounts);
    t.Blank();
    t.PutString(1, LogAccount(account));
    t.PutString(2, "TEA100");
    t.PutNumber(3, 1);
    t.PutDate(4, base + line);
    t.PutString(5, "Tea 100 bags");
    t.PutString(6, "D" + std::to_string(line < 3 ? 1 : line < 7 ? 2 : 3));
    t.PutNumber(7, 5.95);
    t.PutNumber(8, 1);
    t.Append();
  }
  t.UnlockTable();
  t.Close();
  dbf::TDbfDataSet d;
  d.SetDatabaseName(folder);
  d.SetTableName("TRACKLOG.DBF");
  d.exclusive = true;
  d.Open();
  d.CreateIndex("TRACKLOG.NTX", "", "(ACCOUNTNUM)", "", 1, 0);
  d.CreateIndex("TRAKHIST.NTX", "", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))", "", 1, 0);
  d.Close();
}

// The statements of SEQ and of a DOLLARS sale as the server runs them, run directly: requests per
// second. In one transaction per request (one disk sync, as the server does), or each statement
// committed on its own (two syncs).
double DirectRps(db::TDM& dm, bool dollars, int requests, bool oneTransaction = true) {
  db::TSqlQuery q(&dm.ZConnection);
  const std::string account = dollars ? "B0000002" : "B0000001";
  const char* lock = oneTransaction ? " with lock" : "";
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (oneTransaction) dm.ZConnection.StartTransaction(db::TIsolation::kReadCommitted);
    if (dollars) {
      q.SetSQL(std::string("select DOLLAVAIL, CLUB, TTL_PU_AMT from tracker where ACCOUNTNUM = ?") + lock);
      q.Params = {account};
      q.Open();
      q.Close();
      q.SetSQL(
          "update tracker set DOLLAVAIL = coalesce(DOLLAVAIL, 0) - ?, LST_PU_DTE = ?, "
          "LST_PU_AMT = ?, TTL_PU_AMT = ? where ACCOUNTNUM = ?");
      q.Params = {db::TSqlDecimal{0, 4}, shopper::Today(), db::TSqlDecimal{120000, 4},
                  db::TSqlDecimal{12000, 4}, account};
      q.ExecSQL();
    } else {
      q.SetSQL(std::string("select LST_PU_NUM from tracker where ACCOUNTNUM = ?") + lock);
      q.Params = {account};
      q.Open();
      const std::int64_t n = q.Fields(0).AsInteger() + 1;
      q.Close();
      q.SetSQL("update tracker set LST_PU_NUM = ? where ACCOUNTNUM = ?");
      q.Params = {n, account};
      q.ExecSQL();
    }
    if (oneTransaction) dm.ZConnection.Commit();
  }
  return requests / Seconds(start);
}

// The seek and listing of HISTORY in this process, without the server: seconds per request.
double DirectHistory(const std::string& folder, int requests) {
  std::mt19937 random(7);
  auto start = Clock::now();
  long lines = 0;
  for (int i = 0; i < requests; ++i) {
    dbf::TDbfDataSet d;
    d.SetDatabaseName(folder);
    d.SetTableName("TRACKLOG.DBF");
    d.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
    d.lockProtocol = dbf::TLockProtocol::ClipLock;
    d.Open();
    d.SetIndexName("TRAKHIST");
    const std::string account = LogAccount(static_cast<int>(random() % kLogAccounts));
    d.Find(account, false, true);
    for (; !d.Eof() && d.FieldText("ACCOUNTNUM") == account; d.Next()) {
      std::string line;
      for (const auto& f : d.Fields()) line += d.FieldText(f.name) + "\xA6";
      lines += !line.empty();
    }
    d.Close();
  }
  if (lines != static_cast<long>(requests) * kLinesPerAccount) std::fprintf(stderr, "listed %ld lines\n", lines);
  return Seconds(start) / requests;
}

// One read of every record of TRACKLOG.DBF in record order, through the dataset.
double WholeTableRead(const std::string& folder, long* count) {
  dbf::TDbfDataSet d;
  d.SetDatabaseName(folder);
  d.SetTableName("TRACKLOG.DBF");
  d.Open();
  auto start = Clock::now();
  *count = 0;
  for (d.First(); !d.Eof(); d.Next()) *count += !d.FieldText("ACCOUNTNUM").empty();
  const double s = Seconds(start);
  d.Close();
  return s;
}

bool ReadReply(int fd, std::string& buf, std::string& reply) {
  auto fill = [&]() {
    char tmp[1 << 16];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t eol;
  while ((eol = buf.find("\r\n")) == std::string::npos)
    if (!fill()) return false;
  std::string head = buf.substr(0, eol);
  if (head.size() > 2 && head[0] == 'B' && head[1] == '\xA6') {
    size_t count = std::strtoul(head.c_str() + 2, nullptr, 10);
    while (buf.size() < eol + 2 + count)
      if (!fill()) return false;
    reply = buf.substr(eol + 2, count);
    buf.erase(0, eol + 2 + count);
  } else {
    reply = head;
    buf.erase(0, eol + 2);
  }
  return true;
}

// HISTORY of random accounts over one TCP connection: seconds per request.
double TcpHistory(int port, int requests) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  std::mt19937 random(7);
  std::string buf, reply;
  auto start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const std::string req = "SHOPPER\xA6HISTORY\xA6" + LogAccount(static_cast<int>(random() % kLogAccounts)) +
                            "\xA6" "0\r\n";
    ::send(fd, req.data(), req.size(), 0);
    if (!ReadReply(fd, buf, reply)) break;
    long lines = 0;
    for (char ch : reply) lines += ch == '\n';
    if (lines != 5 + kLinesPerAccount) std::fprintf(stderr, "reply: %.300s\n", reply.c_str());
  }
  const double s = Seconds(start) / requests;
  ::close(fd);
  return s;
}

// fsload's requests per second for one request, or -1.
double LoadRps(int port, int connections, int requests, const std::string& fields) {
  const std::string cmd = std::string(TALLIMO_FSLOAD_EXE) + " --port " + std::to_string(port) + " -c " +
                          std::to_string(connections) + " -n " + std::to_string(requests / connections) +
                          " --sep '|' '" + fields + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512] = "";
  std::string out;
  while (std::fgets(line, sizeof line, p)) out += line;
  ::pclose(p);
  const size_t at = out.find(" rps=");
  const size_t errors = out.find(" errors=0 ");
  if (at == std::string::npos || errors == std::string::npos) {
    std::fprintf(stderr, "fsload: %s\n", out.c_str());
    return -1;
  }
  return std::atof(out.c_str() + at + 5);
}

// The Firebird server on 127.0.0.1:3050 and its SYSDBA password (TALLIMO_FB_PASSWORD, else the
// server's password file): false when there is none.
bool FirebirdServer(std::string* password) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(3050);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  if (!up) return false;
  if (const char* env = std::getenv("TALLIMO_FB_PASSWORD")) {
    *password = env;
    return true;
  }
  std::ifstream in("/etc/firebird/3.0/SYSDBA.password");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ISC_PASSWORD=", 0) != 0) continue;
    std::string v = line.substr(13);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    *password = v;
    return true;
  }
  return false;
}

// SEQ and DOLLARS with one server, and with two servers at once on one database of the Firebird
// server at 127.0.0.1:3050 (the tills of each server on accounts of their own, 20 connections
// each): requests per second in all, and the ratio of two servers to one.
void SeveralServers(const fs::path& dir, int requests) {
  std::string password;
  if (!FirebirdServer(&password)) {
    std::printf("\nTwo servers: no Firebird server on 127.0.0.1:3050 with a known password, not measured\n");
    return;
  }
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  // The Firebird server's own user makes and writes the database file.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  fs::permissions(shared, fs::perms::all);
  const std::string db = (shared / "POS.fdb").string();
  FillDatabase(db, "127.0.0.1", password);
  std::array<tallimo::test::TServerProcess, 2> servers;
  for (auto& s : servers) {
    db::CreateDemoDataTables(s.DataDir());
    std::ofstream(s.Home() + "/tallimo.ini")
        << "[Sql]\nProvider=0\n[Firebird]\nHost=127.0.0.1\nUser=SYSDBA\nPassword=" << password
        << "\nDatabase=" << db << "\n[DB]\ndb_version=99\n";
    s.with_sql = true;
    if (!s.Start()) {
      std::fprintf(stderr, "a server did not start: %s\n", s.Output().c_str());
      return;
    }
    LoadRps(s.Port(), 1, 20, "SHOPPER|SEQ|B0000009");  // the first request connects to the database
  }
  // Requests per second of one server alone, and of both at once (all requests over the time
  // until both have finished).
  auto both = [&](const std::string& a, const std::string& b, int n) {
    const auto start = Clock::now();
    std::thread other([&] { LoadRps(servers[1].Port(), 20, n, b); });
    LoadRps(servers[0].Port(), 20, n, a);
    other.join();
    return 2 * n / Seconds(start);
  };
  double seq1 = 0, seq2 = 0, dollars1 = 0, dollars2 = 0;
  for (int round = 0; round < 3; ++round) {
    const int n = requests / 3;
    seq1 = std::max(seq1, LoadRps(servers[0].Port(), 20, n, "SHOPPER|SEQ|B0000001"));
    seq2 = std::max(seq2, both("SHOPPER|SEQ|B0000001", "SHOPPER|SEQ|B0000003", n));
    dollars1 = std::max(dollars1, LoadRps(servers[0].Port(), 20, n, "SHOPPER|DOLLARS|B0000002|12|0|12"));
    dollars2 = std::max(dollars2, both("SHOPPER|DOLLARS|B0000002|12|0|12", "SHOPPER|DOLLARS|B0000004|12|0|12", n));
  }
  for (auto& s : servers) s.Stop();
  std::printf("\nOne database on the Firebird server at 127.0.0.1:3050, 20 connections per server:\n");
  std::printf("%-44s %10s %10s\n", "", "req/s", "ratio");
  std::printf("%-44s %10.0f\n", "SHOPPER SEQ, one server", seq1);
  std::printf("%-44s %10.0f %10.2f\n", "SHOPPER SEQ, two servers at once", seq2, seq2 / seq1);
  std::printf("%-44s %10.0f\n", "SHOPPER DOLLARS, one server", dollars1);
  std::printf("%-44s %10.0f %10.2f\n", "SHOPPER DOLLARS, two servers at once", dollars2, dollars2 / dollars1);
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 2000;
  char tmpl[] = "/tmp/tallimo_shopper_bench_XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  const std::string home = (dir / "server").string(), data = home + "/data/";
  fs::create_directories(dir / "direct");
  fs::create_directories(data);
  const std::string directDb = (dir / "direct" / "POS.fdb").string();

  auto t0 = Clock::now();
  FillDatabase(directDb);
  db::CreateDemoDataTables(data);
  FillTrackLog(data, records);
  std::printf("generated %d accounts and a TRACKLOG.DBF of %ld records in %.1f s\n", kAccounts, records,
              Seconds(t0));

  const double directHistory = DirectHistory(data, 200);
  long count = 0;
  const double wholeTable = WholeTableRead(data, &count);

  // The server on a copy of the database (the embedded engine locks its file to one process).
  fs::copy_file(directDb, dir / "server" / "POS.fdb");
  {
    std::ofstream ini(dir / "server" / "tallimo.ini");
    ini << "[Sql]\nProvider=0\n[Firebird]\nHost=embedded\nUser=SYSDBA\n[DB]\ndb_version=99\n";
    std::ofstream alias(dir / "server" / "DbfAlias.cfg");
    alias << "[Alias]\nPOSPATH=" << data << "\n";
  }
  // The server shows every request and reply on its standard output; TServerProcess drains it.
  tallimo::test::TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start: %s\n", server.Output().c_str());
    fs::remove_all(dir);
    return 1;
  }
  const int port = server.Port();
  LoadRps(port, 1, 50, "SHOPPER|SEQ|B0000001");  // the first request connects to the database
  // Each commit waits for a disk sync, whose time varies with the machine's other work: the figures
  // are taken in alternating rounds, the limit in this process on its own copy of the database
  // beside the server, and the best of each kept.
  // Per request: the limit (best of the rounds), the statements each committed (two syncs), the
  // server at 1 and 20 connections, and the ratio of each round's pair (the server's figure over
  // the limit taken just before it): the machine's other work moves both alike within a round, so
  // their median swings less than the ratio of the best of each.
  struct TFigures {
    TFigures(const char* n, bool d, const char* r) : name(n), dollars(d), request(r) {}
    const char* name;
    bool dollars;
    const char* request;
    double limit = 0, twoSyncs = 0, one = 0, twenty = 0;
    std::vector<double> pairs1, pairs20;
  };
  TFigures figures[] = {{"SEQ", false, "SHOPPER|SEQ|B0000001"},
                        {"DOLLARS", true, "SHOPPER|DOLLARS|B0000002|12|0|12"}};
  const int rounds = std::max(3, requests / 100);
  {
    db::TDM dm(nullptr, (dir / "direct").string());
    dm.ZConnection.HostName = "embedded";
    dm.ZConnection.User = "SYSDBA";
    DirectRps(dm, false, 50);  // connect and warm up
    for (int round = 0; round < rounds; ++round) {
      const int n = requests / rounds;
      for (TFigures& f : figures) {
        const double limit = DirectRps(dm, f.dollars, n);
        f.limit = std::max(f.limit, limit);
        f.twoSyncs = std::max(f.twoSyncs, DirectRps(dm, f.dollars, n, false));
        const double one = LoadRps(port, 1, n, f.request);
        const double twenty = LoadRps(port, 20, n, f.request);
        f.one = std::max(f.one, one);
        f.twenty = std::max(f.twenty, twenty);
        f.pairs1.push_back(one / limit);
        f.pairs20.push_back(twenty / limit);
      }
    }
    dm.ZConnection.Disconnect();
  }
  TcpHistory(port, 20);
  const double tcpHistory = TcpHistory(port, 200);
  server.Stop();

  auto line = [](const std::string& text, double rps, double limit) {
    if (limit > 0) std::printf("%-44s %10.0f %10.2f\n", text.c_str(), rps, rps / limit);
    else std::printf("%-44s %10.0f\n", text.c_str(), rps);
  };
  std::printf("\n%-44s %10s %10s\n", "", "req/s", "ratio");
  for (const TFigures& f : figures) {
    const std::string name = f.name;
    line(name + " statements in one transaction (limit)", f.limit, 0);
    line(name + " statements each committed (two syncs)", f.twoSyncs, f.limit);
    line("SHOPPER " + name + " over TCP, 1 connection", f.one, f.limit);
    line("SHOPPER " + name + " over TCP, 20 connections", f.twenty, f.limit);
  }
  std::printf("\nratio of each round's pair (server / the limit just before it), %d rounds of %d requests:\n",
              rounds, requests / rounds);
  auto pairs = [](const std::string& text, std::vector<double> r) {
    std::sort(r.begin(), r.end());
    const double median = r.size() % 2 ? r[r.size() / 2] : (r[r.size() / 2 - 1] + r[r.size() / 2]) / 2;
    std::printf("%-44s %10.2f  (%.2f to %.2f)\n", text.c_str(), median, r.front(), r.back());
  };
  for (const TFigures& f : figures) {
    pairs(std::string("SHOPPER ") + f.name + ", 1 connection: median", f.pairs1);
    pairs(std::string("SHOPPER ") + f.name + ", 20 connections: median", f.pairs20);
  }
  std::printf("\nSHOPPER HISTORY, %ld records, %d lines per account:\n", count, kLinesPerAccount);
  std::printf("%-44s %10.3f ms\n", "seek and listing in process (limit)", directHistory * 1e3);
  std::printf("%-44s %10.3f ms  ratio to the limit %.2f\n", "per request over TCP", tcpHistory * 1e3,
              directHistory / tcpHistory);
  std::printf("%-44s %10.3f ms  (a request takes %.5f of it)\n", "one read of the whole table", wholeTable * 1e3,
              tcpHistory / wholeTable);
  std::fflush(stdout);
  SeveralServers(dir, requests);
  fs::remove_all(dir);
  return 0;
}
