// DBF APPEND: rows sent as a block of lines, appended to a table of the data folder.
//
//   DBF¦APPEND¦<table>          the table's file name without ".dbf" (found in any letter case)
//   INDEX=<name>,<name>         optional: index files (without ".ntx") kept up to date
//   DATA
//   <field>¦<field>...          header: field names of the table, in the order of the values
//   <value>¦<value>...          any number of value lines
//   ¦DATA
//
// Each value line is posted as one record at once; a line with the wrong number of fields is
// answered "Error¦<line>" and skipped. An index file that is not one of the table's (its key does
// not compile against the table's fields, or its first or last entry is not for a record of the
// table with that key) is refused before anything is written. A failure stops the command: the rows posted before it
// stay, the record being built is dropped.
#include <memory>

#include "core/TextHelpers.h"
#include "dbf/DbfError.h"
#include "db/DM.h"
#include "net/Reply.h"
#include "db/UncleanStop.h"
#include "dbf/FileNames.h"

namespace tallimo::db {

namespace {

constexpr std::string_view kWhere = "TDM.DBF_Append";  // the failure lines' "where"
const std::string kEndOfData = net::SectionEnd("DATA");

// A name the client sends for a file of the data folder: a plain file name, with no folder part
// ("/" or "\"), no drive (":"), no "..", no control character, not empty.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name.find("..") != std::string::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

// The name as it can be quoted in a reply line: control characters shown as "?".
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// The names of an INDEX= list, each trimmed; an empty list gives none.
std::vector<std::string> IndexNames(const std::string& list) {
  std::vector<std::string> names;
  if (core::IsBlank(list)) return names;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    names.push_back(core::Trim(list.substr(start, comma == std::string::npos ? comma : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

// What the request's lines before its value lines say.
struct TAppendRequest {
  std::string table;                 // as sent: a plain file name without its extension
  std::vector<std::string> indexes;  // the INDEX= names, as sent
  std::string header;                // the field names' line
};

// Reads the command line, the INDEX= line and the DATA and header lines, and checks the names.
// False when it answered a failure.
bool ReadRequest(net::TRxTx& rx, TAppendRequest& request) {
  if (rx.Parser->FieldCount() != 3) {
    net::ReplyFailure(rx, kWhere, "Syntax Error #1 : " + net::CurrentLine(rx));
    return false;
  }
  request.table = rx.Parser->Field(3);
  // NextLine steps past the line it was on (and any blank line) and gives the next line trimmed,
  // or "" once the frame has no more lines.
  std::string line = net::NextLine(rx);
  if (core::UpperCase(line).rfind("INDEX=", 0) == 0) {
    request.indexes = IndexNames(core::TextAfter(line, "="));
    line = net::NextLine(rx);
  }
  if (line != "DATA") {
    net::ReplyFailure(rx, kWhere, "Syntax Error #2 : " + line);
    return false;
  }
  request.header = net::NextLine(rx);
  if (request.header == kEndOfData || request.header.empty()) {  // empty: the frame ends before its header
    net::ReplyFailure(rx, kWhere, "Syntax Error #3 : " + request.header);
    return false;
  }

  // Names from the client never leave the data folder: checked before any file is opened.
  if (!IsPlainFileName(request.table)) {
    net::ReplyFailure(rx, kWhere, "Invalid table name \"" + Printable(request.table) + "\"");
    return false;
  }
  for (const std::string& name : request.indexes) {
    if (!IsPlainFileName(name)) {
      net::ReplyFailure(rx, kWhere, "Invalid index name \"" + Printable(name) + "\"");
      return false;
    }
  }
  return true;
}

// Opens the table in `folder` (a database name of the data modules) and the request's index files
// beside it, refuses index files that are not the table's, and notes the table for the start-up
// after a crash. The table's name is looked up once, by the open; the index files and the note
// take the file it found. False when it answered a failure (the table closed).
bool OpenTarget(net::TRxTx& rx, dbf::TDbfDataSet& work, const std::string& folder, const TAppendRequest& request) {
  // The lock protocol of the other programs sharing the folder (and of the data modules' own
  // datasets): with any other, their appends and ours would not keep each other out.
  work.lockProtocol = dbf::TLockProtocol::ClipLock;
  work.translateAscii = true;
  work.SetDatabaseName(folder);
  work.SetTableName(request.table + dbf::kTableExtension);
  work.Open();
  const std::string tableFile = work.Table()->FileName();
  std::vector<std::string> indexFiles;  // as the running marker lists them: beside the table
  for (const std::string& name : request.indexes) {
    const std::string indexFile = name + dbf::kIndexExtension;
    try {
      work.OpenIndexFile(dbf::IndexPath(tableFile, indexFile));
    } catch (const dbf::EDbfExpression& e) {
      // Its key does not compile against this table's fields.
      work.Close();
      net::ReplyFailure(rx, kWhere,
                        "Index file " + Printable(name) + dbf::kIndexExtension + " is not an index of " +
                            Printable(request.table) + dbf::kTableExtension + ": " + e.what());
      return false;
    }
    indexFiles.push_back(indexFile);
  }
  // An index of another table would be damaged by the entries of this one, and would damage it:
  // refused before anything is written.
  const std::string foreign = work.ForeignIndex();
  if (!foreign.empty()) {
    work.Close();
    net::ReplyFailure(rx, kWhere, foreign);
    return false;
  }
  // After a crash in the middle of what follows, start-up looks at this table and its indexes.
  NoteTableUpdate(tableFile, indexFiles);
  return true;
}

// Posts one record per value line up to the data block's end; a line with the wrong number of
// fields is answered "Error¦<line>" and skipped. False when it answered a failure (the table
// closed); throws what the table throws.
bool AppendRows(net::TRxTx& rx, dbf::TDbfDataSet& work, const std::string& header) {
  const net::TAwkParser fields(core::kFieldSep, header);
  net::TAwkParser values;
  values.SetSeparator(core::kFieldSep);
  for (;;) {
    const std::string line = net::NextLine(rx);
    if (line == kEndOfData) return true;
    if (line.empty()) {
      // The frame ended inside the data block (NextLine skips blank lines): what was posted
      // stays.
      work.Close();
      net::ReplyFailure(rx, kWhere, "Data block not closed: the line \"" + kEndOfData + "\" is missing");
      return false;
    }
    values.Parse(line);
    if (values.FieldCount() != fields.FieldCount()) {
      net::AddReply(rx, net::JoinFields({"Error", line}));
      continue;
    }
    work.Append();
    for (int i = 1; i <= fields.FieldCount(); ++i) {
      const std::string name = fields.Field(i);
      const std::string value = values.Field(i);
      if (work.FieldByName(name).kind == dbf::TFieldKind::Date) {
        // The engine's one reading of dates: d/m/y (a two-digit year in the current century)
        // or yyyymmdd. An empty text is no date and fails like any other.
        dbf::TJulianDay jd = dbf::kNoDate;
        if (!dbf::ParseDateText(value, jd)) throw dbf::EDatabaseError("'" + value + "' is not a valid date");
        work.SetFieldValue(name, dbf::TDbfDate{jd});
      } else {
        work.SetFieldValue(name, value);
      }
    }
    work.Post();
  }
}

}  // namespace

void TDM::DBF_Append(net::TRxTx& rx) {
  TAppendRequest request;
  if (!ReadRequest(rx, request)) return;
  auto work = std::make_unique<dbf::TDbfDataSet>();
  try {
    if (!OpenTarget(rx, *work, tGeneric.DatabaseName(), request)) return;
    if (!AppendRows(rx, *work, request.header)) return;
    work->Close();
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    // Close drops the record being built; the records posted before stay.
    work->Close();
    net::ReplyFailure(rx, kWhere, e.what());
  }
}

}  // namespace tallimo::db
