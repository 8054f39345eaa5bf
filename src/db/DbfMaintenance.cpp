// The data module's DBF datasets and the data folder, the safe pack, and the rebuild of the
// general indexes with its progress reports; see DM.h.
#include <cassert>
#include <mutex>

#include "core/HandlerLock.h"
#include "core/MessageBox.h"
#include "core/Program.h"
#include "core/StatusLog.h"
#include "core/TextHelpers.h"
#include "dbf/FileNames.h"
#include "db/DM.h"
#include "db/UncleanStop.h"
#include "dbf/FileNames.h"

namespace tallimo::db {

namespace {

constexpr int kStepsPerPercentLine = 5000;

// The file an index of the table is written to: an existing file of that name in any letter case
// (the other programs may have written it), else the name as given.
std::string IndexFileName(const dbf::TDbfDataSet& table, const std::string& index) {
  const std::optional<std::string> found =
      dbf::FindFileCaseless(dbf::IndexPath(table.DatabaseFolder() + table.TableName(), index));
  return found ? dbf::FileNameOf(*found) : index;
}

}  // namespace

void TDM::SetDataPath() {
  core::AssertHandlerLockHeld();
  assert(!reindexRunning_);
  for (dbf::TDbfDataSet* table : {&tGeneric, &tWork}) {
    if (table->Active()) {
      core::ShowMessageBox("Table unexpectedly found open : " + table->TableName(), "SetDataPath in DATA");
      table->Close();
    }
    table->SetDatabaseName(core::DataPath);
  }
}

bool TDM::SafePack(dbf::TDbfDataSet& table, bool addBlankRecord) { return SafePack(table, addBlankRecord, {}); }

bool TDM::SafePack(dbf::TDbfDataSet& table, bool addBlankRecord,
                   const std::vector<dbf::TDbfDataSet::TPackIndex>& indexes) {
  core::AssertHandlerLockHeld();
  if (table.Active()) {
    core::ShowMessageBox("Open table can not be packed - Table " + table.TableName(), "Safe Pack Failed");
    return false;
  }
  try {
    table.exclusive = true;
    table.Open();
    table.Pack(indexes);
    if (addBlankRecord && table.RecordCount() == 0) {
      table.Append();
      table.Post();
    }
    table.Close();
    table.exclusive = false;
    return true;
  } catch (const std::exception& e) {
    // Never left open exclusively: that would keep the other programs out of the table.
    table.Close();
    table.exclusive = false;
    try {
      core::StatusLog("Safe Pack : " + table.TableName() + " : " + e.what());
    } catch (const std::exception&) {
      // no status log; the box below still tells
    }
    core::ShowMessageBox("Could not get exclusive access to " + table.TableName(), "Safe Pack Failed");
    return false;
  }
}

std::string TDM::ReindexGeneral(net::TRxTx& rx, bool quiet) {
  core::AssertHandlerLockHeld();
  // A request handled while the running reindex lets events run: tWork is in use.
  if (reindexRunning_) return "Reindex already running";
  struct TRunning {
    bool& flag;
    explicit TRunning(bool& f) : flag(f) { flag = true; }
    ~TRunning() { flag = false; }
  } running(reindexRunning_);

  quiet_ = quiet;
  progressRx_ = rx;
  if (!quiet_) net::SendProgress(progressRx_, "Reindex General Data");
  std::string error;
  core::LockWithoutHandler(core::MaintenanceLock());
  std::lock_guard<std::recursive_mutex> lock(core::MaintenanceLock(), std::adopt_lock);
  std::string tableFile;
  try {
    size_t i = 0;
    while (i < std::size(kGeneralIndexes)) {
      tableFile = kGeneralIndexes[i].table;
      tWork.SetTableName(tableFile);
      steps_ = 0;
      progressLabel_ = "\t" + tableFile;
      if (!quiet_) net::SendProgress(progressRx_, progressLabel_);
      if (LetEventsRun) LetEventsRun();
      // The pack builds the table's indexes into its switch: the table is never found with indexes
      // of its records before the pack.
      size_t end = i;
      std::vector<dbf::TDbfDataSet::TPackIndex> indexes;
      for (; end < std::size(kGeneralIndexes) && tableFile == kGeneralIndexes[end].table; ++end)
        indexes.push_back({IndexFileName(tWork, kGeneralIndexes[end].index), kGeneralIndexes[end].key});
      if (!SafePack(tWork, true, indexes)) {
        // A table it cannot have alone is indexed all the same, without its pack.
        tWork.Open();
        tWork.SetIndexList("", "");
        for (const dbf::TDbfDataSet::TPackIndex& index : indexes)
          tWork.CreateIndex(index.fileName, "", index.keyExpr, "", 1, 0);
        tWork.Close();
      }
      i = end;
    }
  } catch (const std::exception& e) {
    tWork.Close();  // a table left open would refuse the next pack
    try {
      core::StatusLog("Reindex : " + tableFile + " : " + e.what());
    } catch (const std::exception&) {
      // no status log; the error text still tells
    }
    error = "Failed to re-build index : " + tableFile;
  }
  quiet_ = true;
  progressRx_ = net::TRxTx();  // the caller's connection may be gone after this
  return error;
}

void TDM::tWorkStatus(int stat1, int stat2, int stat3) {
  if (quiet_) return;
  if (stat1 == -1) total_ = stat3;
  if (++steps_ < kStepsPerPercentLine) return;
  steps_ = 0;
  // Rounded, in 64 bits: 100 × a record number never overflows there.
  const int64_t percent = total_ == 0 ? -1 : (200 * static_cast<int64_t>(stat2) + total_) / (2 * total_);
  net::SendProgress(progressRx_, "+" + progressLabel_ + " - " + std::to_string(percent));
}

}  // namespace tallimo::db
