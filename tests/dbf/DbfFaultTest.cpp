// Fault loops over the operations that change tables: append (with indexes and memos), record
// rewrite, memo rewrite, index build and pack. For N = 1, 2, … the Nth file call of the operation
// fails — once, or from then on — and the files are then opened again with the faults gone. They
// must hold either the state before the operation or the state after it: every record with its
// memo texts, nothing lost or doubled, and the checks of `dbftool check` clean on the table and
// its indexes (the tool itself runs once per loop). A failure must come as one of the engine's
// messages (naming a file of the table, or "Record is locked by another user" for a refused
// record lock); success, also where the engine got past the failure, must come with the new
// state. A loop ends at the first N the operation no longer reaches.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "dbf/DbfCheck.h"
#include "dbf/DbfDataSet.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

namespace fs = std::filesystem;

const char* const kIndexes[] = {"CODE.NTX", "AMOUNT.NTX"};

// Every record as text: deletion flag, the fields other than memo, each memo's text.
using TState = std::vector<std::string>;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class FaultTest : public ::testing::Test {
 protected:
  // The master copy: SALES with 12 records (3 deleted, memo texts of one to three blocks) and two
  // indexes.
  void SetUp() override {
    master_ = dir_.File("master");
    work_ = dir_.File("work");
    fs::create_directories(master_);
    TDbfBuilder b(master_ + "/SALES.DBF");
    b.AddField("CODE", 'C', 6);
    b.AddField("AMOUNT", 'N', 8, 2);
    b.AddField("NOTE", 'M');
    b.Create();
    TDbfTable t;
    t.Open(master_ + "/SALES.DBF");
    for (int i = 1; i <= 12; ++i) {
      t.Blank();
      t.PutString(1, "C" + std::to_string(100 - i * 7 % 50));
      t.PutNumber(2, i * 12.5);
      if (i % 3 != 0) t.PutMemo(3, std::string(static_cast<size_t>(i * 90), static_cast<char>('a' + i)));
      t.Append();
    }
    for (uint32_t r : {2u, 7u, 11u}) {
      t.Read(r);
      t.Delete();
    }
    TNtxFile::Create(t, master_ + "/CODE.NTX", "CODE", "", false, false);
    TNtxFile::Create(t, master_ + "/AMOUNT.NTX", "STR(AMOUNT,8,2)+CODE", "", false, true);
  }

  // A fresh copy of the master files in the work folder.
  void Fresh() {
    fs::remove_all(work_);
    fs::create_directories(work_);
    for (const auto& e : fs::directory_iterator(master_)) fs::copy_file(e.path(), work_ + "/" + e.path().filename().string());
  }
  std::string Work(const std::string& name) const { return work_ + "/" + name; }

  TState Snapshot() {
    TDbfOpenOptions opt;
    opt.readOnly = true;
    opt.useDeleted = true;
    TDbfTable t;
    t.Open(Work("SALES.DBF"), opt);
    TState s;
    for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext))
      s.push_back(std::string(t.Deleted() ? "*" : " ") + t.GetRaw(1) + "|" + t.GetRaw(2) + "|" + t.GetMemoRaw(3));
    return s;
  }

  // The check of `dbftool check` on the table and those of the indexes that exist: "OK" when
  // clean. In this process (the tool's start-up would dominate the loops); `Tool` runs the tool.
  std::string Check() {
    TDbfOpenOptions opt;
    opt.readOnly = true;
    opt.useDeleted = true;
    TDbfTable t;
    try {
      t.Open(Work("SALES.DBF"), opt);
      std::string problem = CheckTable(t);
      for (const char* name : {kIndexes[0], kIndexes[1], "NEW.NTX"}) {
        if (!problem.empty() || !fs::exists(Work(name))) continue;
        TNtxFile ntx;
        ntx.Open(t, Work(name));
        problem = ntx.Check();
      }
      return problem.empty() ? "OK" : problem;
    } catch (const EDbfError& e) {
      return e.what();
    }
  }
  std::string Tool() {
    std::string cmd = std::string(TALLIMO_DBFTOOL) + " check " + Work("SALES.DBF");
    for (const char* name : {kIndexes[0], kIndexes[1], "NEW.NTX"})
      if (fs::exists(Work(name))) cmd += " " + Work(name);
    cmd += " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  void OpenDataSet(TDbfDataSet& ds, bool exclusive) {
    ds.SetDatabaseName(work_);
    ds.SetTableName("SALES");
    ds.SetIndexFiles({kIndexes[0], kIndexes[1]});
    ds.SetIndexName("CODE");
    ds.lockProtocol = TLockProtocol::ClipLock;
    ds.exclusive = exclusive;
    ds.Open();
  }

  // Runs op on a fresh copy with the Nth call failing, for N = 1, 2, … in both fault forms.
  // `op` opens, changes and closes what it uses; it is given the environment so that it can
  // take the faults away before closing (Disarm), as a program whose disk recovered would.
  // `stateOf` reads the result (by default the records); it runs with the faults gone.
  void FaultLoop(const std::function<void(TFaultEnv&)>& op,
                 const std::function<TState()>& stateOf = {}) {
    auto state = [&] { return stateOf ? stateOf() : Snapshot(); };
    Fresh();
    TState before = state();
    TFaultEnv clean;
    {
      TScopedEnv use(clean);
      op(clean);
    }
    TState after = state();
    ASSERT_NE(after, before) << "the operation changes nothing";
    ASSERT_EQ(Check(), "OK");
    ASSERT_EQ(Tool(), "OK");
    for (bool persistent : {false, true}) {
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE((persistent ? "from call " : "call ") + std::to_string(n));
        Fresh();
        TFaultEnv env;
        std::string error;
        {
          TScopedEnv use(env);
          env.FailAt(n, persistent);
          try {
            op(env);
          } catch (const EDbfError& e) {
            error = e.what();
          }
          env.Disarm();
        }
        SCOPED_TRACE("failed: " + env.FiredCall());
        TState now = state();
        EXPECT_EQ(Check(), "OK");
        if (error.empty()) {
          // Success, also where the engine got past the failure (a retried step).
          EXPECT_EQ(now, after) << "reported success without the new state";
        } else {
          EXPECT_TRUE(now == before || now == after) << "neither the old nor the new state";
          EXPECT_TRUE(error.find(work_) != std::string::npos || error == msg::kRecordLocked)
              << "unclear message: " << error;
        }
        if (!env.Fired()) {
          EXPECT_EQ(error, "");
          break;
        }
        ++faults_;
        if (HasFailure()) return;
      }
    }
    EXPECT_GT(faults_, 0);
  }

  test::TTempDir dir_;
  std::string master_, work_;
  int faults_ = 0;
};

