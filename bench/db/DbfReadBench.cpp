// DBF READ of a 100,000-row TRACKER: rows per second through the server over TCP, next to the
// same rows read directly through the client library in this process (the limit), as a ratio.
//
// Usage: dbf_read_bench [rows] [rounds]. Builds an embedded POS.fdb in a temporary folder,
// reads it in process, then starts the server (a second process) on a copy and reads it
// through a TCP connection. Reports figures; never fails on time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "db/DM.h"
#include "db/DemoHome.h"
#include "support/ServerProcess.h"

using namespace tallimo::db;
using namespace tallimo::net;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

void Fill(const std::string& db, int rows) {
  TSqlConnection::CreateDatabase(db, "SYSDBA", "");
  CreateDemoTables(db, "SYSDBA", "");
  TSqlConnection c;
  c.HostName = "embedded";
  c.Database = db;
  c.User = "SYSDBA";
  c.Connect();
  c.ExecuteDirect("DELETE FROM TRACKER");
  // The count is written into the block: a parameter is bound as a cast, which a block's
  // declarations do not take.
  c.ExecuteDirect(
      "EXECUTE BLOCK AS DECLARE N INTEGER = " + std::to_string(rows) +
      "; DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
      "INSERT INTO TRACKER (ACCOUNTNUM, TITLE, FIRSTNAME, SURNAME, ADDRESS1, SUBURB, POSTCODE, "
      "PHONE, JOINDATE, DOLLAVAIL, CLUB, TTL_PU_AMT, LST_PU_DTE, LST_PU_AMT, LST_PU_NUM, OFFRITEM) "
      "VALUES (LPAD(:I, 8, '0'), 'Mrs', 'First' || :I, 'Surname' || :I, :I || ' High Street', "
      "'Carlton', '3053', '03 9000 0000', DATEADD(MOD(:I, 3000) DAY TO DATE '2015-01-01'), "
      "MOD(:I, 1000) / 4.0, IIF(MOD(:I, 2) = 0, 'GOLD', 'SILVER'), MOD(:I, 77), CURRENT_DATE, "
      "12.3456, :I, MOD(:I, 5)); I = I + 1; END END");
  c.Disconnect();
}

struct InProcess {
  double fetchRps = 0;
  double listRps = 0;
};

InProcess ReadInProcess(const std::string& db, int rounds) {
  TDM dm(nullptr, fs::path(db).parent_path().string());
  dm.ZConnection.HostName = "embedded";
  dm.ZConnection.User = "SYSDBA";
  InProcess out;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    auto q = dm.OpenQuery("SELECT * FROM TRACKER");
    long n = 0;
    for (q->First(); !q->Eof(); q->Next()) ++n;
    auto t1 = Clock::now();
    std::string desc, names;
    TDM::FieldsOf(*q, "", desc, names);
    const auto listed = TDM::ListedFields(*q, TAwkParser('\xA6', names));
    size_t bytes = 0;
    for (q->First(); !q->Eof(); q->Next()) bytes += TDM::RecordLine(listed).size();
    auto t2 = Clock::now();
    out.fetchRps = std::max(out.fetchRps, static_cast<double>(n) / Seconds(t0, t1));
    out.listRps = std::max(out.listRps, static_cast<double>(n) / Seconds(t0, t2));
  }
  dm.ZConnection.Disconnect();
  return out;
}

// Reads one reply from the socket: a line, or a block "B¦count¦C" CR LF + count bytes.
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

}  // namespace

int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/tallimo_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  fs::create_directories(dir / "direct");
  fs::create_directories(dir / "server" / "data");
  const std::string directDb = (dir / "direct" / "POS.fdb").string();

  auto tf = Clock::now();
  Fill(directDb, rows);
  std::printf("generated %d TRACKER rows in %.1f s\n", rows, Seconds(tf, Clock::now()));
  InProcess local = ReadInProcess(directDb, rounds);

  // The server on a copy of the same database (the embedded engine locks its file).
  fs::copy_file(directDb, dir / "server" / "POS.fdb");
  {
    std::ofstream ini(dir / "server" / "tallimo.ini");
    ini << "[Sql]\nProvider=0\n[Firebird]\nHost=embedded\nUser=SYSDBA\n[DB]\ndb_version=99\n";
    std::ofstream alias(dir / "server" / "DbfAlias.cfg");
    alias << "[Alias]\nPOSPATH=" << (dir / "server" / "data").string() << "/\n";
  }
  tallimo::test::TServerProcess server;
  server.SetHome((dir / "server").string());
  server.with_sql = true;
  if (!server.Start()) {
    std::fprintf(stderr, "the server did not start: %s\n", server.Output().c_str());
    fs::remove_all(dir);
    return 1;
  }
  const int port = server.Port();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  double tcpRps = 0;
  double handlerRps = 0;  // by the milliseconds of the reply's status line: the handler alone
  size_t replyBytes = 0;
  std::string buf, reply;
  for (int r = 0; r < rounds + 1; ++r) {  // the first round connects to the database
    const std::string req = "DBF\xA6READ\xA6TRACKER\r\n";
    auto t0 = Clock::now();
    ::send(fd, req.data(), req.size(), 0);
    if (!ReadReply(fd, buf, reply)) break;
    auto t1 = Clock::now();
    long lines = 0;
    for (char ch : reply) lines += ch == '\n';
    long got = lines - 5;  // title, DATA, descriptor, |DATA, status
    if (r > 0) tcpRps = std::max(tcpRps, static_cast<double>(got) / Seconds(t0, t1));
    const size_t stat = reply.rfind("STAT\xA6OK\xA6");
    const double ms = stat == std::string::npos ? 0 : std::atof(reply.c_str() + stat + 8);
    if (r > 0 && ms > 0) handlerRps = std::max(handlerRps, static_cast<double>(got) * 1000.0 / ms);
    replyBytes = reply.size();
    if (got != rows) std::fprintf(stderr, "reply held %ld rows: %.200s\n", got, reply.c_str());
  }
  ::close(fd);
  server.Stop();
  fs::remove_all(dir);

  std::printf("in process, fetch only        : %10.0f rows/s\n", local.fetchRps);
  std::printf("in process, fetch + listing   : %10.0f rows/s\n", local.listRps);
  std::printf("DBF READ over TCP (%zu bytes): %10.0f rows/s\n", replyBytes, tcpRps);
  std::printf("DBF READ, its handler alone    : %10.0f rows/s\n", handlerRps);
  if (local.fetchRps > 0)
    std::printf("ratio TCP / in-process fetch   : %.2f\n", tcpRps / local.fetchRps);
  if (local.listRps > 0)
    std::printf("ratio TCP / in-process listing : %.2f\n", tcpRps / local.listRps);
  return 0;
}
