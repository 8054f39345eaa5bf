// Byte-range locks, share modes and several processes writing one table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfCheck.h"
#include "dbf/DbfError.h"
#include "dbf/DbfIndexHook.h"
#include "dbf/DbfMemo.h"
#include "dbf/DbfTable.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/TableFixtures.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;
using namespace tallimo::dbf;

extern char** environ;

namespace {

// Another program holding a write lock on a range of a file (a child process) until Release().
class TLockHolder {
 public:
  TLockHolder(const std::string& path, off_t start, off_t length) {
    if (pipe(toChild_) != 0 || pipe(fromChild_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(path.c_str(), O_RDWR);
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = start;
      fl.l_len = length;
      char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
      if (write(fromChild_[1], &c, 1) != 1) _exit(2);
      if (read(toChild_[0], &c, 1) == 1) {
        fl.l_type = F_UNLCK;
        c = fcntl(fd, F_SETLK, &fl) == 0 ? 'r' : '0';
        if (write(fromChild_[1], &c, 1) != 1) _exit(2);
        if (read(toChild_[0], &c, 1) != 1) _exit(0);  // stays until the test ends
      }
      _exit(0);
    }
    char c = 0;
    locked_ = pid_ > 0 && read(fromChild_[0], &c, 1) == 1 && c == '1';
  }
  ~TLockHolder() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {toChild_[0], toChild_[1], fromChild_[0], fromChild_[1]})
      if (fd >= 0) close(fd);
  }
  bool Locked() const { return locked_; }
  bool Released() const { return released_; }
  // Returns once the lock is gone.
  void Release() {
    char c = 'x';
    released_ = write(toChild_[1], &c, 1) == 1 && read(fromChild_[0], &c, 1) == 1 && c == 'r';
  }

 private:
  int toChild_[2] = {-1, -1};
  int fromChild_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool locked_ = false;
  bool released_ = false;
};

// A clock of the test's own (no real time passes) that runs `action` at its nth sleep.
class TActingClock : public TFaultEnv {
 public:
  TActingClock(int n, std::function<void()> action) : n_(n), action_(std::move(action)) {}
  void SleepMs(int ms) override {
    TFaultEnv::SleepMs(ms);
    if (++sleeps_ == n_) action_();
  }

 private:
  int n_;
  int sleeps_ = 0;
  std::function<void()> action_;
};

class LockTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_.Path() + "/" + name; }

  std::string CreateTable(const std::string& name) {
    TDbfBuilder b(Path(name));
    b.AddField("WHO", 'C', 1);
    b.AddField("N", 'N', 7);
    b.AddField("TEXT", 'C', 12);
    return b.Create();
  }

  static TDbfOpenOptions ClipOptions() {
    TDbfOpenOptions clip;
    clip.lockProtocol = TLockProtocol::ClipLock;
    return clip;
  }

  // A table with a memo field, opened in t under the ClipLock protocol; returns its file name.
  std::string OpenMemoTable(const std::string& name, TDbfTable& t) {
    TDbfBuilder b(Path(name));
    b.AddField("N", 'N', 5);
    b.AddField("NOTE", 'M');
    std::string file = b.Create();
    t.Open(file, ClipOptions());
    return file;
  }

  // Starts dbftool with stdin from a file; returns its pid.
  pid_t SpawnTool(const std::vector<std::string>& args, const std::string& input, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> all{TALLIMO_DBFTOOL};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, TALLIMO_DBFTOOL, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0);
    return pid;
  }

  static int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  void WriteLines(const std::string& path, char who, int count) {
    std::ofstream out(path);
    for (int i = 1; i <= count; ++i) out << who << '\t' << i << '\t' << who << "-" << i << '\n';
  }

  tallimo::test::TTempDir dir_;
};

