// The pack journal: the file replacement of a pack (TDbfDataSet::Pack, DbfPack.cpp), made safe against a crash or a failing write
// or rename at any moment: afterwards a table is found either with its old memo and index files or
// with all its new ones, never with a memo file of the other generation.
//
// The order:
//   1. The new table, its memo file and its indexes are written under temporary names in the
//      table's folder ("~" + 7 letters and digits + extension) and flushed to the disk. The old
//      files stay open exclusively (flock LOCK_EX) throughout, so no other program can open them.
//   2. The journal "<table stem>.pck" is written (under a temporary name, flushed, then renamed):
//      it names every new file and the file it replaces. From this moment the pack is complete
//      on the disk: whoever finds the journal finishes the switch. Before it, a failure leaves the
//      old files untouched and the temporary files are removed.
//   3. The switch: the old table is renamed to a backup name (from now on the table's name is
//      missing, so no program opens a mixed pair), the new memo and index files are renamed over
//      the old ones, and last the new table takes the table's name. The new files are open
//      exclusively by the packer already, so other programs still cannot open them.
//   4. The backup and the journal are deleted.
//
// TDbfTable::Open finishes a switch left by a crash (RecoverPack) before it opens the table. The
// packer holds the journal open exclusively while it works, so another program finding it then
// is refused with the sharing message instead of finishing a switch still in progress.
//
// This layer lies below the table: it knows disk files and names only, so the table (its open),
// the repair after a crash and the dataset's pack all use it.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tallimo::dbf {

class TDiskFile;

// The renames of one pack; file names without folder, all in `folder` (ending with "/", or "").
struct TPackSwitch {
  std::string folder;
  std::string newTable;  // the new table under its temporary name
  std::string table;     // the table's name
  std::string backup;    // the name the old table takes during the switch
  std::vector<std::pair<std::string, std::string>> renames;  // new memo / index file, file replaced

  // The journal's text and its reading. Parse returns false for text that is not a journal.
  std::string Encode() const;
  static bool Parse(const std::string& text, const std::string& folder, TPackSwitch& out);
};

// The journal of the table at `tablePath` (its folder and stem + ".pck").
std::string PackJournalName(const std::string& tablePath);

// Writes the journal for `s` (flushed, renamed into place, folder synced) and leaves it open
// exclusively in `journal` (its share mode keeps RecoverPack of other programs away). Throws the
// disk-file errors; nothing is left behind then.
void WritePackJournal(const TPackSwitch& s, TDiskFile& journal);

// Steps 3 and 4 as far as they are not done yet (a step whose source file is gone is done), then
// deletes the journal `journalPath`. Throws the disk-file errors; may be called again.
void CompletePackSwitch(const TPackSwitch& s, const std::string& journalPath);

// When the table at `tablePath` (found or not) has a journal, finishes its switch; true when it
// did. Throws the sharing message with the table's name while the packing program still holds the
// journal, "Table Header for %s is invalid" (the journal) for a journal that cannot be read, and
// the disk-file errors of the switch.
bool RecoverPack(const std::string& tablePath);

}  // namespace tallimo::dbf
