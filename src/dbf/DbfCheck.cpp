// The check of a table file and its memo file (dbftool check).
#include "dbf/DbfCheck.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/DbfField.h"
#include "dbf/DbfFormat.h"
#include "dbf/DbfMemo.h"
#include "dbf/DiskFile.h"
#include "dbf/Values.h"

namespace tallimo::dbf {

namespace {

// Wraps the text in single quotes without escaping.
std::string Quote(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

std::string CheckTable(TDbfTable& t) {
  TDiskFile& file = t.File();
  uint64_t size = file.Size();
  uint8_t term = 0;
  // The terminator must sit right after the last descriptor; a short read counts as missing.
  uint64_t termAt = kDbfHeaderSize + kDbfDescriptorSize * static_cast<uint64_t>(t.FieldCount());
  if (file.ReadAt(termAt, &term, 1) != 1 || term != kDbfTerminator)
    return "no field terminator 0x0D after the field descriptors";
  // A file shorter than its header gives 0 data bytes.
  uint64_t dataBytes = size > t.HeaderLength() ? size - t.HeaderLength() : 0;
  // What is left after the whole records: 0 means no end mark, 1 must be the end mark; e.g. 3
  // records of 11 bytes in 34 data bytes leave rest 1.
  uint64_t rest = dataBytes - static_cast<uint64_t>(t.RecordCount()) * t.RecordLength();
  if (rest > 1) return std::to_string(rest) + " bytes after the last whole record";
  if (rest == 1) {
    uint8_t end = 0;
    file.ReadAt(size - 1, &end, 1);
    if (end != kDbfEndOfFile) return "the byte after the last record is not 0x1A";
  }
  // The count stored in the header must equal the count the open table reports.
  if (t.Header().recordCount != t.RecordCount())
    return "header record count " + std::to_string(t.Header().recordCount) + " differs from the " +
           std::to_string(t.RecordCount()) + " records in the file";
  // Both stay 0 when the table has no memo fields.
  uint32_t memoNextFree = 0;
  uint64_t memoSize = 0;
  if (t.HasMemoFields()) {
    memoNextFree = t.Memo().NextFreeBlock();
    memoSize = t.Memo().File().Size();
  }
  // The blocks [first, end) of every memo text, with the record and field that refer to it.
  struct TMemoClaim {
    uint32_t first, end;
    uint32_t recno;
    std::string field;
  };
  std::vector<TMemoClaim> claims;
  // Read-ahead suits this single pass from the first record to the last.
  t.SetReadAhead(true);
  for (t.Read(kReadFirst); !t.Eof(); t.Read(kReadNext)) {
    std::string where = "record " + std::to_string(t.RecNo()) + ": ";
    char flag = t.Record()[0];
    if (flag != ' ' && flag != '*') return where + "deletion flag " + Quote(std::string(1, flag));
    for (const TDbfField& f : t.Fields()) {
      std::string_view raw = f.Raw(t.Record());
      std::string_view trimmed = raw;
      while (!trimmed.empty() && trimmed.back() == ' ') trimmed.remove_suffix(1);
      while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
      std::string fieldWhere = where + "field " + f.name + ": ";
      if (f.IsNumeric()) {
        double v;
        // Empty values and values of '*' only pass; any other text must parse as a number.
        bool stars = !trimmed.empty() && trimmed.find_first_not_of('*') == std::string_view::npos;
        if (!trimmed.empty() && !stars && !ParseNumber(trimmed, v))
          return fieldWhere + "invalid number " + Quote(raw);
      } else if (f.type == 'D') {
        // A blank date or "00000000" is taken as an empty date.
        if (!trimmed.empty() && raw != "00000000" && f.GetDate(t.Record()) == kNoDate)
          return where + DbfMessage(msg::kInvalidDate,
                                         {t.BaseName() + "->" + f.name + " (" + std::string(raw) + ")"});
      } else if (f.type == 'L') {
        // Exactly one byte; the blank in the set lets an unset logical pass.
        if (raw.size() != 1 || !std::strchr("TtFfYyNnJj? ", raw[0]))
          return fieldWhere + "invalid logical " + Quote(raw);
      } else if (f.IsMemo()) {
        double v;
        // A memo pointer must hold digits only once trimmed; a blank one means no memo.
        if (!trimmed.empty() && (!ParseNumber(trimmed, v) || trimmed.find_first_not_of("0123456789") != std::string_view::npos))
          return fieldWhere + "invalid memo block " + Quote(raw);
        uint32_t block = f.MemoBlock(t.Record());
        if (block != 0) {
          // Multiplied in 64 bits so a large block number cannot wrap past the size test.
          if (static_cast<uint64_t>(block) * TDbfMemo::kBlockSize >= memoSize)
            return fieldWhere + "memo block " + std::to_string(block) + " beyond the end of the memo file";
          if (block >= memoNextFree)
            return fieldWhere + "memo block " + std::to_string(block) + " at or past the next free block " +
                   std::to_string(memoNextFree);
          // The blocks the text takes: its bytes and at least one 0x1A.
          uint32_t blocks = (t.Memo().Length(block) + TDbfMemo::kBlockSize) / TDbfMemo::kBlockSize;
          claims.push_back({block, block + blocks, t.RecNo(), f.name});
        }
      }
    }
  }
  // No memo block may belong to two texts.
  std::stable_sort(claims.begin(), claims.end(),
                   [](const TMemoClaim& a, const TMemoClaim& b) { return a.first < b.first; });
  // Sorted by first block, each claim is compared with the one before it: an overlap shows as a
  // start below the previous end; the stable sort keeps record order among equal starts.
  for (size_t i = 1; i < claims.size(); ++i) {
    const TMemoClaim& a = claims[i - 1];
    const TMemoClaim& b = claims[i];
    if (b.first < a.end)
      return "memo block " + std::to_string(b.first) + " is claimed by record " + std::to_string(a.recno) +
             " field " + a.field + " and record " + std::to_string(b.recno) + " field " + b.field;
  }
  // An empty string means no problem was found.
  return {};
}

}  // namespace tallimo::dbf
