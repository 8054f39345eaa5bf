// dbftool index, keys, seek and pack, and the --index option of append and check (NTX files).
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "dbf/DbfDataSet.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/FileNames.h"
#include "dbf/NtxFile.h"
#include "dbftool/Commands.h"

namespace tallimo::dbftool {
namespace {

using dbf::TDbfTable;
using dbf::TNtxFile;

// "A.NTX,B.NTX" (also given several times) → the names.
std::vector<std::string> SplitNames(const std::vector<std::string>& values) {
  // Each value is split on commas and empty pieces are dropped, so {"A.NTX,,B.NTX", "C.NTX,"}
  // gives A.NTX, B.NTX and C.NTX in the order given; duplicates are kept.
  std::vector<std::string> names;
  for (const std::string& v : values) {
    size_t start = 0;
    for (;;) {
      size_t comma = v.find(',', start);
      // When no comma is left, substr to npos takes the rest of the value as the last piece.
      std::string name = v.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!name.empty()) names.push_back(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return names;
}

// Owns the index files opened for one table; the append hook hands it out as shared_ptr<void>, so
// the files stay open for as long as that pointer is held.
struct TOpenIndexes {
  std::vector<std::unique_ptr<TNtxFile>> files;
};

std::shared_ptr<TOpenIndexes> OpenIndexes(TDbfTable& table, const std::vector<std::string>& names) {
  // Each file is pushed before its Open runs; if an Open throws, the exception leaves here and the
  // files opened so far are destroyed along with open.
  auto open = std::make_shared<TOpenIndexes>();
  for (const std::string& name : SplitNames(names)) {
    open->files.push_back(std::make_unique<TNtxFile>());
    open->files.back()->Open(table, name);
  }
  return open;
}

// Shared by index, keys and seek: the ClipLock protocol, with useDeleted set; only readOnly
// differs between them.
dbf::TDbfOpenOptions ToolOptions(bool readOnly) {
  dbf::TDbfOpenOptions opt;
  opt.readOnly = readOnly;
  opt.lockProtocol = dbf::TLockProtocol::ClipLock;
  opt.useDeleted = true;
  return opt;
}

// index FILE NTX EXPR [--unique] [--descending]
int RunIndex(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  // Only --unique and --descending are flags here; any other --NAME must be a registered hook
  // option and is then taken with its value.
  if (!ParseArgs(args, {"unique", "descending"}, {}, parsed, err)) return 2;
  if (parsed.positional.size() != 3) {
    err << "usage: dbftool index FILE NTX EXPR [--unique] [--descending]\n";
    return 2;
  }
  auto has = [&](const char* f) {
    for (const std::string& x : parsed.flags)
      if (x == f) return true;
    return false;
  };
  try {
    TDbfTable t;
    // Opened with readOnly false, unlike keys and seek.
    t.Open(parsed.positional[0], ToolOptions(false));
    TNtxFile::Create(t, parsed.positional[1], parsed.positional[2], "", has("unique"), has("descending"));
    // Prints the table's record count, not a count of keys written.
    out << t.RecordCount() << "\n";
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  return 0;
}

// keys FILE NTX: record number, a tab, the key bytes (OEM shown as UTF-8), in index order.
int RunKeys(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  if (!ParseArgs(args, {}, {}, parsed, err)) return 2;
  if (parsed.positional.size() != 2) {
    err << "usage: dbftool keys FILE NTX\n";
    return 2;
  }
  try {
    TDbfTable t;
    t.Open(parsed.positional[0], ToolOptions(true));
    TNtxFile ntx;
    ntx.Open(t, parsed.positional[1]);
    std::string line;
    // The callback runs once per index entry; line is reused, so each entry goes out in one stream
    // insertion.
    ntx.Walk([&](uint32_t recno, std::string_view key) {
      line = std::to_string(recno);
      line += '\t';
      line += dbf::OemToUtf8(key);
      line += '\n';
      out << line;
    });
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  return 0;
}

// seek FILE NTX KEY [--exact]: "found RECNO" or "notfound" (index entries, deleted records
// included).
int RunSeek(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  if (!ParseArgs(args, {"exact"}, {}, parsed, err)) return 2;
  if (parsed.positional.size() != 3) {
    err << "usage: dbftool seek FILE NTX KEY [--exact]\n";
    return 2;
  }
  // "exact" is the only flag ParseArgs accepts here, so any flag present means --exact.
  bool exact = !parsed.flags.empty();
  try {
    TDbfTable t;
    t.Open(parsed.positional[0], ToolOptions(true));
    TNtxFile ntx;
    ntx.Open(t, parsed.positional[1]);
    // The key typed in UTF-8 is turned into OEM bytes and then into the index's search form before
    // seeking.
    std::string key = ntx.SearchKeyOf(dbf::Utf8ToOem(parsed.positional[2]));
    // A key is found only when Seek succeeds and the entry it lands on Matches the key with the
    // same exactness; otherwise "notfound" is printed.
    if (ntx.Tag().Seek(key, exact) && ntx.Tag().Matches(key, exact))
      out << "found " << ntx.Tag().RecNo() << "\n";
    else
      out << "notfound\n";
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  return 0;
}

// pack FILE [--index NTX,...]: removes deleted records (table opened exclusively) and rebuilds the
// named indexes; prints the number of records left.
int RunPack(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  // No flags are accepted, but --index is a registered hook option, so ParseArgs collects it into
  // hookValues.
  if (!ParseArgs(args, {}, {}, parsed, err)) return 2;
  if (parsed.positional.size() != 1) {
    err << "usage: dbftool pack FILE [--index NTX,...]\n";
    return 2;
  }
  std::vector<std::string> indexes;
  // All --index values are grouped under one name, so "--index A.NTX --index B.NTX,C.NTX" gives A,
  // B and C.
  for (const auto& [name, values] : parsed.hookValues)
    if (name == "index") indexes = SplitNames(values);
  try {
    // The path is split into folder and file for the data set: "data/A.DBF" gives folder "data"
    // and table "A.DBF", while a bare "A.DBF" uses folder ".".
    const std::string path = dbf::NormalizeSlashes(parsed.positional[0]);
    const std::string folder = dbf::FolderOf(path);
    dbf::TDbfDataSet ds;
    ds.SetDatabaseName(folder.empty() ? "." : folder);
    ds.SetTableName(dbf::FileNameOf(path));
    ds.SetIndexFiles(indexes);
    ds.exclusive = true;
    ds.useDeleted = true;
    ds.lockProtocol = dbf::TLockProtocol::ClipLock;
    ds.Open();
    ds.Pack();
    // After Pack, the table's record count is the number of records left.
    out << ds.Table()->RecordCount() << "\n";
  } catch (const std::exception& e) {
    err << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Each registrar adds its command to main's list during static initialisation; the help text sorts
// the list, so the order here does not matter.
TCommandRegistrar g_regPack{{"pack", "pack FILE [--index NTX,...]", &RunPack}};
TCommandRegistrar g_regIndex{{"index", "index FILE NTX EXPR [--unique] [--descending]", &RunIndex}};
TCommandRegistrar g_regKeys{{"keys", "keys FILE NTX", &RunKeys}};
TCommandRegistrar g_regSeek{{"seek", "seek FILE NTX KEY [--exact]", &RunSeek}};

// onAppendOpen opens the named indexes and returns them for append to keep. onCheck opens them,
// returns the first non-empty result of Check in the order named, and closes them when open goes
// out of scope.
TOptionRegistrar g_regIndexOption{TOptionHook{
    "index", "NTX[,NTX...]  append keeps these indexes up to date; check verifies them",
    [](TDbfTable& table, const std::vector<std::string>& values) -> std::shared_ptr<void> {
      return OpenIndexes(table, values);
    },
    [](TDbfTable& table, const std::vector<std::string>& values) -> std::string {
      std::shared_ptr<TOpenIndexes> open = OpenIndexes(table, values);
      for (auto& f : open->files) {
        std::string problem = f->Check();
        if (!problem.empty()) return problem;
      }
      return {};
    }}};

}  // namespace
}  // namespace tallimo::dbftool
