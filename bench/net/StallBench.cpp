// NOW latency (p50, p99) from one till while other tills wait or work, next to the same NOW on the
// idle server, as ratios:
//   idle      nothing else;
//   lock      10 tills each send a deposit (SHOPPER DOLLARS) while a second process holds the
//             index update lock of TRACKLOG.NTX (each waits for it, the engine's lock timeout);
//   database  the database stalled: 10 tills each ask for an account (SHOPPER READEX) while a
//             relay between the server and the Firebird server holds every byte;
//   listings  10 tills read HISTORY of an account with 400,000 records, again and again.
// The server is the real one over TCP on a demo home whose database is on the Firebird server of
// 127.0.0.1:3050 (reached through the relay); TRACKLOG.DBF is made at run time.
//
// Usage: net_stall_bench [NOW samples per figure, default 400] [listing records, default 400000]
// Prints figures and never fails on time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/IniFile.h"
#include "db/DemoHome.h"
#include "db/SqlConnection.h"
#include "support/BigTrackLog.h"
#include "support/DbFixture.h"
#include "support/DbRelay.h"
#include "support/ServerProcess.h"

using namespace tallimo;
using namespace tallimo::test;
using Clock = std::chrono::steady_clock;

namespace {

const std::string S = "\xA6";

struct TFigure {
  double p50 = 0, p99 = 0, max = 0;
  int failed = 0;
};

// NOW from one till, `samples` times, 2 ms apart: milliseconds per whole reply.
TFigure MeasureNow(int port, int samples) {
  TClient till(port);
  till.SetTimeout(60000);
  std::vector<double> ms;
  TFigure f;
  for (int i = 0; i < samples; ++i) {
    const Clock::time_point start = Clock::now();
    till.Send("NOW\r\n");
    bool ok = false;
    const std::vector<std::string> reply = till.ReadReply(&ok);
    if (!ok || reply.size() != 3) {
      ++f.failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (ms.empty()) return f;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.max = ms.back();
  return f;
}

// A second process holding a write lock on one byte of a file until the object goes.
class TRangeHolder {
 public:
  TRangeHolder(const std::string& path, off_t start) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(go[1]);  // the end of go, seen when the parent closes its end
      ::close(ready[0]);
      const int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = 1;
      char c = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
      if (::write(ready[1], &c, 1) != 1) ::_exit(2);
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char c = 0;
    locked_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~TRangeHolder() {
    ::close(go_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Locked() const { return locked_; }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  bool locked_ = false;
};

// Tills that send a request and read its reply, again and again, until stopped.
class TBusyTills {
 public:
  TBusyTills(int port, int count, std::string request, bool again) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, request, again] {
        TClient c(port);
        c.SetTimeout(120000);
        do {
          c.Send(request);
          bool ok = false;
          c.ReadReply(&ok);
          if (ok) ++replies_;
        } while (again && !stop_);
      });
    }
  }
  ~TBusyTills() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long Replies() const { return replies_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> replies_{0};
  std::vector<std::thread> threads_;
};

void Print(const char* name, const TFigure& f, const TFigure& idle, const std::string& note) {
  std::printf("%-9s p50 %8.2f ms  p99 %8.2f ms  max %8.2f ms  ratio p50 %6.1f  p99 %6.1f  %s%s\n", name, f.p50,
              f.p99, f.max, idle.p50 > 0 ? f.p50 / idle.p50 : 0, idle.p99 > 0 ? f.p99 / idle.p99 : 0,
              f.failed ? ("failed " + std::to_string(f.failed) + "  ").c_str() : "", note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const int samples = argc > 1 ? std::atoi(argv[1]) : 400;
  const long records = argc > 2 ? std::atol(argv[2]) : 400000;
  std::string password, why;
  if (!ServerAvailable(&password, &why)) {
    std::fprintf(stderr, "net_stall_bench: %s\n", why.c_str());
    return 1;
  }
  TDbRelay relay;
  TTempDir dbDir(TTempDir::TAccess::kEveryone);
  const std::string file = dbDir.File("POS.fdb");
  db::TSqlConnection::CreateDatabase("127.0.0.1:" + file, "SYSDBA", password);
  db::CreateDemoTables("127.0.0.1:" + file, "SYSDBA", password);

  TServerProcess server;
  db::InitDemoHome(server.Home());
  const Clock::time_point made = Clock::now();
  FillTrackLog(server.Home() + "/data/", records, "1000001");
  std::printf("TRACKLOG.DBF of %ld records made in %.1f s\n", records,
              std::chrono::duration<double>(Clock::now() - made).count());
  tallimo::core::TIniFile ini(server.Home() + "/tallimo.ini");  // keys the home has already
  ini.SetString("Firebird", "Host", "127.0.0.1/" + std::to_string(relay.Port()));
  ini.SetString("Firebird", "Database", file);
  ini.SetString("Firebird", "User", "SYSDBA");
  ini.SetString("Firebird", "Password", password);
  ini.SetString("Sql", "Timeout", "60");  // stalled for the whole figure
  ini.Save();
  server.with_sql = true;
  if (!server.Start()) {
    std::fprintf(stderr, "net_stall_bench: the server did not start\n%s", server.Output().c_str());
    return 1;
  }
  const int port = server.Port();
  const std::string s = S;

  MeasureNow(port, 50);  // warm
  const TFigure idle = MeasureNow(port, samples);
  Print("idle", idle, idle, "");

  {
    TRangeHolder holder(server.Home() + "/data/TRACKLOG.NTX", 1000000000);
    if (!holder.Locked()) std::printf("lock      the lock could not be taken\n");
    TBusyTills deposits(port, 10, "SHOPPER" + s + "DOLLARS" + s + "1000002" + s + "0" + s + "-1" + s + "0" + s + "D0900\r\n", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const TFigure f = MeasureNow(port, samples);
    Print("lock", f, idle, "(deposits answered meanwhile: " + std::to_string(deposits.Replies()) + ")");
  }

  {
    relay.Hold(true);
    auto asking = std::make_unique<TBusyTills>(port, 10, "SHOPPER" + s + "READEX" + s + "1000002\r\n", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const TFigure f = MeasureNow(port, samples);
    Print("database", f, idle, "");
    relay.Hold(false);
    asking.reset();
  }

  {
    TBusyTills readers(port, 10, "SHOPPER" + s + "HISTORY" + s + "1000001" + s + "0\r\n", true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const TFigure f = MeasureNow(port, samples);
    Print("listings", f, idle, "(listings of " + std::to_string(records) + " rows read meanwhile: " +
                                   std::to_string(readers.Replies()) + ")");
  }
  server.Stop();
  return 0;
}
