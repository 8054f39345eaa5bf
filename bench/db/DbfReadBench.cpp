// DBF READ of a 100,000-row TRACKER: rows per second through the server over TCP, next to the
// same rows read directly through the client library in this process (the limit), as a ratio.
//
// Usage: dbf_read_bench [rows] [rounds]. Builds an embedded POS.fdb in a temporary folder, starts
// the server (a second process) on a copy, and reads the table in rounds that alternate between
// this process and a TCP connection to the server; BEFORE=path of another build of tallimo adds a
// second server read in the same rounds. Reports figures (the best round of each, and CPU time
// per row); never fails on time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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

// CPU time of this process so far, in seconds (the in-process reads run on its threads alone).
double ProcessCpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of all the threads of process pid so far, in seconds (finer than the clock ticks).
double ThreadsCpu(pid_t pid) {
  double total = 0;
  const fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// The best of the rounds, and the CPU time per row of the best round by CPU.
struct TFigure {
  double rps = 0;
  double cpuPerRow = 0;
  void Add(long rows, double seconds, double cpu) {
    if (rows <= 0 || seconds <= 0) return;
    rps = std::max(rps, static_cast<double>(rows) / seconds);
    const double perRow = cpu / static_cast<double>(rows);
    if (cpuPerRow == 0 || perRow < cpuPerRow) cpuPerRow = perRow;
  }
};

struct TInProcess {
  explicit TInProcess(const std::string& db) : dm(nullptr, fs::path(db).parent_path().string()) {
    dm.ZConnection.HostName = "embedded";
    dm.ZConnection.User = "SYSDBA";
  }
  ~TInProcess() { dm.ZConnection.Disconnect(); }
  // One round: the fetch, then the listing text of the same rows.
  void Round(bool counted) {
    const double c0 = ProcessCpu();
    auto t0 = Clock::now();
    auto q = dm.OpenQuery("SELECT * FROM TRACKER");
    long n = 0;
    for (q->First(); !q->Eof(); q->Next()) ++n;
    auto t1 = Clock::now();
    const double c1 = ProcessCpu();
    std::string desc, names;
    TDM::FieldsOf(*q, "", desc, names);
    const auto listed = TDM::ListedFields(*q, TAwkParser('\xA6', names));
    size_t bytes = 0;
    for (q->First(); !q->Eof(); q->Next()) bytes += TDM::RecordLine(listed).size();
    auto t2 = Clock::now();
    const double c2 = ProcessCpu();
    if (!counted) return;
    fetch.Add(n, Seconds(t0, t1), c1 - c0);
    list.Add(n, Seconds(t0, t2), c2 - c0);
  }
  TDM dm;
  TFigure fetch, list;
};

// Reads one reply from the socket: a line, or a block "B¦count¦C" CR LF + count bytes. The
// block is received straight into reply (kept from one reply to the next), as a client that
// wants the whole listing would: the figure is the server's, not the copies of this client.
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
  const std::string head = buf.substr(0, eol);
  if (head.size() > 2 && head[0] == 'B' && head[1] == '\xA6') {
    const size_t count = std::strtoul(head.c_str() + 2, nullptr, 10);
    const size_t have = std::min(count, buf.size() - (eol + 2));
    reply.resize(count);
    std::memcpy(reply.data(), buf.data() + eol + 2, have);
    buf.erase(0, eol + 2 + have);
    for (size_t got = have; got < count;) {
      const ssize_t n = ::recv(fd, reply.data() + got, count - got, 0);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
  } else {
    reply = head;
    buf.erase(0, eol + 2);
  }
  return true;
}

// The server (a second process) on its own copy of the database, read over one connection.
struct TTcp {
  bool Start(const fs::path& dir, const std::string& db, const std::string& program) {
    fs::create_directories(dir / "data");
    fs::copy_file(db, dir / "POS.fdb");
    {
      std::ofstream ini(dir / "tallimo.ini");
      ini << "[Sql]\nProvider=0\n[Firebird]\nHost=embedded\nUser=SYSDBA\n[DB]\ndb_version=99\n";
      std::ofstream alias(dir / "DbfAlias.cfg");
      alias << "[Alias]\nPOSPATH=" << (dir / "data").string() << "/\n";
    }
    server.SetHome(dir.string());
    if (!program.empty()) server.SetProgram(program);
    server.with_sql = true;
    if (!server.Start()) {
      std::fprintf(stderr, "the server did not start: %s\n", server.Output().c_str());
      return false;
    }
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.Port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TTcp() {
    if (fd >= 0) ::close(fd);
    server.Stop();
  }
  // One DBF READ of the whole table; counted unless it is the round that connects the server
  // to the database.
  bool Round(int rows, bool counted) {
    const std::string req = "DBF\xA6READ\xA6TRACKER\r\n";
    const double c0 = ThreadsCpu(server.Pid());
    auto t0 = Clock::now();
    ::send(fd, req.data(), req.size(), 0);
    if (!ReadReply(fd, buf, reply)) return false;
    auto t1 = Clock::now();
    const double c1 = ThreadsCpu(server.Pid());
    long lines = 0;
    for (char ch : reply) lines += ch == '\n';
    const long got = lines - 5;  // title, DATA, descriptor, |DATA, status
    if (got != rows) std::fprintf(stderr, "reply held %ld rows: %.200s\n", got, reply.c_str());
    replyBytes = reply.size();
    if (!counted) return true;
    tcp.Add(got, Seconds(t0, t1), c1 - c0);
    // By the milliseconds of the reply's status line: the handler alone.
    const size_t stat = reply.rfind("STAT\xA6OK\xA6");
    const double ms = stat == std::string::npos ? 0 : std::atof(reply.c_str() + stat + 8);
    if (ms > 0) handlerRps = std::max(handlerRps, static_cast<double>(got) * 1000.0 / ms);
    return true;
  }
  tallimo::test::TServerProcess server;
  int fd = -1;
  std::string buf, reply;
  size_t replyBytes = 0;
  TFigure tcp;
  double handlerRps = 0;
};

}  // namespace

// Usage: dbf_read_bench [rows] [rounds]; BEFORE=path of another build of tallimo runs beside
// in the same rounds.
int main(int argc, char** argv) {
  int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* beforeEnv = std::getenv("BEFORE");
  const std::string before = beforeEnv != nullptr ? beforeEnv : "";
  char tmpl[] = "/tmp/tallimo_bench_XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  fs::create_directories(dir / "direct");
  const std::string directDb = (dir / "direct" / "POS.fdb").string();

  auto tf = Clock::now();
  Fill(directDb, rows);
  std::printf("generated %d TRACKER rows in %.1f s\n", rows, Seconds(tf, Clock::now()));

  int status = 0;
  {
    // Each server on a copy of the same database (the embedded engine locks its file). The
    // rounds alternate between the readers, so that a busy machine slows each alike.
    TTcp server;
    std::unique_ptr<TTcp> old;
    if (!server.Start(dir / "server", directDb, "")) status = 1;
    if (status == 0 && !before.empty()) {
      old = std::make_unique<TTcp>();
      if (!old->Start(dir / "before", directDb, before)) status = 1;
    }
    TInProcess local(directDb);
    for (int r = 0; status == 0 && r < rounds + 1; ++r) {  // the first round connects
      local.Round(r > 0);
      if (!server.Round(rows, r > 0)) status = 1;
      if (old && !old->Round(rows, r > 0)) status = 1;
    }
    if (status == 0) {
      const double fetch = local.fetch.rps, list = local.list.rps, tcp = server.tcp.rps;
      std::printf("in process, fetch only        : %10.0f rows/s\n", fetch);
      std::printf("in process, fetch + listing   : %10.0f rows/s\n", list);
      std::printf("DBF READ over TCP (%zu bytes): %10.0f rows/s\n", server.replyBytes, tcp);
      std::printf("DBF READ, its handler alone    : %10.0f rows/s\n", server.handlerRps);
      if (fetch > 0) std::printf("ratio TCP / in-process fetch   : %.2f\n", tcp / fetch);
      if (list > 0) std::printf("ratio TCP / in-process listing : %.2f\n", tcp / list);
      // CPU time per row: the server's threads against this process during the fetch.
      std::printf("CPU per row: fetch %.2f us, fetch + listing %.2f us, server %.2f us (%.2f x the fetch)\n",
                  local.fetch.cpuPerRow * 1e6, local.list.cpuPerRow * 1e6,
                  server.tcp.cpuPerRow * 1e6,
                  local.fetch.cpuPerRow > 0 ? server.tcp.cpuPerRow / local.fetch.cpuPerRow : 0);
      if (old) {
        std::printf("before (%s): %.0f rows/s (ratio %.2f), server CPU %.2f us/row; after / before: "
                    "rows/s %.2f, CPU %.2f\n",
                    before.c_str(), old->tcp.rps, fetch > 0 ? old->tcp.rps / fetch : 0,
                    old->tcp.cpuPerRow * 1e6, old->tcp.rps > 0 ? tcp / old->tcp.rps : 0,
                    old->tcp.cpuPerRow > 0 ? server.tcp.cpuPerRow / old->tcp.cpuPerRow : 0);
        // The same bytes up to the status line's milliseconds.
        const size_t a = server.reply.rfind("STAT\xA6OK\xA6"), b = old->reply.rfind("STAT\xA6OK\xA6");
        const bool same = a != std::string::npos && a == b && server.reply.compare(0, a, old->reply, 0, b) == 0;
        std::printf("replies of both builds: %s\n", same ? "the same bytes" : "DIFFERENT");
        if (!same) status = 1;
      }
    }
  }
  fs::remove_all(dir);
  return status;
}