TEST(LockRanges, ProtocolsGiveTheAgreedBytes) {
  EXPECT_EQ(RecordLockRange(TLockProtocol::ClipLock, 17, false, 193, 48), (TLockRange{1000000017, 1}));
  EXPECT_EQ(AppendLockRange(TLockProtocol::ClipLock), (TLockRange{1000000000, 1}));
  EXPECT_EQ(TableLockRange(TLockProtocol::ClipLock), (TLockRange{1000000000, 1000000000}));
  EXPECT_EQ(IndexUpdateLockRange(TLockProtocol::ClipLock), (TLockRange{1000000000, 1}));
  EXPECT_EQ(MemoWriteLockRange(TLockProtocol::ClipLock), (TLockRange{1000000000, 1}));
  EXPECT_EQ(RecordLockRange(TLockProtocol::DB4Lock, 1, true, 193, 48), (TLockRange{0xEFFFFFFD, 1}));
  EXPECT_EQ(AppendLockRange(TLockProtocol::DB4Lock), (TLockRange{0xEFFFFFFF, 1}));
  EXPECT_EQ(IndexUpdateLockRange(TLockProtocol::DB4Lock), (TLockRange{0xEFFFFFFE, 2}));
  EXPECT_EQ(TableLockRange(TLockProtocol::DB4Lock), (TLockRange{0x40000000, 0xB0000000}));
  EXPECT_EQ(RecordLockRange(TLockProtocol::Default, 3, false, 193, 48), (TLockRange{0x40000000 + 193 + 96, 1}));
  EXPECT_EQ(RecordLockRange(TLockProtocol::FoxLock, 3, true, 193, 48), (TLockRange{0x7FFFFFFE - 3, 1}));
  EXPECT_EQ(AppendLockRange(TLockProtocol::Default), (TLockRange{0x7FFFFFFE, 1}));
  EXPECT_EQ(IndexUpdateLockRange(TLockProtocol::FoxLock), (TLockRange{0x7FFFFFFD, 1}));
  EXPECT_EQ(TableLockRange(TLockProtocol::Default), (TLockRange{0x40000000, 0x3FFFFFFF}));
  EXPECT_EQ(kWholeFileLockRange, (TLockRange{0, 0x7FFFFFFF}));
}

TEST_F(LockTest, RecordLockHoldsItsByteAgainstOtherOpens) {
  std::string file = CreateTable("T");
  TDbfOpenOptions clip;
  clip.lockProtocol = TLockProtocol::ClipLock;
  TDbfTable a, b;
  a.Open(file, clip);
  b.Open(file, clip);
  ASSERT_TRUE(a.LockRecord(17));
  // The byte is held as the other programs expect it.
  int fd = ::open(file.c_str(), O_RDWR);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1000000016;
  fl.l_len = 3;
  ASSERT_EQ(fcntl(fd, F_OFD_GETLK, &fl), 0);
  EXPECT_EQ(fl.l_type, F_WRLCK);
  EXPECT_EQ(fl.l_start, 1000000017);
  EXPECT_EQ(fl.l_len, 1);
  ::close(fd);
  EXPECT_FALSE(b.LockRecord(17));  // two objects of one process exclude each other
  EXPECT_TRUE(b.LockRecord(18));
  // A second range on a file already holding one is refused without asking the system.
  TFaultEnv env;
  TScopedEnv use(env);
  EXPECT_FALSE(a.LockRecord(19));
  EXPECT_EQ(env.LockCalls(), 0u);
  EXPECT_TRUE(a.LockRecord(17));  // same range: count only
  EXPECT_EQ(a.File().LockCount(), 2);
  EXPECT_EQ(env.LockCalls(), 0u);
  a.UnlockRecord();
  EXPECT_FALSE(b.File().Lock(1000000017, 1));  // still held once
  b.UnlockRecord();
  a.UnlockRecord();
  EXPECT_TRUE(b.LockRecord(17));
}

TEST_F(LockTest, ExclusiveOpenTakesNoSystemLocksAndKeepsOthersOut) {
  std::string file = CreateTable("T");
  TDbfOpenOptions ex;
  ex.exclusive = true;
  ex.lockProtocol = TLockProtocol::ClipLock;
  TDbfTable t;
  t.Open(file, ex);
  TFaultEnv env;
  std::optional<TScopedEnv> use(std::in_place, env);
  EXPECT_TRUE(t.LockRecord(1));
  t.UnlockRecord();
  EXPECT_TRUE(t.LockTable());
  t.Blank();
  t.Append();
  t.UnlockTable();
  EXPECT_TRUE(t.LockWholeFile());
  EXPECT_TRUE(t.File().HasFullAccess());
  t.UnlockWholeFile();
  t.Append();
  EXPECT_EQ(env.LockCalls(), 0u);
  use.reset();

  TDbfTable other;
  try {
    other.Open(file);
    FAIL();
  } catch (const EDbfError& e) {
    EXPECT_EQ(e.Kind(), TDbfErrorKind::kSharing);
  }
  t.Close();
  other.Open(file);
  EXPECT_EQ(other.RecordCount(), 2u);
  EXPECT_EQ(other.Header().recordCount, 2u);  // the header put off under the table lock was written
  TDbfTable third;
  TDbfOpenOptions ex2 = ex;
  EXPECT_THROW(third.Open(file, ex2), EDbfError);  // exclusive refused while shared opens exist
}