// The operation runs in `body`; a failure is caught there, the faults are taken away and the
// dataset closed, so that undo work left for the close can be done.
void Guarded(TFaultEnv& env, TDbfDataSet& ds, const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    env.Disarm();
    ds.Close();
    throw;
  }
  env.Disarm();
  ds.Close();
}

TEST_F(FaultTest, AppendWithIndexesAndMemo) {
  FaultLoop([&](TFaultEnv& env) {
    TDbfDataSet ds;
    OpenDataSet(ds, false);
    Guarded(env, ds, [&] {
      ds.Append();
      ds.SetFieldValue("CODE", std::string("C055"));
      ds.SetFieldValue("AMOUNT", 7.25);
      ds.SetFieldValue("NOTE", std::string(700, 'n'));
      ds.Post();
    });
  });
}

TEST_F(FaultTest, RecordRewriteMovingBothKeys) {
  FaultLoop([&](TFaultEnv& env) {
    TDbfDataSet ds;
    OpenDataSet(ds, false);
    Guarded(env, ds, [&] {
      ds.SetRecNo(5);
      ds.Edit();
      ds.SetFieldValue("CODE", std::string("A001"));
      ds.SetFieldValue("AMOUNT", 999.5);
      ds.Post();
    });
  });
}

TEST_F(FaultTest, MemoRewrite) {
  for (size_t length : {1500u, 20u}) {  // moves to new blocks; stays in its blocks
    SCOPED_TRACE(length);
    FaultLoop([&](TFaultEnv& env) {
      TDbfDataSet ds;
      OpenDataSet(ds, false);
      Guarded(env, ds, [&] {
        ds.SetRecNo(4);
        ds.Edit();
        ds.SetFieldValue("NOTE", std::string(length, 'm'));
        ds.Post();
      });
    });
  }
}

TEST_F(FaultTest, IndexBuild) {
  // A new index file, and one built over an existing file.
  for (const char* name : {"NEW.NTX", "CODE.NTX"}) {
    SCOPED_TRACE(name);
    FaultLoop(
        [&](TFaultEnv& env) {
          TDbfDataSet ds;
          OpenDataSet(ds, true);
          Guarded(env, ds, [&] { ds.CreateIndex(name, "", "AMOUNT", "", 1, 0); });
        },
        [&] {
          TState s = Snapshot();
          s.push_back(fs::exists(Work(name)) ? ReadFile(Work(name)) : "(none)");
          return s;
        });
  }
}

TEST_F(FaultTest, Pack) {
  FaultLoop([&](TFaultEnv& env) {
    TDbfDataSet ds;
    OpenDataSet(ds, true);
    Guarded(env, ds, [&] { ds.Pack(); });
  });
}

}  // namespace
}  // namespace tallimo::dbf
