// TDbfDataSet, Pack: the table rewritten without its deleted records.
#include <chrono>
#include <cstring>
#include <filesystem>

#include "dbf/DataSetHelpers.h"
#include "dbf/DbfDataSet.h"
#include "dbf/ExpTableSource.h"
#include "dbf/NtxFile.h"

namespace tallimo::dbf {

// ---------------------------------------------------------------------------------------------
// Pack

void TDbfDataSet::Pack() {
  CheckActive();
  PostIfEditing();
  std::string savedIndexName = indexName_;
  selected_ = nullptr;
  indexName_.clear();
  bool wasFiltered = filtered_;
  filtered_ = false;
  table_->SetReadAhead(false);
  TDbfTable& t = *table_;
  if (!t.File().Exclusive())
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"Pack", t.FileName()}, t.FileName());

  // The copy step: every live record into a new table under a free temporary name.
  if (!t.File().LockRetry(kWholeFileLockRange))
    ThrowDbf(TDbfErrorKind::kFullAccess, msg::kFullAccess, {"CopyFile", t.FileName()}, t.FileName());
  std::string tableFile = t.FileName();
  std::string folder = tableFile.substr(0, tableFile.find_last_of('/') + 1);
  std::string tempFile;
  try {
    t.ReReadHeader();
    Report(-1, 6, static_cast<int>(t.RecordCount()));
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    uint64_t stamp = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    do {
      std::string digits;
      uint64_t v = stamp++;
      for (int i = 0; i < 7; ++i, v /= 36) digits.insert(digits.begin(), kDigits[v % 36]);
      tempFile = folder + "a" + digits + ".dbf";
    } while (std::filesystem::exists(tempFile) ||
             std::filesystem::exists(tempFile.substr(0, tempFile.size() - 4) + ".DBT"));
    TDbfBuilder builder(tempFile);
    for (const TDbfField& f : t.Fields()) builder.AddField(f.name, f.type, f.width, f.IsText() ? 0 : f.decimals);
    builder.Create();
    TDbfOpenOptions copyOpt;
    copyOpt.exclusive = true;
    copyOpt.translate = false;
    TDbfTable copy;
    copy.Open(tempFile, copyOpt);
    uint32_t count = t.RecordCount();
    for (uint32_t r = 1; r <= count; ++r) {
      t.Read(r);
      if (t.Deleted()) continue;
      Report(6, static_cast<int>(r), 0);
      std::memcpy(copy.Record(), t.Record(), t.RecordLength());
      for (const TDbfField& f : t.Fields()) {
        if (!f.IsMemo()) continue;
        copy.PutRaw(f.number, "");
        if (f.MemoBlock(t.Record()) != 0) copy.PutMemoRaw(f.number, t.GetMemoRaw(f.number));
      }
      copy.Append();
    }
    copy.Close();
    Report(0, 0, 0);
  } catch (...) {
    t.UnlockWholeFile();
    if (!tempFile.empty()) {
      std::error_code ec;
      std::filesystem::remove(tempFile, ec);
      std::filesystem::remove(tempFile.substr(0, tempFile.size() - 4) + ".DBT", ec);
    }
    throw;
  }
  t.UnlockWholeFile();

  // Swap the files, then re-open the table and rebuild its indexes.
  bool hasMemo = t.HasMemoFields();
  std::string memoFile = hasMemo ? FindFileCaseless(t.MemoFileName()).value_or(t.MemoFileName()) : "";
  TDbfOpenOptions opt = t.Options();
  CloseIndexes();
  filterExp_.reset();
  filterSource_.reset();
  t.Close();
  // rename() replaces the old file in one step, so no moment exists without the table.
  auto rename = [](const std::string& from, const std::string& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) ThrowDbf(TDbfErrorKind::kRename, msg::kRename, {from}, from);
  };
  rename(tempFile, tableFile);
  if (hasMemo) rename(tempFile.substr(0, tempFile.size() - 4) + ".DBT", memoFile);
  table_->Open(tableFile, opt);
  Report(0, 0, 0);
  OpenIndexes(false);
  for (auto& ntx : indexes_) ntx->Reindex(onStatus);
  filtered_ = wasFiltered;
  CompileFilter();
  indexName_ = savedIndexName;
  selected_ = indexName_.empty() ? nullptr : FindTag(indexName_);
  if (!selected_) indexName_.clear();
  First();
}

}  // namespace tallimo::dbf