TEST_F(LockTest, TwoProcessesAppendingLeaveEveryRecord) {
  std::string file = CreateTable("SHARED");
  WriteLines(Path("a.txt"), 'A', 2000);
  WriteLines(Path("b.txt"), 'B', 2000);
  pid_t a = SpawnTool({"append", file}, Path("a.txt"), Path("a.out"));
  pid_t b = SpawnTool({"append", file}, Path("b.txt"), Path("b.out"));
  int sa = Wait(a), sb = Wait(b);
  ASSERT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
  ASSERT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);

  TDbfTable t;
  t.Open(file);
  ASSERT_EQ(t.RecordCount(), 4000u);
  EXPECT_EQ(t.Header().recordCount, 4000u);
  EXPECT_EQ(fs::file_size(file), t.HeaderLength() + 4000u * t.RecordLength() + 1);
  std::vector<int> next(2, 1);  // each writer's records appear whole and in its own order
  for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext)) {
    std::string who = t.GetString(1);
    ASSERT_TRUE(who == "A" || who == "B") << t.RecNo();
    int& n = next[who == "A" ? 0 : 1];
    ASSERT_EQ(t.GetNumber(2), n) << t.RecNo();
    ASSERT_EQ(t.GetString(3), who + "-" + std::to_string(n)) << t.RecNo();
    ++n;
  }
  EXPECT_EQ(next[0], 2001);
  EXPECT_EQ(next[1], 2001);
}

TEST_F(LockTest, KilledWriterLeavesWholeRecordsReadable) {
  std::string file = CreateTable("KILLED");
  WriteLines(Path("many.txt"), 'K', 400000);
  pid_t pid = SpawnTool({"append", file}, Path("many.txt"), Path("k.out"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::file_size(file) < 129 + 3000u * 21 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, SIGKILL);
  int status = Wait(pid);
  EXPECT_TRUE(WIFSIGNALED(status));

  TDbfTable t;
  t.Open(file);
  uint32_t count = t.RecordCount();
  EXPECT_GE(count, 3000u);
  uint32_t n = 0;
  for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext)) {
    ++n;
    ASSERT_EQ(t.GetNumber(2), n);
    ASSERT_EQ(t.GetString(3), "K-" + std::to_string(n));
  }
  EXPECT_EQ(n, count);
  // The table takes more records after the crash.
  t.Blank();
  t.PutString(1, "Z");
  EXPECT_EQ(t.Append(), count + 1);
  t.Read(count + 1);
  EXPECT_EQ(t.GetString(1), "Z");
}

// An index that does nothing but hold a file, to exercise the index update lock.
class TFileOnlyIndex : public TDbfIndexHook {
 public:
  explicit TFileOnlyIndex(const std::string& path) {
    std::ofstream(path).put('\0');
    file_.Open(path, TOpenMode::kReadWriteShared);
  }
  TDiskFile& IndexDiskFile() override { return file_; }
  void RecordAppended(TDbfTable&, uint32_t, const char*) override { ++appended; }
  void RecordRewritten(TDbfTable&, uint32_t, const char*, const char*) override { ++rewritten; }
  int appended = 0, rewritten = 0;

 private:
  TDiskFile file_;
};

TEST_F(LockTest, HeldIndexUpdateLockMakesWriteWaitAndFail) {
  std::string file = CreateTable("IDX");
  TFileOnlyIndex index(Path("IDX.NTX"));
  TDbfOpenOptions clip;
  clip.lockProtocol = TLockProtocol::ClipLock;
  TDbfTable t;
  t.Open(file, clip);
  t.AttachIndex(&index);
  t.Blank();
  t.Append();
  EXPECT_EQ(index.appended, 1);
  EXPECT_EQ(index.IndexDiskFile().LockCount(), 0);

  // Another program holds byte 1,000,000,000 of the index file until it is killed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(Path("IDX.NTX").c_str(), O_RDWR);
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 1000000000;
    fl.l_len = 1;
    char ok = fcntl(fd, F_SETLK, &fl) == 0 ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    sleep(30);  // killed by the test
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  uint64_t size = fs::file_size(file);
  t.Blank();
  t.PutString(3, "not written");
  TFaultEnv clock;  // lock waits on a clock of its own: no real time passes
  std::optional<TScopedEnv> use(std::in_place, clock);
  try {
    t.Append();
    ADD_FAILURE() << "append went through a held index lock";
  } catch (const EDbfError& e) {
    EXPECT_EQ(std::string(e.what()), "Can not Lock file " + Path("IDX.NTX"));
  }
  EXPECT_EQ(clock.SleptMs(), 99u * 50u);  // 100 attempts, 50 ms apart
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_EQ(index.appended, 1);
  t.Read(1);
  EXPECT_THROW(t.Write(1), EDbfError);  // a rewrite waits and fails the same way
  EXPECT_EQ(clock.SleptMs(), 2u * 99u * 50u);
  EXPECT_EQ(index.rewritten, 0);
  use.reset();
  kill(pid, SIGKILL);
  Wait(pid);
  close(ready[0]);
  close(ready[1]);
  t.Write(1);
  EXPECT_EQ(index.rewritten, 1);
  EXPECT_EQ(t.RecordCount(), 1u);
}

