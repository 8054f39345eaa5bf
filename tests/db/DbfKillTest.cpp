// The real server killed (SIGKILL) in the middle of DBF APPEND and of REINDEX, at chosen moments:
// the test traces the server's system calls (ptrace) and kills it at the entry of the k-th call
// that changes a file (pwrite, ftruncate, rename, unlink, fsync), so the call and everything after
// it never happen, as with a kill at that instant. After each kill the server is started again on
// the same folder; then every row it acknowledged must be found through both indexes of its
// table, every table and index must check clean (dbftool check), and no temporary file of a pack
// may be left. The moments are drawn with fixed seeds from: every changing call, the writes to
// index files, and the index writes just after a page was appended (the page splits), and for
// REINDEX also the renames, deletes and flushes.
//
// Each kill is counted on its own: when one leaves damage, the folder is put right (indexes
// rebuilt) before the next, and the figures are printed at the end.
//
// TALLIMO_KILL_SEED=N draws the moments with seed N instead of the fixed ones, to look further
// by hand (for N in 1..30, say); the run of the test suite always takes the fixed seeds.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "DbfFolder.h"
#include "dbf/NtxFile.h"
#include "support/ServerProcess.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

const std::string kSep = "\xA6";

// The seed of a test's moments: TALLIMO_KILL_SEED when set to a number, else the test's own.
uint32_t SeedOr(uint32_t fixed) {
  const char* given = std::getenv("TALLIMO_KILL_SEED");
  if (given == nullptr || *given == '\0') return fixed;
  char* end = nullptr;
  const unsigned long seed = std::strtoul(given, &end, 10);
  return *end == '\0' ? static_cast<uint32_t>(seed) : fixed;
}

std::string Block(const std::vector<std::string>& lines) {
  std::string payload;
  for (const std::string& line : lines) payload += line + "\r\n";
  return "B" + kSep + std::to_string(payload.size()) + kSep + "C\r\n" + payload;
}

// ---------------------------------------------------------------------------------------------
// The tracer

// The classes of moments a kill aims at.
enum class TAim {
  kAnyChange,    // every call that changes a file
  kIndexWrite,   // writes to .ntx files
  kAfterSplit,   // the first and second index write after an index page was appended
  kNameOrSync,   // rename, unlink, fsync, fdatasync, ftruncate
};
constexpr int kAims = 4;

// Traces every thread of a child process (the handlers run on threads of their own) and kills it
// at the entry of the k-th call of an aim, whichever thread makes it.
class TKillTracer {
 public:
  explicit TKillTracer(pid_t pid) : pid_(pid) {}

