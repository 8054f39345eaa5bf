// The check of a table as `dbftool check` runs it: the header against the file length, the field
// terminator, the end mark, every record's deletion flag and field contents, and every memo
// pointer against the memo file (outside it, past its next free block, or a block claimed by two
// texts). Index files are checked by TNtxFile::Check.
#pragma once

#include <string>

#include "dbf/DbfTable.h"

namespace tallimo::dbf {

// Returns "" when the open table and its memo file are sound, else the first problem found, as
// "record 5: field NAME: invalid number '12x'". Reads every record (the table is left on Eof).
// Throws the disk-file errors of reading.
std::string CheckTable(TDbfTable& t);

}  // namespace tallimo::dbf
