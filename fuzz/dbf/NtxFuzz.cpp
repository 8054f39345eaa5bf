// Opens arbitrary bytes as an NTX index over a small table and walks, steps, seeks and updates
// through it. Only engine errors may come out: no crash, no hang, no read outside a buffer.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "dbf/DbfBuilder.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/NtxFile.h"

namespace dbf = tallimo::dbf;

namespace {

// One scratch folder per fuzzing process, removed at exit.
char gFolder[] = "/tmp/ntxfuzz.XXXXXX";

std::string Folder() {
  static const bool made = [] {
    if (mkdtemp(gFolder) == nullptr) abort();
    std::atexit([] { std::filesystem::remove_all(gFolder); });
    return true;
  }();
  (void)made;
  return gFolder;
}

// A table NAME C 10 of 20 records, made anew for every input (updates grow it).
std::string MakeTable() {
  dbf::TDbfBuilder b(Folder() + "/T.DBF");
  b.AddField("NAME", 'C', 10);
  std::string name = b.Create();
  dbf::TDbfOpenOptions opt;
  opt.exclusive = true;
  dbf::TDbfTable t;
  t.Open(name, opt);
  for (int i = 0; i < 20; ++i) {
    t.Blank();
    t.PutString(1, "K" + std::to_string(i * 7 % 13));
    t.Append();
  }
  return name;
}

void WriteFile(const std::string& path, const uint8_t* data, size_t size, bool withHeader) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return;
  if (withHeader) {
    // A sound header (key NAME, size 10, 50 keys a page, root at 1024) in front of the pages.
    char page[dbf::kNtxPageSize];
    dbf::TNtxHeader h;
    h.keyExpr = "NAME";
    h.keySize = 10;
    h.itemSize = 18;
    h.maxKeys = 50;
    h.halfPage = 25;
    h.root = dbf::kNtxPageSize;
    h.Encode(page);
    fwrite(page, 1, sizeof page, f);
  }
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool withHeader = data[0] & 1;
  std::string table = MakeTable();
  std::string ntxName = Folder() + "/T.NTX";
  WriteFile(ntxName, data + 1, size - 1, withHeader);
  try {
    dbf::TDbfTable t;
    t.Open(table);
    dbf::TNtxFile ntx;
    ntx.Open(t, ntxName);
    try {
      ntx.Walk([](uint32_t, std::string_view) {});
    } catch (const dbf::EDbfError&) {
    }
    (void)ntx.Check();
    try {
      int steps = 0;
      for (bool ok = ntx.Tag().First(); ok && steps < 5000; ok = ntx.Tag().Next()) ++steps;
      steps = 0;
      for (bool ok = ntx.Tag().Last(); ok && steps < 5000; ok = ntx.Tag().Prior()) ++steps;
    } catch (const dbf::EDbfError&) {
    }
    try {
      ntx.Tag().Seek(ntx.SearchKeyOf("K5"), false);
    } catch (const dbf::EDbfError&) {
    }
    try {
      t.Blank();
      t.PutString(1, "K3");
      t.Append();
      t.Read(1);
      t.PutString(1, "K12");
      t.Write(1);
    } catch (const dbf::EDbfError&) {
    }
  } catch (const dbf::EDbfError&) {
  }
  return 0;
}