  // Runs the traced process until the k-th call of `aim` (k ≥ 1; 0: never) is about to be made,
  // then kills it (true); or until done() holds, then lets it go untraced (false). counts: the
  // calls seen per aim.
  bool Run(TAim aim, uint64_t k, const std::function<bool()>& done, uint64_t counts[kAims]) {
    for (int i = 0; i < kAims; ++i) counts[i] = 0;
    sinceAppend_ = 99;
    tids_.clear();
    if (!SeizeAll()) return false;
    for (;;) {
      int status = 0;
      const pid_t tid = ::waitpid(-1, &status, __WALL);
      if (tid < 0) {
        ADD_FAILURE() << "waitpid: " << std::strerror(errno);
        return false;
      }
      if (WIFEXITED(status) || WIFSIGNALED(status)) {
        if (tid == pid_) {
          ADD_FAILURE() << "the server ended by itself";
          return false;
        }
        tids_.erase(tid);
        continue;
      }
      tids_.insert(tid);  // a new thread may report before its creator's clone event
      int deliver = 0;
      const int sig = WSTOPSIG(status);
      const int event = status >> 16;
      const bool syscallStop = sig == (SIGTRAP | 0x80);
      if (event == PTRACE_EVENT_CLONE) {
        unsigned long child = 0;
        if (::ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &child) == 0) tids_.insert(static_cast<pid_t>(child));
      } else if (!syscallStop && event != PTRACE_EVENT_STOP) {
        deliver = sig;
      }
      // The request's end wakes this wait with a SIGCONT (Nudge).
      if (done()) {
        DetachAll(tid, deliver);
        return false;
      }
      if (syscallStop && Entry(tid, aim, counts) && counts[static_cast<int>(aim)] == k) {
        ::kill(pid_, SIGKILL);
        ReapThreads();
        return true;
      }
      ::ptrace(PTRACE_SYSCALL, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
  }

 private:
  // The threads of the process, seized and interrupted (threads made meanwhile are seized by the
  // clone option of their creator, or found by the next look).
  bool SeizeAll() {
    for (bool more = true; more;) {
      more = false;
      char dir[64];
      std::snprintf(dir, sizeof dir, "/proc/%d/task", pid_);
      DIR* d = ::opendir(dir);
      if (d == nullptr) {
        ADD_FAILURE() << "no threads of the server";
        return false;
      }
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tids_.count(tid) != 0) continue;
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE) != 0) {
          if (errno == ESRCH) continue;  // ended meanwhile
          ADD_FAILURE() << "ptrace seize: " << std::strerror(errno);
          ::closedir(d);
          return false;
        }
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        tids_.insert(tid);
        more = true;
      }
      ::closedir(d);
    }
    return true;
  }

  // Lets every thread go: `stopped` is in a stop already; the others are stopped first.
  void DetachAll(pid_t stopped, int deliver) {
    ::ptrace(PTRACE_DETACH, stopped, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    for (pid_t tid : tids_) {
      if (tid == stopped) continue;
      ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
      int status = 0;
      if (::waitpid(tid, &status, __WALL) != tid || !WIFSTOPPED(status)) continue;
      const int sig = WSTOPSIG(status);
      const bool signalStop = sig != (SIGTRAP | 0x80) && (status >> 16) == 0;
      ::ptrace(PTRACE_DETACH, tid, nullptr, reinterpret_cast<void*>(static_cast<long>(signalStop ? sig : 0)));
    }
    tids_.clear();
  }

  // After the kill: the other threads' ends, which their tracer collects; the process itself is
  // waited for by its parent.
  void ReapThreads() {
    for (pid_t tid : tids_) {
      if (tid == pid_) continue;
      for (;;) {
        int status = 0;
        if (::waitpid(tid, &status, __WALL) != tid || WIFEXITED(status) || WIFSIGNALED(status)) break;
      }
    }
    tids_.clear();
  }

  // At a system-call stop: counts a call that changes a file; true when it counted for `aim`.
  bool Entry(pid_t tid, TAim aim, uint64_t counts[kAims]) {
    __ptrace_syscall_info info{};
    if (::ptrace(PTRACE_GET_SYSCALL_INFO, tid, reinterpret_cast<void*>(sizeof info), &info) <= 0 ||
        info.op != PTRACE_SYSCALL_INFO_ENTRY)
      return false;
    const long nr = static_cast<long>(info.entry.nr);
    bool counted[kAims] = {};
    switch (nr) {
      case SYS_pwrite64:
      case SYS_pwritev:
      case SYS_pwritev2: {
        counted[0] = true;
        const std::string path = FdPath(static_cast<int>(info.entry.args[0]));
        std::string lower = path;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".ntx") == 0) {
          counted[1] = true;
          struct stat st {};
          const bool extends = nr == SYS_pwrite64 && ::stat(path.c_str(), &st) == 0 &&
                               static_cast<uint64_t>(st.st_size) <= info.entry.args[3];
          if (extends) {
            sinceAppend_ = 0;
          } else if (++sinceAppend_ <= 2) {
            counted[2] = true;
          }
        }
        break;
      }
      case SYS_ftruncate:
      case SYS_rename:
      case SYS_renameat:
      case SYS_renameat2:
      case SYS_unlink:
      case SYS_unlinkat:
      case SYS_fsync:
      case SYS_fdatasync:
        counted[0] = counted[3] = true;
        break;
      default:
        return false;
    }
    for (int i = 0; i < kAims; ++i)
      if (counted[i]) ++counts[i];
    return counted[static_cast<int>(aim)];
  }

  std::string FdPath(int fd) const {
    char link[64], target[4096];
    std::snprintf(link, sizeof link, "/proc/%d/fd/%d", pid_, fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  }

  pid_t pid_;
  std::set<pid_t> tids_;  // the traced threads
  int sinceAppend_ = 99;
};

// ---------------------------------------------------------------------------------------------
// The folder and what is checked after each kill