// Another program's file lock starts at 1,000,000,001 and leaves the append byte free: the new
// record's own byte is what keeps an append out while it is held.
TEST_F(LockTest, AppendWaitsWhileAnotherProgramHoldsTheFileLock) {
  std::string file = CreateTable("FLOCKED");
  TDbfOpenOptions clip;
  clip.lockProtocol = TLockProtocol::ClipLock;
  TDbfTable t;
  t.Open(file, clip);
  t.Blank();
  t.Append();
  TLockHolder holder(file, 1000000001, 1000000000);
  ASSERT_TRUE(holder.Locked());
  uint64_t size = fs::file_size(file);
  {
    TFaultEnv clock;
    TScopedEnv use(clock);
    t.Blank();
    t.PutString(3, "not written");
    EXPECT_EQ(ErrorOf([&] { t.Append(); }), "Can not Lock file " + file);
    EXPECT_EQ(clock.SleptMs(), 99u * 50u);  // waited the whole time, then refused
  }
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_EQ(t.RecordCount(), 1u);
  {
    TActingClock clock(10, [&] { holder.Release(); });  // the lock goes during the wait
    TScopedEnv use(clock);
    t.Blank();
    t.PutString(3, "after");
    EXPECT_EQ(t.Append(), 2u);
    EXPECT_TRUE(holder.Released());
    EXPECT_EQ(clock.SleptMs(), 10u * 50u);  // written only after the release
  }
  TDbfTable other;
  other.Open(file, clip);
  EXPECT_TRUE(other.LockRecord(2));  // the new record's byte was released
  other.UnlockRecord();
  ASSERT_EQ(other.RecordCount(), 2u);
  other.Read(2);
  EXPECT_EQ(other.GetString(3), "after");
  EXPECT_EQ(CheckTable(other), "");
}

// Records another open appended since our last look, the first of them locked for an edit: our
// append goes past them at once, without waiting for that record's lock.
TEST_F(LockTest, AppendPassesRecordsAppendedElsewhereAndLockedForAnEdit) {
  std::string file = CreateTable("PASSED");
  TDbfTable t, other;
  t.Open(file, ClipOptions());
  t.Blank();
  EXPECT_EQ(t.Append(), 1u);
  other.Open(file, ClipOptions());
  for (uint32_t n = 2; n <= 3; ++n) {
    other.Blank();
    EXPECT_EQ(other.Append(), n);
  }
  ASSERT_TRUE(other.LockRecord(2));  // being edited there
  {
    TFaultEnv clock;
    TScopedEnv use(clock);
    t.Blank();
    t.PutString(3, "ours");
    EXPECT_EQ(t.Append(), 4u);
    EXPECT_EQ(clock.SleptMs(), 0u);
  }
  EXPECT_FALSE(t.LockRecord(2));  // still the other open's
  other.UnlockRecord();
  other.Read(4);
  EXPECT_EQ(other.GetString(3), "ours");
  EXPECT_EQ(CheckTable(other), "");
}

