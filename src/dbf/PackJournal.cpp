// The pack journal: its text, its writing and the switch it records, finished by the packer or,
// after a crash, by the next open of the table (PackJournal.h for the order of the steps).
#include "dbf/PackJournal.h"

#include <optional>

#include "dbf/DbfError.h"
#include "dbf/DiskFile.h"
#include "dbf/FileNames.h"

namespace tallimo::dbf {

namespace {

constexpr const char* kJournalFirstLine = "TALLIMO PACK 1";
// RecoverPack reads at most this many bytes. A longer journal is cut short, and Parse then fails
// on the cut line unless the end line came before it.
constexpr size_t kMaxJournalBytes = 64 * 1024;

// Splits at every tab and keeps empty parts: "a\tb" gives {"a","b"}, "a\t" gives {"a",""} and an
// empty line gives {""}. The result is never empty, so Parse may read p[0].
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    parts.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return parts;
    start = tab + 1;
  }
}

}  // namespace

std::string TPackSwitch::Encode() const {
  std::string text = std::string(kJournalFirstLine) + "\n";
  text += "table\t" + newTable + "\t" + table + "\n";
  text += "backup\t" + backup + "\n";
  for (const auto& [from, to] : renames) text += "rename\t" + from + "\t" + to + "\n";
  text += "end\n";
  return text;
}

bool TPackSwitch::Parse(const std::string& text, const std::string& folder, TPackSwitch& out) {
  // Clears out first so that a failed parse leaves no names from an earlier journal. The folder is
  // not part of the text; it comes from where the journal was found.
  out = TPackSwitch{};
  out.folder = folder;
  size_t pos = 0;
  bool first = true, ended = false;
  while (pos < text.size() && !ended) {
    size_t nl = text.find('\n', pos);
    // A last line without its newline means the text was cut short, so the text is refused rather
    // than read in part.
    if (nl == std::string::npos) return false;
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (first) {
      if (line != kJournalFirstLine) return false;
      first = false;
      continue;
    }
    std::vector<std::string> p = SplitTabs(line);
    // A table or backup line given twice keeps the last one. Rename lines add up in their order,
    // and a journal with no rename lines is allowed.
    if (p[0] == "table" && p.size() == 3) {
      out.newTable = p[1];
      out.table = p[2];
    } else if (p[0] == "backup" && p.size() == 2) {
      out.backup = p[1];
    } else if (p[0] == "rename" && p.size() == 3) {
      out.renames.emplace_back(p[1], p[2]);
    } else if (p[0] == "end" && p.size() == 1) {
      ended = true;
    } else {
      return false;
    }
  }
  // Lines after the end line are never read. Without an end line, or without all three names, the
  // text is not a journal.
  return ended && !out.newTable.empty() && !out.table.empty() && !out.backup.empty();
}

std::string PackJournalName(const std::string& tablePath) { return StemOf(tablePath) + ".pck"; }

void WritePackJournal(const TPackSwitch& s, TDiskFile& journal) {
  std::string text = s.Encode();
  // The journal is written under a temporary name and flushed before the rename, so its real name
  // appears only with its complete text. The folder sync then makes the rename itself last past a
  // crash.
  journal.CreateTemp(s.folder, ".tmp");
  try {
    journal.WriteAt(0, text.data(), text.size());
    journal.Flush();
    journal.RenameTo(PackJournalName(s.folder + s.table));
    TDiskFile::SyncFolder(s.folder);
  } catch (...) {
    std::string name = journal.FileName();
    journal.Close();
    TDiskFile::DeleteQuietly(name);
    throw;
  }
}

void CompletePackSwitch(const TPackSwitch& s, const std::string& journalPath) {
  auto at = [&s](const std::string& name) { return s.folder + name; };
  // The new table keeps its temporary name until the last rename: while it has it, the switch is
  // not complete.
  if (FileExists(at(s.newTable))) {
    // Each rename runs only when its source still exists, so a second call after a crash skips the
    // steps already done. The new table is renamed last, so its temporary name still being there
    // marks an unfinished switch.
    if (FileExists(at(s.table))) TDiskFile::Rename(at(s.table), at(s.backup));
    for (const auto& [from, to] : s.renames)
      if (FileExists(at(from))) TDiskFile::Rename(at(from), at(to));
    TDiskFile::Rename(at(s.newTable), at(s.table));
  }
  // The folder is synced before the backup is deleted, so the renames are on the disk before the
  // old table's last copy goes. The second sync makes the deletions last.
  TDiskFile::SyncFolder(s.folder);
  TDiskFile::Delete(at(s.backup));
  TDiskFile::Delete(journalPath);
  TDiskFile::SyncFolder(s.folder);
}

bool RecoverPack(const std::string& tablePath) {
  std::string journal;
  // When the table exists, its journal is looked for beside the name as found. When it does not,
  // as after a crash between renaming the old table away and naming the new one, the journal is
  // looked for from the path as given.
  if (std::optional<std::string> table = FindFileCaseless(tablePath)) {
    journal = PackJournalName(*table);
    if (!FileExists(journal)) return false;
  } else {
    std::optional<std::string> found = FindFileCaseless(PackJournalName(NormalizeSlashes(tablePath)));
    if (!found) return false;
    journal = *found;
  }
  TDiskFile f;
  try {
    f.Open(journal, TOpenMode::kReadWriteExclusive);
  } catch (const EDbfError& e) {
    if (e.Kind() == TDbfErrorKind::kFileNotFound) return false;  // finished meanwhile
    if (e.Kind() == TDbfErrorKind::kSharing)  // the packing program is still at work
      ThrowDbf(TDbfErrorKind::kSharing, msg::kSharing, {tablePath}, tablePath, e.SysErrno());
    throw;
  }
  std::string text(kMaxJournalBytes, '\0');
  text.resize(f.ReadAt(0, text.data(), text.size()));
  TPackSwitch s;
  // Every name in the journal is taken in the folder where the journal itself was found.
  if (!TPackSwitch::Parse(text, FolderOf(f.FileName()), s))
    ThrowDbf(TDbfErrorKind::kHeaderInvalid, msg::kHeaderInvalid, {f.FileName()}, f.FileName());
  CompletePackSwitch(s, f.FileName());
  return true;
}

}  // namespace tallimo::dbf