struct TIndexSpec {
  const char* table;
  const char* index;
  const char* key;
};
const TIndexSpec kIndexes[] = {
    {"CLUB.DBF", "CLUB.NTX", "UPPER(CLUB)"},
    {"TRACKLOG.DBF", "TRACKLOG.NTX", "(ACCOUNTNUM)"},
    {"TRACKLOG.DBF", "TRAKHIST.NTX", "(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))"},
    {"TRACKER.DBF", "TRAKNUM.NTX", "UPPER(ACCOUNTNUM)"},
    {"TRACKER.DBF", "TRAKNAME.NTX", "UPPER(SURNAME)"},
};

struct TFigures {
  int kills = 0;
  int killsLosingRowsAtOnce = 0;  // ... right after the kill, before the restart
  int killsLosingRows = 0;   // acknowledged rows missing from the table or an index
  int rowsLost = 0;          // (row, index) pairs missing, over all kills
  int killsFailingCheck = 0;
  int killsLeavingTemps = 0; // kills after which temporary files of a pack were found
  int tempFilesLeft = 0;     // the temporary files in the folder after the last kill
  int restartsFailed = 0;
  int uncleanNotSeen = 0;    // restarts after a kill whose start-up did not log the unclean stop
  std::string firstProblem;
  std::string firstProblemAtOnce;
};

