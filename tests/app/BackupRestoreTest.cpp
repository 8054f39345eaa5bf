// Backups and restores over the real server: a backup of an idle server restores to exactly the
// same accounts and rows; one taken while two tills write deposits and appends restores into a
// home whose tables check clean, whose database opens and whose balances agree with the deposit
// rows of its data folder; a backup killed at any moment (and a server killed during one) never
// leaves a folder that a restore accepts; a restore is refused while the server runs and for a
// damaged backup, and keeps what it replaces; the schedule makes the day's backup and keeps the
// newest.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "HomeTestUtil.h"
#include "app/BackupManifest.h"
#include "db/DemoHome.h"
#include "dbf/DbfDataSet.h"
#include "support/TempDir.h"

using namespace tallimo;
using namespace tallimo::test;

namespace {

namespace fs = std::filesystem;

// The backup folder a --backup run printed (the last line naming a folder), or "".
std::string BackupFolderOf(const std::string& output) {
  std::string folder;
  size_t start = 0;
  while (start < output.size()) {
    const size_t end = output.find('\n', start);
    const std::string line = output.substr(start, end - start);
    if (line.rfind('/', 0) == 0 && fs::is_directory(line)) folder = line;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return folder;
}

// A money text ("12.5", "-1.25") in ten-thousandths.
int64_t Units(const std::string& text) {
  const size_t dot = text.find('.');
  const bool negative = !text.empty() && text[0] == '-';
  const std::string whole = text.substr(negative ? 1 : 0, dot == std::string::npos ? std::string::npos : dot - (negative ? 1 : 0));
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  frac.resize(4, '0');
  const int64_t value = (whole.empty() ? 0 : std::stoll(whole)) * 10000 + std::stoll(frac);
  return negative ? -value : value;
}

// Every table of a data folder with its indexes, checked by dbftool as the operator would.
void ExpectTablesCheckClean(const std::string& data,
                            const std::vector<std::vector<std::string>>& tables) {
  for (const auto& table : tables) {
    std::string cmd = std::string("'") + TALLIMO_DBFTOOL + "' check";
    for (const std::string& f : table) cmd += " '" + data + f + "'";
    cmd += " > /dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
}

const std::vector<std::vector<std::string>> kShopTables = {
    {"CLUB.DBF", "CLUB.NTX"},
    {"TRACKLOG.DBF", "TRACKLOG.NTX", "TRAKHIST.NTX"},
    {"TRACKER.DBF", "TRAKNUM.NTX", "TRAKNAME.NTX"},
};

// A demo home with a table of stock movements (with an index) that the tills append to.
void MakeShopHome(const std::string& home, int bigRows = 0) {
  MakeDemoHome(home);
  db::TDbfTableSpec moves{"STOCKMOV.DBF", {{"CODE", 'C', 12, 0}, {"QTY", 'N', 6, 0}, {"NOTE", 'C', 60, 0}}, {}, {{"STOCKMOV.NTX", "UPPER(CODE)"}}};
  for (int i = 0; i < bigRows; ++i)
    moves.rows.push_back({"C" + std::to_string(i * 7919 % 100000), std::to_string(i % 50), std::string(50, 'n')});
  db::WriteDbfTable(home + "/data", moves);
}

TEST(Backup, AnIdleServerRestoresToExactlyTheSameAccountsAndRows) {
  // A home whose path is too long for a socket address: the channel is reached all the same.
  TTempDir dir;
  const std::string home = dir.File(std::string(70, 'h') + "/" + std::string(40, 'o') + "/home");
  MakeShopHome(home);
  const std::string target = dir.File("backups");
  fs::create_directories(target);
  TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_NE(AskServer(server.Port(), "SHOPPER|DOLLARS|1000002|0|-10|0|D0200\r\n").find(Bars("STAT|OK")), std::string::npos);
  const std::string before = SqlContents(server.Port());
  ASSERT_EQ(before.find("failed"), std::string::npos) << before;
  const auto dataBefore = FolderFiles(home + "/data");

  std::string out;
  ASSERT_EQ(RunProgram({"--home", home, "--backup", target}, &out), 0) << out << server.Output();
  const std::string online = BackupFolderOf(out);
  ASSERT_FALSE(online.empty()) << out;
  EXPECT_NE(server.Output().find("Backup made : " + online), std::string::npos) << server.Output();
  EXPECT_EQ(Slurp(home + "/last-backup").find(online), Slurp(home + "/last-backup").size() - online.size() - 1);
  EXPECT_EQ(RunProgram({"--check-backup", online}, &out), 0) << out;
  EXPECT_EQ(server.Stop(), 0) << server.Output();
  // The same home stopped: this process makes the backup.
  ASSERT_EQ(RunProgram({"--home", home, "--backup", target}, &out), 0) << out;
  const std::string offline = BackupFolderOf(out);
  ASSERT_FALSE(offline.empty()) << out;
  ASSERT_NE(offline, online);

  for (const std::string& backup : {online, offline}) {
    const std::string restored = dir.File("restored-" + fs::path(backup).filename().string());
    ASSERT_EQ(RunProgram({"--home", restored, "--restore", backup}, &out), 0) << out;
    EXPECT_EQ(Slurp(restored + "/DbfAlias.cfg"), "[Alias]\nPOSPATH=" + restored + "/data/\n");
    EXPECT_EQ(FolderFiles(restored + "/data"), dataBefore) << backup;
    EXPECT_EQ(Slurp(restored + "/tallimo.key"), Slurp(home + "/tallimo.key"));
    EXPECT_EQ(RunProgram({"--home", restored, "--check-home"}, &out), 0) << out;
    TServerProcess again;
    again.SetHome(restored);
    again.with_sql = true;
    ASSERT_TRUE(again.Start()) << again.Output();
    EXPECT_EQ(SqlContents(again.Port()), before) << backup;
    EXPECT_EQ(again.Stop(), 0) << again.Output();
  }
}

TEST(Backup, TakenWhileTwoTillsWriteItRestoresAConsistentShop) {
  TTempDir dir;
  const std::string home = dir.File("shop");
  MakeShopHome(home);
  const std::string target = dir.File("backups");
  fs::create_directories(target);
  TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  ASSERT_TRUE(server.Start()) << server.Output();
  const std::map<std::string, int64_t> opening = {{"1000001", 125000}, {"1000002", 0}, {"1000003", 50000}};

  std::atomic<bool> stop{false};
  std::atomic<int> deposits{0}, appends{0}, failures{0};
  std::string firstFailure;
  std::mutex failureLock;
  auto till = [&](int n) {
    TClient client(server.Port());
    for (int i = 0; !stop; ++i) {
      const std::string account = "100000" + std::to_string(1 + (i + n) % 3);
      const std::string amount = "-" + std::to_string(1 + i % 9) + "." + std::to_string(10 + n * 7 + i % 80);
      std::string request;
      if (i % 2 == 0) {
        request = Bars("SHOPPER|DOLLARS|" + account + "|0|" + amount + "|0|T" + std::to_string(n) + "\r\n");
        client.Send(request);
      } else {
        const std::string payload = Bars("DBF|APPEND|STOCKMOV\r\nINDEX=STOCKMOV\r\nDATA\r\nCODE|QTY|NOTE\r\nT" +
                                         std::to_string(n) + "-" + std::to_string(i) + "|" + std::to_string(i % 99) +
                                         "|till " + std::to_string(n) + "\r\n|DATA\r\n");
        client.Send(Bars("B|") + std::to_string(payload.size()) + Bars("|C\r\n") + payload);
      }
      bool ok = false;
      const std::vector<std::string> reply = client.ReadReply(&ok);
      if (!ok || reply.empty() || reply.back().rfind(Bars("STAT|OK|"), 0) != 0) {
        ++failures;
        std::lock_guard<std::mutex> hold(failureLock);
        if (firstFailure.empty()) firstFailure = reply.empty() ? "no reply" : reply.back();
        continue;
      }
      ++(i % 2 == 0 ? deposits : appends);
    }
  };
  std::thread till1(till, 1), till2(till, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string out;
  const int status = RunProgram({"--home", home, "--backup", target}, &out);
  const int depositsAtBackup = deposits;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  till1.join();
  till2.join();
  ASSERT_EQ(status, 0) << out << server.Output();
  EXPECT_EQ(failures, 0) << "a till was refused during the backup: " << firstFailure;
  ASSERT_GT(depositsAtBackup, 0);
  const std::string backup = BackupFolderOf(out);
  ASSERT_FALSE(backup.empty()) << out;
  EXPECT_EQ(RunProgram({"--check-backup", backup}, &out), 0) << out;
  EXPECT_EQ(server.Stop(), 0) << server.Output();

  const std::string restored = dir.File("restored");
  ASSERT_EQ(RunProgram({"--home", restored, "--restore", backup}, &out), 0) << out;
  ExpectTablesCheckClean(restored + "/data/", kShopTables);
  ExpectTablesCheckClean(restored + "/data/", {{"STOCKMOV.DBF", "STOCKMOV.NTX"}});

  // The deposit rows of the restored TRACKLOG, by account.
  std::map<std::string, int64_t> deposited;
  int rows = 0;
  {
    dbf::TDbfDataSet log;
    log.SetDatabaseName(restored + "/data/");
    log.SetTableName("TRACKLOG.DBF");
    log.Open();
    for (log.First(); !log.Eof(); log.Next()) {
      if (log.FieldText("PRODCODE") != "DEPOSIT") continue;
      deposited[log.FieldText("ACCOUNTNUM")] += Units(log.FieldText("AMOUNT"));
      ++rows;
    }
  }
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, deposits.load()) << "the tills went on after the backup";
  // The restored database opens, and every balance is its opening balance plus its deposits.
  TServerProcess again;
  again.SetHome(restored);
  again.with_sql = true;
  ASSERT_TRUE(again.Start()) << again.Output();
  const std::string listing = AskServer(again.Port(), "DBF|READ|TRACKER\r\nFIELDS=ACCOUNTNUM|DOLLAVAIL\r\n");
  for (const auto& [account, balance] : opening) {
    const size_t at = listing.find("\n" + account + "\xA6");
    ASSERT_NE(at, std::string::npos) << listing;
    const size_t from = at + account.size() + 2;
    const std::string value = listing.substr(from, listing.find('\r', from) - from);
    EXPECT_EQ(Units(value), balance - deposited[account]) << account << " " << value;
  }
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

// What a restore does with each entry a killed backup left in its folder: a finished backup is
// complete and sound; anything else is refused.
void ExpectNothingHalfDoneIsAccepted(const std::string& target, const std::string& scratch,
                                     size_t completeFiles) {
  for (const auto& e : fs::directory_iterator(target)) {
    const std::string entry = e.path().string();
    const std::string name = e.path().filename().string();
    app::TManifest m;
    if (name.rfind("tallimo-", 0) == 0) {
      EXPECT_EQ(app::VerifyBackupFolder(entry, &m), "") << entry;
      EXPECT_EQ(m.files.size(), completeFiles) << entry;
      continue;
    }
    std::string out;
    EXPECT_EQ(RunProgram({"--home", scratch, "--restore", entry}, &out), 1) << entry << ": " << out;
    EXPECT_FALSE(fs::exists(scratch + "/POS.fdb")) << entry;
    fs::remove_all(entry);
  }
}

TEST(Backup, KilledAtAnyMomentItNeverLeavesAFolderARestoreAccepts) {
  TTempDir dir;
  const std::string home = dir.File("shop");
  MakeShopHome(home, 20000);  // a table of about 2 MB besides the database, so that kills land inside
  const std::string reference = dir.File("reference");
  const std::string target = dir.File("backups");
  const std::string scratch = dir.File("scratch");
  fs::create_directories(reference);
  fs::create_directories(target);
  std::string out;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunProgram({"--home", home, "--backup", reference}, &out), 0) << out;
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  app::TManifest complete;
  ASSERT_EQ(app::VerifyBackupFolder(BackupFolderOf(out), &complete), "");

  std::mt19937 random(20261216);  // fixed: the same moments every run
  std::uniform_int_distribution<int64_t> moment(0, took.count() * 6 / 5);
  // The stopped home: the backup's own process is killed.
  for (int kill = 0; kill < 10; ++kill) {
    TRun run({TALLIMO_SERVER_PATH, "--home", home, "--backup", target});
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    run.Kill();
    ExpectNothingHalfDoneIsAccepted(target, scratch, complete.files.size());
  }
  // The running server: the asking process killed (the server drops the backup), then the
  // server itself killed in the middle of one.
  for (int kill = 0; kill < 6; ++kill) {
    TServerProcess server;
    server.SetHome(home);
    server.with_sql = true;
    ASSERT_TRUE(server.Start()) << server.Output();
    TRun run({TALLIMO_SERVER_PATH, "--home", home, "--backup", target});
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    if (kill % 2 == 0) {
      run.Kill();
      // The server ends the dropped backup: wait for it, then nothing is half done.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(server.Stop(), 0) << server.Output();
    } else {
      server.Signal(SIGKILL);
      server.WaitForExit(10000);
      run.Wait();
    }
    ExpectNothingHalfDoneIsAccepted(target, scratch, complete.files.size());
  }
  // A backup made after all that (the database may have been left frozen) restores the shop.
  fs::remove_all(target);
  fs::create_directories(target);
  TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  ASSERT_TRUE(server.Start()) << server.Output();
  const std::string before = SqlContents(server.Port());
  ASSERT_EQ(RunProgram({"--home", home, "--backup", target}, &out), 0) << out << server.Output();
  const std::string last = BackupFolderOf(out);
  EXPECT_EQ(server.Stop(), 0) << server.Output();
  ASSERT_EQ(RunProgram({"--home", scratch, "--restore", last}, &out), 0) << out;
  TServerProcess again;
  again.SetHome(scratch);
  again.with_sql = true;
  ASSERT_TRUE(again.Start()) << again.Output();
  EXPECT_EQ(SqlContents(again.Port()), before);
  EXPECT_EQ(again.Stop(), 0) << again.Output();
}

TEST(Restore, RefusedWhileTheServerRunsAndForADamagedBackupAndKeepsWhatItReplaces) {
  TTempDir dir;
  const std::string home = dir.File("shop");
  MakeShopHome(home);
  const std::string target = dir.File("backups");
  fs::create_directories(target);
  std::string out;
  ASSERT_EQ(RunProgram({"--home", home, "--backup", target}, &out), 0) << out;
  const std::string backup = BackupFolderOf(out);
  {
    TServerProcess server;
    server.SetHome(home);
    ASSERT_TRUE(server.Start()) << server.Output();
    EXPECT_EQ(RunProgram({"--home", home, "--restore", backup}, &out), 1) << out;
    EXPECT_NE(out.find("is running; stop it first"), std::string::npos) << out;
    EXPECT_EQ(server.Stop(), 0) << server.Output();
  }
  // A damaged copy: refused, nothing changed.
  const std::string damaged = dir.File("damaged");
  fs::copy(backup, damaged, fs::copy_options::recursive);
  {
    std::fstream f(damaged + "/data/TRACKER.DBF", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(200);
    f.put('#');
  }
  const auto homeBefore = FolderFiles(home);
  const auto dataBefore = FolderFiles(home + "/data");
  EXPECT_EQ(RunProgram({"--home", home, "--restore", damaged}, &out), 1) << out;
  EXPECT_NE(out.find("data/TRACKER.DBF does not match its checksum"), std::string::npos) << out;
  EXPECT_EQ(FolderFiles(home), homeBefore);
  EXPECT_EQ(FolderFiles(home + "/data"), dataBefore);
  EXPECT_EQ(RunProgram({"--check-backup", damaged}, &out), 1) << out;

  // Restored over the home: what it replaces (and a table the backup does not have) is kept aside.
  db::WriteDbfTable(home + "/data", {"LATER.DBF", {{"A", 'C', 4, 0}}, {{"x"}}, {}});
  fs::remove(home + "/POS.fdb");
  ASSERT_EQ(RunProgram({"--home", home, "--restore", backup}, &out), 0) << out;
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(home))
    if (e.path().filename().string().rfind("replaced-", 0) == 0) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u) << out;
  EXPECT_TRUE(fs::exists(aside[0] + "/data/LATER.DBF"));
  EXPECT_TRUE(fs::exists(aside[0] + "/data/TRACKER.DBF"));
  EXPECT_TRUE(fs::exists(aside[0] + "/home/tallimo.ini"));
  EXPECT_FALSE(fs::exists(home + "/data/LATER.DBF"));
  EXPECT_TRUE(fs::exists(home + "/POS.fdb"));
  EXPECT_EQ(FolderFiles(home + "/data"), dataBefore);
  EXPECT_EQ(RunProgram({"--home", home, "--check-home"}, &out), 0) << out;
}

TEST(Backup, TheScheduleMakesTheDaysBackupAndKeepsTheNewest) {
  TTempDir dir;
  const std::string home = dir.File("shop");
  MakeDemoHome(home);
  const std::string target = dir.File("backups");
  for (const char* old : {"tallimo-20000101-000000", "tallimo-20000102-000000"}) {
    fs::create_directories(target + "/" + old);
    std::ofstream(target + "/" + old + "/MANIFEST") << "old";
  }
  const std::string stale = target + "/.tallimo-20000103-000000.partial";
  fs::create_directories(stale);
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(48));
  std::ofstream(home + "/tallimo.ini", std::ios::app) << "[Backup]\nFolder=" << target << "\nTime=00:00\nKeep=2\n";
  TServerProcess server;
  server.SetHome(home);
  server.with_sql = true;
  ASSERT_TRUE(server.Start()) << server.Output();
  ASSERT_TRUE(server.WaitForOutput("Old backup removed : " + stale, 30000)) << server.Output();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(target)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], "tallimo-20000102-000000");
  EXPECT_EQ(app::VerifyBackupFolder(target + "/" + left[1]), "");
  EXPECT_NE(Slurp(home + "/last-backup").find(target + "/" + left[1]), std::string::npos);
  EXPECT_EQ(server.Stop(), 0) << server.Output();
}

}  // namespace