// Another program allocates memo blocks under a write lock on byte 0 of the memo file.
TEST_F(LockTest, MemoWriteWaitsForByteZeroOfTheMemoFile) {
  TDbfTable t;
  std::string file = OpenMemoTable("NOTES.DBF", t);
  t.Blank();
  t.Append();
  std::string memo = t.Memo().FileName();
  TLockHolder holder(memo, 0, 1);
  ASSERT_TRUE(holder.Locked());
  uint64_t size = fs::file_size(memo);
  t.Read(1);
  {
    TFaultEnv clock;
    TScopedEnv use(clock);
    EXPECT_EQ(ErrorOf([&] { t.PutMemo(2, "refused"); }), "Can not Lock file " + memo);
    EXPECT_EQ(clock.SleptMs(), 99u * 50u);
  }
  EXPECT_EQ(fs::file_size(memo), size);
  EXPECT_EQ(t.Memo().NextFreeBlock(), 1u);
  {
    TActingClock clock(5, [&] { holder.Release(); });
    TScopedEnv use(clock);
    t.PutMemo(2, "waited");
    EXPECT_TRUE(holder.Released());
    EXPECT_EQ(clock.SleptMs(), 5u * 50u);
  }
  t.Write(1);
  TDbfTable other;
  other.Open(file, ClipOptions());
  other.Read(1);
  EXPECT_EQ(other.GetMemo(2), "waited");
  EXPECT_EQ(CheckTable(other), "");
}

// Our appends with memos beside another program allocating memo blocks its way (byte 0 of the
// memo file locked around reading and moving the next free block): no block is taken twice.
TEST_F(LockTest, MemoAllocationsOfTwoProgramsNeverShareABlock) {
  TDbfTable t;
  std::string file = OpenMemoTable("BOTH.DBF", t);
  std::string memo = t.Memo().FileName();
  const int kRounds = 400;
  auto text = [](char who, int i) { return std::string(static_cast<size_t>(60 + i * 137 % 1400), who) + std::to_string(i); };

  int go[2];
  ASSERT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {  // the other program: writes its texts and lists "block index" per line
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    int fd = ::open(memo.c_str(), O_RDWR);
    std::ofstream list(Path("theirs.txt"));
    for (int i = 0; i < kRounds; ++i) {
      std::string s = text('P', i) + "\x1A\x1A";
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 0;
      fl.l_len = 1;
      if (fcntl(fd, F_SETLKW, &fl) != 0) _exit(3);
      uint8_t head[4];
      if (pread(fd, head, 4, 0) != 4) _exit(4);
      uint32_t block = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
      uint32_t next = block + static_cast<uint32_t>((s.size() + 511) / 512);
      uint8_t put[4] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8), static_cast<uint8_t>(next >> 16),
                        static_cast<uint8_t>(next >> 24)};
      if (pwrite(fd, put, 4, 0) != 4) _exit(5);
      fl.l_type = F_UNLCK;
      fcntl(fd, F_SETLK, &fl);
      if (pwrite(fd, s.data(), s.size(), static_cast<off_t>(block) * 512) != static_cast<ssize_t>(s.size())) _exit(6);
      list << block << ' ' << i << '\n';
    }
    list.close();
    _exit(list ? 0 : 7);
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  for (int i = 0; i < kRounds; ++i) {
    t.Blank();
    t.PutNumber(1, i);
    t.PutMemo(2, text('O', i));
    t.Append();
  }
  int status = Wait(pid);
  close(go[0]);
  close(go[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Every text reads back as written, ours through the records, theirs at the blocks they took;
  // no two texts share a block.
  std::vector<std::pair<uint32_t, uint32_t>> taken;  // [first, end) of every text
  TDbfTable check;
  check.Open(file, ClipOptions());
  ASSERT_EQ(check.RecordCount(), static_cast<uint32_t>(kRounds));
  for (uint32_t r = 1; r <= check.RecordCount(); ++r) {
    check.Read(r);
    int i = static_cast<int>(check.GetNumber(1));
    ASSERT_EQ(check.GetMemo(2), text('O', i)) << r;
    uint32_t block = check.Fields()[1].MemoBlock(check.Record());
    taken.emplace_back(block, block + static_cast<uint32_t>((text('O', i).size() + 2 + 511) / 512));
  }
  std::ifstream list(Path("theirs.txt"));
  uint32_t block;
  int i, theirs = 0;
  while (list >> block >> i) {
    ASSERT_EQ(check.Memo().Read(block), text('P', i)) << block;
    taken.emplace_back(block, block + static_cast<uint32_t>((text('P', i).size() + 2 + 511) / 512));
    ++theirs;
  }
  EXPECT_EQ(theirs, kRounds);
  std::sort(taken.begin(), taken.end());
  for (size_t k = 1; k < taken.size(); ++k) ASSERT_LE(taken[k - 1].second, taken[k].first) << taken[k].first;
  EXPECT_EQ(CheckTable(check), "");
}

}  // namespace