class DbfKill : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"CLUB.DBF", "CLUB.NTX", "TRACKLOG.DBF", "TRACKLOG.DBT", "TRACKLOG.NTX",
                             "TRAKHIST.NTX"}) {
      const std::string to = Data() + name;
      std::filesystem::copy_file(std::string(TALLIMO_PEER_FIXTURES) + "/" + name, to);
      std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    MakeTracker(Data(), 2000, {7, 1500});
    RebuildIndexes("TRACKER.DBF");
  }
  const std::string& Data() const { return server_.DataDir(); }

  void RebuildIndexes(const std::string& table) {
    dbf::TDbfTable t;
    t.Open(Data() + table);
    for (const TIndexSpec& s : kIndexes)
      if (table == s.table) dbf::TNtxFile::Create(t, Data() + s.index, s.key, "", false, false);
  }

  // One DBF APPEND of `rows` new rows to TRACKLOG with both indexes; the dockets of its rows.
  std::string AppendRequest(std::mt19937& rng, int rows, std::vector<std::string>& dockets) {
    std::vector<std::string> lines{"DBF" + kSep + "APPEND" + kSep + "TRACKLOG", "INDEX=TRACKLOG,TRAKHIST",
                                   "DATA", "ACCOUNTNUM" + kSep + "PRODCODE" + kSep + "SALEDATE" + kSep +
                                               "DOCKET" + kSep + "AMOUNT"};
    dockets.clear();
    for (int i = 0; i < rows; ++i) {
      const std::string docket = "K" + std::to_string(++docket_);
      char account[16], amount[16];
      std::snprintf(account, sizeof account, "%08u", static_cast<unsigned>(rng() % 100000000));
      std::snprintf(amount, sizeof amount, "%u.%02u", static_cast<unsigned>(rng() % 1000),
                    static_cast<unsigned>(rng() % 100));
      const std::string date = std::to_string(1 + rng() % 28) + "/" + std::to_string(1 + rng() % 12) + "/2025";
      lines.push_back(std::string(account) + kSep + "P" + std::to_string(rng() % 1000) + kSep + date + kSep +
                      docket + kSep + amount);
      dockets.push_back(docket);
    }
    lines.push_back(kSep + "DATA");
    return Block(lines);
  }

  // Sends a request and reads its reply on a thread; `ok` tells whether it was acknowledged.
  struct TRequest {
    std::thread thread;
    std::atomic<bool> finished{false};
    bool ok = false;
    std::string last;
  };
  void Send(TRequest& request, const std::string& bytes) {
    const pid_t pid = server_.Pid();
    request.thread = std::thread([this, &request, bytes, pid] {
      TClient client(server_.Port());
      client.SetTimeout(60000);
      client.Send(bytes);
      for (;;) {
        bool good = false;
        const std::vector<std::string> reply = client.ReadReply(&good);
        if (!good || reply.empty()) break;
        request.last = reply.back();
        if (request.last.rfind("STAT" + kSep, 0) == 0) {
          request.ok = request.last.rfind("STAT" + kSep + "OK" + kSep, 0) == 0;
          break;
        }
      }
      request.finished = true;
      ::kill(pid, SIGCONT);  // wakes the tracer's wait; no effect on the server
    });
  }

  // Runs one request traced, killing the server at the k-th call of aim (or after the request
  // when it ends first). Returns whether the request was acknowledged. With k == 0 the server is
  // not killed and counts gets the calls of the whole request.
  bool Traced(const std::string& bytes, TAim aim, uint64_t k, uint64_t counts[kAims]) {
    TRequest request;
    TKillTracer tracer(server_.Pid());
    Send(request, bytes);
    const bool killed = tracer.Run(aim, k, [&] { return request.finished.load(); }, counts);
    if (!killed && k != 0) ::kill(server_.Pid(), SIGKILL);
    if (k != 0) server_.WaitForExit(20000);
    request.thread.join();
    return request.ok;
  }

  bool Restart() {
    startFrom_ = server_.Output().size();
    if (!server_.Start()) return false;
    // The start-up is done once the server answers.
    TClient client(server_.Port());
    client.Send("NOW\r\n");
    bool ok = false;
    client.ReadReply(&ok);
    return ok;
  }

  // The (row, index) pairs of acknowledged rows that the indexes of TRACKLOG do not lead to.
  int MissingAcknowledged(const std::function<void(const std::string&)>& problem) {
    int lost = 0;
    try {
      dbf::TDbfOpenOptions opt;
      opt.readOnly = true;
      opt.useDeleted = true;
      dbf::TDbfTable t;
      t.Open(Data() + "TRACKLOG.DBF", opt);
      const int docketField = t.FieldNumber("DOCKET");
      std::map<std::string, uint32_t> recnoOf;
      for (uint32_t r = 1; r <= t.RecordCount(); ++r) {
        t.Read(r);
        recnoOf[t.GetString(docketField)] = r;
      }
      for (const char* index : {"TRACKLOG.NTX", "TRAKHIST.NTX"}) {
        dbf::TNtxFile ntx;
        try {
          ntx.Open(t, Data() + index);
        } catch (const std::exception& e) {
          problem(e.what());
          lost += static_cast<int>(acknowledged_.size());
          continue;
        }
        for (const std::string& docket : acknowledged_) {
          const auto at = recnoOf.find(docket);
          if (at == recnoOf.end()) {
            problem("acknowledged row " + docket + " is not in the table");
            ++lost;
            continue;
          }
          t.Read(at->second);
          const std::string key = ntx.KeyOf(t.Record(), at->second);
          bool found = false;
          try {
            dbf::TNtxTag& tag = ntx.Tag();
            for (bool on = tag.Seek(key, true); on && tag.Matches(key, true); on = tag.Next())
              if (tag.RecNo() == at->second) {
                found = true;
                break;
              }
          } catch (const std::exception& e) {
            problem(e.what());
          }
          if (!found) {
            problem("acknowledged row " + docket + " (record " + std::to_string(at->second) + ") not found through " +
                    index);
            ++lost;
          }
        }
      }
    } catch (const std::exception& e) {
      problem(e.what());
      lost += 2 * static_cast<int>(acknowledged_.size());
    }
    return lost;
  }

  // Right after a kill, before the server starts again (nothing has mended the files; the next
  // open of a table finishes a pack journal): the acknowledged rows must be found already. A kill
  // loses at most the entries of the rows being written.
  void VerifyAtOnce(TFigures& f) {
    auto problem = [&f](const std::string& text) {
      if (f.firstProblemAtOnce.empty()) f.firstProblemAtOnce = "kill " + std::to_string(f.kills + 1) + ": " + text;
    };
    const int lost = MissingAcknowledged(problem);
    if (lost > 0) ++f.killsLosingRowsAtOnce;
  }

  // The output of the last start once it holds `text` (or after ms milliseconds).
  std::string StartOutput(const std::string& text, int ms) {
    server_.WaitForOutput(text, ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string out = server_.Output().substr(startFrom_);
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = server_.Output().substr(startFrom_);
    }
    return out;
  }

  // The checks after a restart; adds to figures. Puts damaged indexes right for the next kill.
  void Verify(TFigures& f) {
    ++f.kills;
    auto problem = [&f](const std::string& text) {
      if (f.firstProblem.empty()) f.firstProblem = "kill " + std::to_string(f.kills) + ": " + text;
    };
    if (StartOutput("Unclean stop: tables checked", 5000).find("Unclean stop: tables checked") == std::string::npos)
      ++f.uncleanNotSeen;
    // Acknowledged rows through both indexes of TRACKLOG.
    const int lost = MissingAcknowledged(problem);
    if (lost > 0) ++f.killsLosingRows;
    f.rowsLost += lost;
    // Every table with the indexes it has.
    bool clean = true;
    for (const char* table : {"CLUB.DBF", "TRACKLOG.DBF", "TRACKER.DBF"}) {
      std::vector<std::string> indexes;
      for (const TIndexSpec& s : kIndexes)
        if (std::string(s.table) == table && std::filesystem::exists(Data() + s.index)) indexes.push_back(s.index);
      const std::string check = CheckTable(Data(), table, indexes);
      if (check != "OK") {
        problem(std::string(table) + ": " + check);
        clean = false;
      }
    }
    if (!clean) ++f.killsFailingCheck;
    // Temporary files of a pack.
    int temps = 0;
    if (DIR* d = ::opendir(Data().c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] == '~') ++temps;
      ::closedir(d);
    }
    if (temps > 0) {
      problem(std::to_string(temps) + " temporary files left");
      ++f.killsLeavingTemps;
    }
    f.tempFilesLeft = temps;
    if (lost > 0 || !clean) {
      // Each kill on its own: the next one starts from sound indexes.
      server_.Stop();
      for (const char* table : {"CLUB.DBF", "TRACKLOG.DBF", "TRACKER.DBF"}) RebuildIndexes(table);
      if (!Restart()) ++f.restartsFailed;
    }
  }

  static void Print(const std::string& what, const TFigures& f) {
    std::cout << "[kill figures] " << what << ": " << f.kills << " kills; acknowledged rows missing through an "
              << "index right after the kill in " << f.killsLosingRowsAtOnce << ", after the restart in "
              << f.killsLosingRows << " (" << f.rowsLost << " row-index pairs); tables or "
              << "indexes failing the check in " << f.killsFailingCheck << "; temporary files found after "
              << f.killsLeavingTemps << " (" << f.tempFilesLeft << " at the end); restarts failed "
              << f.restartsFailed << std::endl;
    if (!f.firstProblemAtOnce.empty())
      std::cout << "[kill figures] first problem right after a kill: " << f.firstProblemAtOnce << std::endl;
    if (!f.firstProblem.empty()) std::cout << "[kill figures] first problem after a restart: " << f.firstProblem << std::endl;
  }

  TServerProcess server_;
  size_t startFrom_ = 0;  // where the output of the last start begins
  int docket_ = 0;
  std::vector<std::string> acknowledged_;  // dockets of acknowledged rows
};

