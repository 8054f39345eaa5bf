// What is looked at and mended after a program that writes tables stopped without its normal end
// (killed, crashed, the power lost): the work of start-up after an unclean stop.
//
// A crash in the middle of the engine's writes leaves at most: a pack whose journal says what is
// still to be switched (PackJournal.h), temporary files of a pack that never reached its journal, a
// record written half or without its header count, and the entries of the record being written
// missing from its indexes (an index change reaches the file in one write, NtxFile.h). Files
// written by older versions or damaged otherwise may hold more: entries twice, entries of records
// beyond the table, or a tree that is not sound. RepairTable mends all of these, each under the
// locks the other programs respect, so it can run while they work on the same tables.
#pragma once

#include <string>
#include <vector>

#include "dbf/LockProtocol.h"

namespace tallimo::dbf {

// An index file of a table to look at; keyExpr: the key to build it with when its header cannot
// be read ("": such a file is only reported).
struct TRepairIndex {
  std::string file;  // without folder: in the table's folder
  std::string keyExpr;
};

// What RepairTable and its companions did: one line per thing mended ("TRACKLOG.NTX: 1 missing
// entry added") and one per thing that could not be looked at or mended.
struct TRepairReport {
  std::vector<std::string> mended;
  std::vector<std::string> problems;
};

// Finishes every pack journal (".pck") in `folder` (ending with "/"): each as the next open of its
// table would.
void FinishPackJournals(const std::string& folder, TRepairReport& report);

// The table at `tablePath` (found in any letter case; nothing is done when there is none) and the
// index files of `indexes` that exist: the end of the table (RepairEnd), then each index audited
// against the table under the index update locks (TNtxFile::Audit): entries that do not belong
// removed, missing ones added; an index whose tree is not sound, or whose header cannot be read
// (with keyExpr), built again. Opens shared, with the lock protocol given.
void RepairTable(const std::string& tablePath, const std::vector<TRepairIndex>& indexes,
                 TRepairReport& report, TLockProtocol protocol = TLockProtocol::ClipLock);

// Removes the temporary files that a pack or an index build of this engine leaves behind when it
// is cut short ("~" + 7 lower-case letters and digits + ".dbf", ".dbt", ".ntx", ".old" or ".tmp")
// from `folder`, each only when nobody has it open (an exclusive open is granted). Run after
// FinishPackJournals: a journal names such files until its switch is done.
void RemoveTemporaryFiles(const std::string& folder, TRepairReport& report);

// True for the name of such a temporary file (without folder).
bool IsEngineTemporaryName(const std::string& name);

}  // namespace tallimo::dbf
