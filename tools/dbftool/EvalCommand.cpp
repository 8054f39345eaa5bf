// dbftool eval FILE EXPR [RECNO]: evaluates a key or filter expression on one record (default the
// first) and prints the kind name, a tab and the value's text. A compile or evaluation error prints
// the message and exits 1.
//
// The expression is given in UTF-8 and compiled as Windows-1252 text; field text is read as the
// program reads it (OEM translated to ANSI), and the result is printed in UTF-8.
#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "core/Windows1252.h"
#include "dbf/CodePage.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbf/ExpHandler.h"
#include "dbf/ExpTableSource.h"
#include "dbftool/Commands.h"

namespace tallimo::dbftool {
namespace {

int RunEval(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.size() < 2 || args.size() > 3) {
    err << "usage: dbftool eval FILE EXPR [RECNO]\n";
    return 2;
  }
  int64_t recno = 1;
  if (args.size() == 3) {
    const std::string& r = args[2];
    auto res = std::from_chars(r.data(), r.data() + r.size(), recno);
    if (res.ec != std::errc() || res.ptr != r.data() + r.size() || recno < 1) {
      err << "invalid record number " << r << "\n";
      return 2;
    }
  }
  dbf::TDbfOpenOptions options;
  options.readOnly = true;
  options.useDeleted = true;
  dbf::TDbfTable table;
  try {
    table.Open(args[0], options);
    if (recno <= static_cast<int64_t>(table.RecordCount()))
      table.Read(recno);
    else if (recno == 1)
      table.Read(dbf::kReadFirst);  // an empty table: evaluated on its blank record at EOF
    else
      table.Read(recno);  // raises "Record number %d is not in table %s"
    dbf::TExpTableSource source(table, /*translate=*/true);
    dbf::TExpHandler handler;
    handler.Compile(dbf::Utf8ToAnsi(args[1]), &source);
    const dbf::TExpValue& v = handler.Evaluate();
    out << dbf::ExpKindName(v.kind) << '\t' << core::AnsiToUtf8(dbf::ExpValueText(v)) << '\n';
    return 0;
  } catch (const dbf::EDbfError& e) {
    err << core::AnsiToUtf8(e.what()) << '\n';
    return 1;
  }
}

TCommandRegistrar reg{{"eval", "eval FILE EXPR [RECNO]", &RunEval}};

}  // namespace
}  // namespace tallimo::dbftool