TEST_F(DbfKill, AppendsKilledAtManyMomentsLoseNoAcknowledgedRow) {
  constexpr int kKills = 36;
  constexpr int kRows = 40;
  ASSERT_TRUE(Restart());
  std::mt19937 rng(SeedOr(20240611));
  std::vector<std::string> dockets;
  // The calls one request makes, per aim.
  uint64_t total[kAims];
  ASSERT_TRUE(Traced(AppendRequest(rng, kRows, dockets), TAim::kAnyChange, 0, total));
  acknowledged_.insert(acknowledged_.end(), dockets.begin(), dockets.end());
  ASSERT_GT(total[static_cast<int>(TAim::kAfterSplit)], 0u) << "no page split in a request";
  TFigures f;
  const TAim aims[] = {TAim::kAnyChange, TAim::kIndexWrite, TAim::kAfterSplit};
  for (int kill = 0; kill < kKills; ++kill) {
    const TAim aim = aims[kill % 3];
    const uint64_t k = 1 + rng() % total[static_cast<int>(aim)];
    uint64_t counts[kAims];
    if (Traced(AppendRequest(rng, kRows, dockets), aim, k, counts))
      acknowledged_.insert(acknowledged_.end(), dockets.begin(), dockets.end());
    VerifyAtOnce(f);
    if (!Restart()) {
      ++f.restartsFailed;
      ASSERT_TRUE(Restart()) << server_.Output();
    }
    Verify(f);
  }
  Print("DBF APPEND", f);
  EXPECT_EQ(f.killsLosingRowsAtOnce, 0) << f.firstProblemAtOnce;
  EXPECT_EQ(f.rowsLost, 0) << f.firstProblem;
  EXPECT_EQ(f.killsFailingCheck, 0) << f.firstProblem;
  EXPECT_EQ(f.killsLeavingTemps, 0) << f.firstProblem;
  EXPECT_EQ(f.restartsFailed, 0);
  EXPECT_EQ(f.uncleanNotSeen, 0) << server_.Output();
}

