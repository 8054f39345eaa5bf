// Fault loops over the operations that change tables: append (with indexes and memos), appends
// that split index pages up to the root or move keys to a sibling page, record rewrite, memo
// rewrite, index build and pack. For
// N = 1, 2, … the Nth file call of the operation goes wrong, in each of these ways (FaultEnv.h):
// it fails once, it and every later one fail, the disk is full from then on, the write is cut
// short, the process dies there (kill), the machine loses power there.
//
// After a failure the files are opened again with the faults gone. They must hold either the
// state before the operation or the state after it: every record with its memo texts, nothing lost
// or doubled, and the checks of `dbftool check` clean on the table and its indexes (the tool
// itself runs once per loop). A failure must come as one of the engine's messages (naming a file
// of the table, or "Record is locked by another user" for a refused record lock); success, also
// where the engine got past the failure (a short write, a retried step), must come with the new
// state.
//
// After a crash (kill or power cut) nothing of the dead process may run any more: the files are
// taken as the crash left them, and what start-up does after an unclean stop runs on them
// (DbfRepair.h: journals finished, the table and its indexes mended, temporary files removed).
// Then the same holds: the old or the new state, the checks clean (so every record is found
// through every index), no temporary file left.
//
// A loop ends at the first N the operation no longer reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfCheck.h"
#include "dbf/DbfDataSet.h"
#include "dbf/DbfError.h"
#include "dbf/DbfRepair.h"
#include "dbf/Env.h"
#include "dbf/FaultEnv.h"
#include "dbf/NtxFile.h"
#include "dbf/TableFixtures.h"

namespace tallimo::dbf {
namespace {

namespace fs = std::filesystem;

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
  // indexes; WIDE with 64 records and two indexes of 100-byte keys (at most 8 keys a page), built
  // with every page full, so that any insert splits pages up to the root.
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

    TDbfBuilder w(master_ + "/WIDE.DBF");
    w.AddField("KEY", 'C', 100);
    w.AddField("VAL", 'N', 5);
    w.Create();
    TDbfTable wide;
    wide.Open(master_ + "/WIDE.DBF");
    for (int i = 1; i <= 64; ++i) {
      wide.Blank();
      wide.PutString(1, "K" + std::to_string(1000 + 10 * i));
      wide.PutNumber(2, i);
      wide.Append();
    }
    TNtxFile::Create(wide, master_ + "/WIDE.NTX", "KEY", "", false, false);
    TNtxFile::Create(wide, master_ + "/WIDEDESC.NTX", "KEY", "", false, true);
    fs::copy_file(master_ + "/WIDE.DBF", master_ + "/LEAF.DBF");
    {
      // The same rows with one index of full leaves under a root with room for one more key.
      TDbfTable leaf;
      leaf.Open(master_ + "/LEAF.DBF");
      TNtxFile::Create(leaf, master_ + "/LEAF.NTX", "KEY", "", false, false);
    }
    // The first leaf of each order splits: both roots hold 8 keys, the maximum.
    TNtxFile up, down;
    up.Open(wide, master_ + "/WIDE.NTX");
    down.Open(wide, master_ + "/WIDEDESC.NTX");
    for (const char* key : {"K1005", "K1645"}) {
      wide.Blank();
      wide.PutString(1, key);
      wide.Append();
    }
  }

