// sharing_peer: plays another program of the shop on a copy of TRACKLOG (TRACKLOG.DBF with
// TRACKLOG.NTX and TRAKHIST.NTX), for the tests that share live files between two processes.
// It talks to the test through its standard output (one word per line when it reaches a point)
// and its standard input (one line to go on).
//
//   sharing_peer kept DIR
//       Opens the table and both indexes, seeks, and keeps its pages by the update counter alone
//       (its clock stands still, as the other programs keep theirs with no time limit); says
//       "ready"; after a line on its input appends one record and says "done".
//   sharing_peer open-late DIR FILE N
//       Opens FILE (the table or an index) and says "opened"; after a line on its input asks for
//       its share mode. Refused: says "refused", opens the table again by name and appends N
//       records. Granted: says "granted" and, when FILE is the table, appends N records to the
//       file it holds (as a program that trusts its open would).
//   sharing_peer flock-append DIR N
//       Takes the file lock of the table (1,000,000,001, length 1,000,000,000), says "ready",
//       appends N records under it, releases it and says "done".
//   sharing_peer change-keys DIR ACCOUNT ROUNDS
//       Moves 150 records of other accounts back and forth between the account numbers just below
//       and just above ACCOUNT, ROUNDS times, a moment apart, then says "done"; says "ready" and
//       waits for a line before it starts.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dbf/Coding.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"

using namespace tallimo::dbf;

namespace {

constexpr int kAccountField = 1;  // ACCOUNTNUM C 16
constexpr int kDocketField = 6;   // DOCKET C 10

void Say(const char* word) {
  std::cout << word << std::endl;
}

void WaitForLine() {
  std::string line;
  std::getline(std::cin, line);
}

struct TOpenLog {
  TDbfTable table;
  TNtxFile byAccount, byHistory;
  explicit TOpenLog(const std::string& dir) {
    TDbfOpenOptions clip;
    clip.lockProtocol = TLockProtocol::ClipLock;
    table.Open(dir + "/TRACKLOG.DBF", clip);
    byAccount.Open(table, dir + "/TRACKLOG.NTX");
    byHistory.Open(table, dir + "/TRAKHIST.NTX");
  }
};

void AppendRows(TDbfTable& t, const std::string& account, int n) {
  for (int i = 1; i <= n; ++i) {
    t.Blank();
    t.PutString(kAccountField, account);
    t.PutString(kDocketField, "P" + std::to_string(i));
    t.Append();
  }
}

// The raw append of a program that trusts the descriptor it holds: records after the last one,
// the count in the header.
void AppendRaw(int fd, int n) {
  unsigned char head[12];
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return;
  uint32_t count = GetU32(head + 4);
  uint16_t headerLength = GetU16(head + 8);
  uint16_t recordLength = GetU16(head + 10);
  std::vector<char> rec(recordLength, ' ');
  std::memcpy(rec.data() + 1, "LATEOPENER", 10);
  for (int i = 0; i < n; ++i, ++count) {
    if (pwrite(fd, rec.data(), rec.size(), headerLength + static_cast<off_t>(count) * recordLength) < 0) return;
  }
  PutU32(head + 4, count);
  if (pwrite(fd, head, sizeof head, 0) < 0) return;
}

int Kept(const std::string& dir) {
  TFaultEnv frozen;  // its clock only moves when it sleeps; kept pages trusted by the counter
  TScopedEnv use(frozen);
  TOpenLog log(dir);
  log.byAccount.Tag().First();
  log.byHistory.Tag().First();
  log.byAccount.Tag().Last();
  log.byHistory.Tag().Last();
  Say("ready");
  WaitForLine();
  AppendRows(log.table, "zzkept", 1);
  Say("done");
  return 0;
}

int OpenLate(const std::string& dir, const std::string& file, int n) {
  int fd = ::open(file.c_str(), O_RDWR);
  if (fd < 0) return 2;
  Say("opened");
  WaitForLine();
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd);
    Say("refused");
    TOpenLog log(dir);
    AppendRows(log.table, "LATEOPENER", n);
  } else {
    Say("granted");
    if (file.size() >= 4 && strcasecmp(file.c_str() + file.size() - 4, ".dbf") == 0) AppendRaw(fd, n);
    ::close(fd);
  }
  Say("done");
  return 0;
}

int FlockAppend(const std::string& dir, int n) {
  TOpenLog log(dir);
  const TLockRange fileLock{1000000001, 1000000000};
  if (!log.table.File().LockAlso(fileLock)) return 3;
  Say("ready");
  for (int i = 1; i <= n; ++i) {
    AppendRows(log.table, "FLOCKER", 1);
    // The append released its record's byte, a part of the file lock: take the whole again.
    if (!log.table.File().LockAlso(fileLock)) return 3;
    usleep(2000);
  }
  log.table.File().UnlockAlso(fileLock);
  Say("done");
  return 0;
}

int ChangeKeys(const std::string& dir, const std::string& account, int rounds) {
  TOpenLog log(dir);
  std::string below = account, above = account;
  below.back() = static_cast<char>(below.back() - 1);
  above.back() = static_cast<char>(above.back() + 1);
  std::vector<uint32_t> moved;
  for (uint32_t r = 1; r <= log.table.RecordCount() && moved.size() < 150; r += 7) {
    log.table.Read(r);
    if (log.table.GetString(kAccountField) != account) moved.push_back(r);
  }
  Say("ready");
  WaitForLine();
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < moved.size(); ++i) {
      log.table.Read(moved[i]);
      log.table.PutString(kAccountField, (round + i) % 2 ? below : above);
      log.table.Write(moved[i]);
      // A moment between two changes, as between two keystrokes at the other program: its write
      // lock leaves our readers, which retry every 50 ms, room to take their read lock.
      usleep(500);
    }
  }
  Say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 2 && a[0] == "kept") return Kept(a[1]);
    if (a.size() == 4 && a[0] == "open-late") return OpenLate(a[1], a[2], std::stoi(a[3]));
    if (a.size() == 3 && a[0] == "flock-append") return FlockAppend(a[1], std::stoi(a[2]));
    if (a.size() == 4 && a[0] == "change-keys") return ChangeKeys(a[1], a[2], std::stoi(a[3]));
  } catch (const std::exception& e) {
    std::cout << "error " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "usage: sharing_peer kept|open-late|flock-append|change-keys ...\n";
  return 2;
}