TEST_F(DbfKill, ReindexKilledAtManyMomentsLeavesTablesThatMatchTheirIndexes) {
  constexpr int kKills = 16;
  ASSERT_TRUE(Restart());
  std::mt19937 rng(SeedOr(777));
  std::vector<std::string> dockets;
  uint64_t counts[kAims];
  // Rows to find again, then a reindex counted.
  ASSERT_TRUE(Traced(AppendRequest(rng, 30, dockets), TAim::kAnyChange, 0, counts));
  acknowledged_.insert(acknowledged_.end(), dockets.begin(), dockets.end());
  uint64_t total[kAims];
  ASSERT_TRUE(Traced("REINDEX\r\n", TAim::kAnyChange, 0, total));
  TFigures f;
  const TAim aims[] = {TAim::kAnyChange, TAim::kNameOrSync, TAim::kIndexWrite, TAim::kNameOrSync};
  for (int kill = 0; kill < kKills; ++kill) {
    // Something for the pack to do: a few new rows and deleted records.
    ASSERT_TRUE(Traced(AppendRequest(rng, 5, dockets), TAim::kAnyChange, 0, counts)) << server_.Output();
    acknowledged_.insert(acknowledged_.end(), dockets.begin(), dockets.end() - 1);
    {
      dbf::TDbfDataSet ds;
      ds.SetDatabaseName(Data());
      ds.SetTableName("TRACKLOG.DBF");
      ds.SetIndexFiles({"TRACKLOG.NTX", "TRAKHIST.NTX"});
      ds.lockProtocol = dbf::TLockProtocol::ClipLock;
      ds.Open();
      ds.Last();
      ds.Delete();  // the last row of the request just sent: it no longer counts as kept
    }
    const TAim aim = aims[kill % 4];
    const uint64_t k = 1 + rng() % std::max<uint64_t>(total[static_cast<int>(aim)], 1);
    Traced("REINDEX\r\n", aim, k, counts);
    VerifyAtOnce(f);
    if (!Restart()) {
      ++f.restartsFailed;
      ASSERT_TRUE(Restart()) << server_.Output();
    }
    Verify(f);
  }
  Print("REINDEX", f);
  EXPECT_EQ(f.killsLosingRowsAtOnce, 0) << f.firstProblemAtOnce;
  EXPECT_EQ(f.rowsLost, 0) << f.firstProblem;
  EXPECT_EQ(f.killsFailingCheck, 0) << f.firstProblem;
  EXPECT_EQ(f.killsLeavingTemps, 0) << f.firstProblem;
  EXPECT_EQ(f.restartsFailed, 0);
}

// A normal stop leaves nothing to look at: the next start checks no table and logs nothing of it.
// A kill between requests is an unclean stop all the same: the next start looks, finds the tables
// sound, and says so.
TEST_F(DbfKill, OnlyAnUncleanStopMakesTheStartLook) {
  auto quietStart = [&] {
    StartOutput("Tallimo Started", 5000);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // lines after it, if any
    return server_.Output().substr(startFrom_);
  };
  ASSERT_TRUE(Restart());
  EXPECT_TRUE(std::filesystem::exists(server_.Home() + "/tallimo.running"));
  std::string out = quietStart();
  EXPECT_EQ(out.find("Unclean stop"), std::string::npos) << out;
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_FALSE(std::filesystem::exists(server_.Home() + "/tallimo.running"));
  ASSERT_TRUE(Restart());
  out = quietStart();
  EXPECT_EQ(out.find("Unclean stop"), std::string::npos) << out;
  server_.Signal(SIGKILL);
  server_.WaitForExit(20000);
  ASSERT_TRUE(Restart());
  out = StartOutput("Unclean stop: tables checked", 5000);
  EXPECT_NE(out.find("Unclean stop: the last run did not end normally; checking the tables of " + Data()),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Unclean stop: tables checked, all sound"), std::string::npos) << out;
  std::ifstream log(Data() + "Debug/STATUS.TXT");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("FS Server - Unclean stop: tables checked, all sound"), std::string::npos) << text;
}

}  // namespace
