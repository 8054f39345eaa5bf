// Opens arbitrary bytes as a table with a memo file and reads everything in it: the header,
// every record and field, every memo text, and one append. Only crashes and sanitizer reports
// count; the engine's exceptions are the expected outcome for damaged input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"

namespace dbf = tallimo::dbf;

namespace {

// Kept in plain arrays so that the exit handler never meets a destroyed object.
char gTable[64], gMemo[64];

void RemoveTempFiles() {
  ::unlink(gTable);
  ::unlink(gMemo);
}

void MakeTempNames() {
  if (gTable[0]) return;
  std::snprintf(gTable, sizeof gTable, "/tmp/dbf_table_fuzz_%d.DBF", static_cast<int>(::getpid()));
  std::snprintf(gMemo, sizeof gMemo, "/tmp/dbf_table_fuzz_%d.DBT", static_cast<int>(::getpid()));
  std::atexit(RemoveTempFiles);
}

void WriteFile(const std::string& path, const uint8_t* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  if (n) std::fwrite(data, 1, n, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first two bytes say how much of the rest is the table; the remainder is the memo file.
  if (size < 2) return 0;
  size_t tableSize = static_cast<size_t>(data[0] | data[1] << 8);
  data += 2;
  size -= 2;
  if (tableSize > size) tableSize = size;
  MakeTempNames();
  const std::string table = gTable, memo = gMemo;
  WriteFile(table, data, tableSize);
  WriteFile(memo, data + tableSize, size - tableSize);
  try {
    dbf::TDbfOpenOptions opt;
    opt.useDeleted = true;
    dbf::TDbfTable t;
    t.Open(table, opt);
    t.SetReadAhead(tableSize % 2 == 0);
    int records = 0;
    for (t.Read(dbf::kReadFirst); !t.Eof() && records < 2000; t.Read(dbf::kReadNext), ++records) {
      for (int i = 1; i <= t.FieldCount(); ++i) {
        try {
          (void)t.AsText(i);
          (void)t.GetNumber(i);
          (void)t.GetDate(i);
          (void)t.GetLogical(i);
          (void)t.GetString(i);
        } catch (const dbf::EDbfError&) {
        }
      }
    }
    t.SetReadAhead(false);
    t.Read(dbf::kReadLast);
    t.Read(dbf::kReadPrior);
    t.Blank();
    for (int i = 1; i <= t.FieldCount(); ++i) {
      try {
        if (t.Field(i).IsMemo())
          t.PutMemo(i, "fuzz");
        else
          t.PutString(i, "1");
      } catch (const dbf::EDbfError&) {
      }
    }
    t.Append();
  } catch (const dbf::EDbfError&) {
  }
  return 0;
}