  // Which table the loops look at, with the index files it may have.
  void Use(const std::string& table, std::vector<std::string> indexes) {
    table_ = table;
    indexes_ = std::move(indexes);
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
    t.Open(Work(table_), opt);
    TState s;
    for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext)) {
      std::string row = t.Deleted() ? "*" : " ";
      for (int n = 1; n <= t.FieldCount(); ++n)
        row += (t.Field(n).IsMemo() ? t.GetMemoRaw(n) : t.GetRaw(n)) + "|";
      s.push_back(row);
    }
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
      t.Open(Work(table_), opt);
      std::string problem = CheckTable(t);
      for (const std::string& name : indexes_) {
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
    std::string cmd = std::string(TALLIMO_DBFTOOL) + " check " + Work(table_);
    for (const std::string& name : indexes_)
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
  // Right after a crash, before anything mends it: every index's tree is sound, and entries are
  // missing or in surplus only for records the operation changes (`changed`): a kill loses at
  // most the entries being written, never older ones. "" when so.
  std::string IndexesAfterCrash(const std::set<uint32_t>& changed) {
    TDbfOpenOptions opt;
    opt.readOnly = true;
    opt.useDeleted = true;
    TDbfTable t;
    try {
      t.Open(Work(table_), opt);  // finishes a pack cut short, as any next open does
      for (const std::string& name : indexes_) {
        if (!fs::exists(Work(name))) continue;
        TNtxFile ntx;
        ntx.Open(t, Work(name));
        TNtxAudit audit = ntx.Audit();
        if (!audit.structure.empty()) return audit.structure;
        for (const auto* list : {&audit.missing, &audit.surplus})
          for (const auto& [key, recno] : *list)
            if (!changed.count(recno))
              return name + ": the entry of record " + std::to_string(recno) + ", which the operation does not " +
                     "change, is " + (list == &audit.missing ? "missing" : "in surplus");
      }
    } catch (const EDbfError& e) {
      return e.what();
    }
    return "";
  }

  // What start-up does after an unclean stop, on the work folder; the problems it could not mend.
  std::string Recover() {
    TRepairReport report;
    FinishPackJournals(work_ + "/", report);
    std::vector<TRepairIndex> indexes;
    for (const std::string& name : indexes_) indexes.push_back({name, ""});
    RepairTable(Work(table_), indexes, report);
    RemoveTemporaryFiles(work_ + "/", report);
    std::string problems;
    for (const std::string& p : report.problems) problems += p + "\n";
    return problems;
  }
  // Files left in the work folder that the master does not have, and are no index of indexes_.
  std::string Leftovers() {
    std::string left;
    for (const auto& e : fs::directory_iterator(work_)) {
      std::string name = e.path().filename().string();
      if (fs::exists(master_ + "/" + name)) continue;
      if (std::find(indexes_.begin(), indexes_.end(), name) != indexes_.end()) continue;
      left += name + " ";
    }
    return left;
  }

  void OpenDataSet(TDbfDataSet& ds, bool exclusive) {
    ds.SetDatabaseName(work_);
    ds.SetTableName(table_);
    std::vector<std::string> open;
    for (const std::string& name : indexes_)
      if (name != "NEW.NTX") open.push_back(name);
    ds.SetIndexFiles(open);
    ds.SetIndexName(open.front().substr(0, open.front().find('.')));
    ds.lockProtocol = TLockProtocol::ClipLock;
    ds.exclusive = exclusive;
    ds.Open();
  }

  struct TMode {
    TFaultEnv::TFault fault;
    bool persistent;
    const char* name;
  };

  // Runs op on a fresh copy with the Nth call going wrong, for N = 1, 2, … in every fault form.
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
    std::set<uint32_t> changed;  // record numbers whose contents the operation changes
    for (size_t i = 0; i < std::max(before.size(), after.size()); ++i)
      if (i >= before.size() || i >= after.size() || before[i] != after[i]) changed.insert(static_cast<uint32_t>(i + 1));
    using F = TFaultEnv::TFault;
    const TMode modes[] = {{F::kError, false, "call "},       {F::kError, true, "from call "},
                           {F::kDiskFull, true, "disk full from write "}, {F::kShortWrite, false, "short write "},
                           {F::kCrash, false, "killed at call "},        {F::kPowerCut, false, "power cut at call "}};
    for (const TMode& mode : modes) {
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(mode.name + std::to_string(n));
        Fresh();
        TFaultEnv env;
        std::string error;
        {
          TScopedEnv use(env);
          if (mode.fault == F::kError) {
            env.FailAt(n, mode.persistent);
          } else {
            env.FaultAt(mode.fault, n);
          }
          try {
            op(env);
          } catch (const EDbfError& e) {
            error = e.what();
          }
          env.Disarm();
        }
        SCOPED_TRACE("failed: " + env.FiredCall());
        if (env.Crashed()) {
          EXPECT_EQ(IndexesAfterCrash(changed), "");
          EXPECT_EQ(Recover(), "");
          EXPECT_EQ(Leftovers(), "");
          TState now = state();
          EXPECT_TRUE(now == before || now == after) << "neither the old nor the new state";
          EXPECT_EQ(Check(), "OK");
        } else {
          TState now = state();
          EXPECT_EQ(Check(), "OK");
          if (error.empty()) {
            // Success, also where the engine got past the failure (a short write, a retried step).
            EXPECT_EQ(now, after) << "reported success without the new state";
          } else {
            EXPECT_NE(mode.fault, F::kShortWrite) << "a short write is no failure: " << error;
            EXPECT_TRUE(now == before || now == after) << "neither the old nor the new state";
            EXPECT_TRUE(error.find(work_) != std::string::npos || error == msg::kRecordLocked)
                << "unclear message: " << error;
          }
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
  std::string table_ = "SALES.DBF";
  std::vector<std::string> indexes_ = {"CODE.NTX", "AMOUNT.NTX", "NEW.NTX"};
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

// One append into the middle of WIDE: it splits a full leaf, and the split climbs through full
// interior pages to the root, which splits in its place; both indexes (one descending) take the key.
TEST_F(FaultTest, AppendSplittingPagesUpToTheRoot) {
  Use("WIDE.DBF", {"WIDE.NTX", "WIDEDESC.NTX"});
  auto append = [&](TFaultEnv& env) {
    TDbfDataSet ds;
    OpenDataSet(ds, false);
    Guarded(env, ds, [&] {
      ds.Append();
      ds.SetFieldValue("KEY", std::string("K1325"));
      ds.SetFieldValue("VAL", int64_t{7});
      ds.Post();
    });
  };
  // What the append does to the trees: the root stays where it is with one key, a level more.
  Fresh();
  auto depthAndRoot = [&](const char* index) {
    TDbfTable t;
    t.Open(Work("WIDE.DBF"));
    TNtxFile ntx;
    ntx.Open(t, Work(index));
    TNtxPage root = ntx.ReadPage(ntx.Header().root);
    int depth = 1;
    for (TNtxPage p = root; !p.IsLeaf(); p = ntx.ReadPage(p.items[0].child)) ++depth;
    return std::make_tuple(ntx.Header().root, depth, root.Count());
  };
  for (const char* index : {"WIDE.NTX", "WIDEDESC.NTX"}) {
    auto [root, depth, keys] = depthAndRoot(index);
    TFaultEnv clean;
    {
      TScopedEnv use(clean);
      append(clean);
    }
    auto [rootAfter, depthAfter, keysAfter] = depthAndRoot(index);
    EXPECT_EQ(rootAfter, root) << index;
    EXPECT_EQ(depthAfter, depth + 1) << index;
    EXPECT_EQ(keysAfter, 1) << index;
    Fresh();
  }
  FaultLoop(append);
}

// One append into a full leaf under a root with room: the ordinary split. Its upper half goes to a
// new page until the root refers to the new halves, then back to its place: the file grows by one
// page, the lower half.
TEST_F(FaultTest, AppendSplittingALeaf) {
  Use("LEAF.DBF", {"LEAF.NTX"});
  auto append = [&](TFaultEnv& env) {
    TDbfDataSet ds;
    OpenDataSet(ds, false);
    Guarded(env, ds, [&] {
      ds.Append();
      ds.SetFieldValue("KEY", std::string("K1325"));
      ds.SetFieldValue("VAL", int64_t{7});
      ds.Post();
    });
  };
  Fresh();
  auto rootOf = [&] {
    TDbfTable t;
    t.Open(Work("LEAF.DBF"));
    TNtxFile ntx;
    ntx.Open(t, Work("LEAF.NTX"));
    TNtxPage root = ntx.ReadPage(ntx.Header().root);
    return std::make_pair(root.offset, root.Count());
  };
  auto [root, keys] = rootOf();
  const auto size = fs::file_size(Work("LEAF.NTX"));
  {
    TFaultEnv clean;
    TScopedEnv use(clean);
    append(clean);
  }
  EXPECT_EQ(rootOf(), std::make_pair(root, keys + 1));
  EXPECT_EQ(fs::file_size(Work("LEAF.NTX")), size + kNtxPageSize);
  FaultLoop(append);
}

// One append into a full leaf next to a leaf with room under the same parent: keys move over to
// that leaf through the parent instead of a split, to the right-hand neighbour (the left-hand one
// is full) or to the left-hand one. Both leaves and the parent change as one change; the file
// keeps its size and the root its count.
TEST_F(FaultTest, AppendMovingKeysToASibling) {
  // 20 keys of 100 bytes (at most 8 a page) build three leaves of 7, 7 and 4 keys under a root
  // of 2; `fill` is appended first, `key` by the operation.
  struct TCase {
    const char* table;
    std::vector<std::string> fill;
    const char* key;
    std::vector<int> leavesAfter;
  };
  const TCase cases[] = {
      {"SIBR", {"K1015", "K1095"}, "K1105", {8, 7, 6}},                     // middle leaf to the right
      {"SIBL", {"K1201", "K1202", "K1203", "K1204"}, "K1205", {7, 8, 8}},  // last leaf to the left
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.table);
    const std::string table = std::string(c.table) + ".DBF", index = std::string(c.table) + ".NTX";
    {
      TDbfBuilder b(master_ + "/" + table);
      b.AddField("KEY", 'C', 100);
      b.AddField("VAL", 'N', 5);
      b.Create();
      TDbfTable t;
      t.Open(master_ + "/" + table);
      for (int i = 1; i <= 20; ++i) {
        t.Blank();
        t.PutString(1, "K" + std::to_string(1000 + 10 * i));
        t.Append();
      }
      TNtxFile::Create(t, master_ + "/" + index, "KEY", "", false, false);
      TNtxFile ntx;
      ntx.Open(t, master_ + "/" + index);
      for (const std::string& key : c.fill) {
        t.Blank();
        t.PutString(1, key);
        t.Append();
      }
    }
    Use(table, {index});
    auto append = [&](TFaultEnv& env) {
      TDbfDataSet ds;
      OpenDataSet(ds, false);
      Guarded(env, ds, [&] {
        ds.Append();
        ds.SetFieldValue("KEY", std::string(c.key));
        ds.SetFieldValue("VAL", int64_t{7});
        ds.Post();
      });
    };
    auto leaves = [&] {
      TDbfTable t;
      t.Open(Work(table));
      TNtxFile ntx;
      ntx.Open(t, Work(index));
      TNtxPage root = ntx.ReadPage(ntx.Header().root);
      std::vector<int> counts;
      for (const TNtxItem& item : root.items) counts.push_back(ntx.ReadPage(item.child).Count());
      return std::make_pair(root.offset, counts);
    };
    Fresh();
    auto [root, before] = leaves();
    const auto size = fs::file_size(Work(index));
    {
      TFaultEnv clean;
      TScopedEnv use(clean);
      append(clean);
    }
    EXPECT_EQ(leaves(), std::make_pair(root, c.leavesAfter));
    EXPECT_EQ(fs::file_size(Work(index)), size);
    FaultLoop(append);
  }
}

// A rewrite that takes an entry out of one full page and puts it into another: the removal and the
// insertion, with its splits, reach each index as one change.
TEST_F(FaultTest, RewriteMovingAKeyAcrossFullPages) {
  Use("WIDE.DBF", {"WIDE.NTX", "WIDEDESC.NTX"});
  FaultLoop([&](TFaultEnv& env) {
    TDbfDataSet ds;
    OpenDataSet(ds, false);
    Guarded(env, ds, [&] {
      ds.SetRecNo(5);
      ds.Edit();
      ds.SetFieldValue("KEY", std::string("K1555"));
      ds.Post();
    });
  });
}

// The pack of a table without open indexes that builds its two indexes into the same switch (what
// REINDEX does): the table is never found with indexes of its old records.
TEST_F(FaultTest, PackBuildingTwoIndexes) {
  FaultLoop([&](TFaultEnv& env) {
    TDbfDataSet ds;
    ds.SetDatabaseName(work_);
    ds.SetTableName("SALES");
    ds.lockProtocol = TLockProtocol::ClipLock;
    ds.exclusive = true;
    ds.Open();
    Guarded(env, ds, [&] { ds.Pack({{"CODE.NTX", "CODE"}, {"AMOUNT.NTX", "STR(AMOUNT,8,2)+CODE"}}); });
  });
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
