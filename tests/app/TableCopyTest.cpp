// The data folder as a backup copies it: which files are locked and copied together, and a group
// that a writer of another process holds (a record lock, an exclusive open) is refused whole and
// taken once the writer is done; while the group is held, that writer's locks are refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/TableCopy.h"
#include "db/DemoHome.h"
#include "support/TempDir.h"

using namespace tallimo;
using namespace tallimo::app;
using namespace tallimo::test;

namespace {

namespace fs = std::filesystem;

TEST(TableCopy, FieldsOfKeyExpressions) {
  struct TCase {
    std::string expr;
    std::vector<std::string> fields;
  };
  const TCase cases[] = {
      {"UPPER(CLUB)", {"CLUB"}},
      {"(UPPER(ACCOUNTNUM)+DTOS(SALEDATE))", {"ACCOUNTNUM", "SALEDATE"}},
      {"STR(qty, 5) + 'a B' + \"C D\"", {"QTY"}},
      {"STOCK->STOKCODE+DESCRIPT", {"STOKCODE", "DESCRIPT"}},
      {"IIF(FLAG .AND. .T., A, B1)", {"FLAG", "A", "B1"}},
      {"SUBS (NAME, 1, 3) + 12.5", {"NAME"}},
      {"", {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(ExpressionFields(c.expr), c.fields) << c.expr;
}

// A data folder with the shop's shared tables, a table of its own with an index, a memo table,
// a text file, a temporary file of the engine and the Debug folder.
class DataFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = dir_.Path() + "/";
    db::CreateDemoDataTables(folder_);
    db::WriteDbfTable(folder_, {"STOCK.DBF",
                                {{"STOKCODE", 'C', 16, 0}, {"QTY", 'N', 6, 0}},
                                {{"EGG12", "10"}},
                                {{"STOCKCOD.NTX", "UPPER(STOKCODE)"}}});
    db::WriteDbfTable(folder_, {"NOTES.DBF", {{"ID", 'N', 4, 0}, {"TEXT", 'M', 10, 0}}, {{"1", "a note"}}, {}});
    std::ofstream(folder_ + "README.TXT") << "shop";
    std::ofstream(folder_ + "~AB12CD3.ntx") << "half built";
    fs::create_directories(folder_ + "Debug");
    std::ofstream(folder_ + "Debug/STATUS.TXT") << "log";
  }
  TTempDir dir_;
  std::string folder_;
};

TEST_F(DataFolder, TablesGoWithTheirMemoAndEveryIndexThatMayBeTheirs) {
  const TDataFolderPlan plan = PlanDataFolder(folder_);
  std::vector<std::vector<std::string>> groups;
  for (const TTableGroup& g : plan.groups) {
    std::vector<std::string> files = g.files;
    std::sort(files.begin(), files.end());
    groups.push_back(files);
    // Only the group of the server's own tables is copied with the database.
    EXPECT_EQ(g.coupled, std::count(files.begin(), files.end(), "TRACKLOG.DBF") == 1) << files[0];
  }
  std::sort(groups.begin(), groups.end());
  // TRAKNUM.NTX (UPPER(ACCOUNTNUM)) fits TRACKER and TRACKLOG, CLUB.NTX (UPPER(CLUB)) CLUB and
  // TRACKER: the three tables are one group.
  const std::vector<std::vector<std::string>> expected = {
      {"CLUB.DBF", "CLUB.NTX", "TRACKER.DBF", "TRACKLOG.DBF", "TRACKLOG.NTX", "TRAKHIST.NTX", "TRAKNAME.NTX",
       "TRAKNUM.NTX"},
      {"NOTES.DBF", "NOTES.DBT"},
      {"STOCK.DBF", "STOCKCOD.NTX"},
  };
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(plan.others, std::vector<std::string>{"README.TXT"});
}

// A second process holding one byte range or share mode of a file until it is told to let go.
class THolder {
 public:
  // kind: 'r' a write lock on `offset` (a writer's record or append lock), 'x' flock LOCK_EX (an
  // exclusive open), 't' tries a write lock on `offset` once and reports whether it got it.
  THolder(const std::string& path, char kind, off_t offset) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const int fd = ::open(path.c_str(), O_RDWR);
      bool ok = fd >= 0;
      if (ok && kind == 'x') ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      if (ok && (kind == 'r' || kind == 't')) {
        struct flock l {};
        l.l_type = F_WRLCK;
        l.l_whence = SEEK_SET;
        l.l_start = offset;
        l.l_len = 1;
        ok = ::fcntl(fd, F_OFD_SETLK, &l) == 0;
      }
      const char c = ok ? '1' : '0';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      char b;
      while (::read(hold[0], &b, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = '0';
    got_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~THolder() {
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool Got() const { return got_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool got_ = false;
};

TEST_F(DataFolder, AGroupThatAWriterHoldsIsRefusedWholeAndTakenOnceItIsFree) {
  const TDataFolderPlan plan = PlanDataFolder(folder_);
  const TTableGroup& shop = *std::find_if(plan.groups.begin(), plan.groups.end(),
                                          [](const TTableGroup& g) { return g.coupled; });
  struct TCase {
    std::string file;
    char kind;
    off_t offset;
  };
  const TCase writers[] = {
      {"TRACKLOG.DBF", 'r', 1000000000 + 3},  // a record in edit (the shop's lock protocol)
      {"TRACKER.DBF", 'r', 0x7FFFFFFE},       // an append of a program with the default protocol
      {"TRAKNUM.NTX", 'r', 1000000000},       // an index update
      {"CLUB.DBF", 'x', 0},                   // a pack: the table open exclusively
  };
  for (const TCase& w : writers) {
    {
      THolder writer(folder_ + w.file, w.kind, w.offset);
      ASSERT_TRUE(writer.Got()) << w.file;
      TLockedGroup group;
      std::string busy;
      EXPECT_FALSE(group.TryLock(folder_, shop, busy)) << w.file;
      EXPECT_EQ(busy, w.file);
    }
    TLockedGroup group;
    std::string busy;
    EXPECT_TRUE(group.TryLock(folder_, shop, busy)) << w.file << " released, yet " << busy << " is refused";
  }
  // Held: a writer's append lock and a pack are refused; the copy is the files' bytes.
  TLockedGroup group;
  std::string busy;
  ASSERT_TRUE(group.TryLock(folder_, shop, busy));
  EXPECT_FALSE(THolder(folder_ + "TRACKLOG.DBF", 't', 1000000000).Got());
  EXPECT_FALSE(THolder(folder_ + "TRACKLOG.NTX", 't', 1000000000).Got());
  EXPECT_FALSE(THolder(folder_ + "CLUB.DBF", 'x', 0).Got());
  TTempDir to;
  std::vector<TManifestFile> entries;
  group.CopyTo(to.Path() + "/", "data/", entries);
  ASSERT_EQ(entries.size(), shop.files.size());
  for (const TManifestFile& e : entries) {
    const std::string name = e.path.substr(5);
    uint64_t size = 0;
    std::string sha, why;
    ASSERT_TRUE(HashFile(folder_ + name, size, sha, why)) << why;
    EXPECT_EQ(e.size, size) << name;
    EXPECT_EQ(e.sha256, sha) << name;
    ASSERT_TRUE(HashFile(to.Path() + "/" + name, size, sha, why)) << why;
    EXPECT_EQ(e.sha256, sha) << name;
  }
  group.Release();
  EXPECT_TRUE(THolder(folder_ + "TRACKLOG.DBF", 't', 1000000000).Got());
}

}  // namespace
