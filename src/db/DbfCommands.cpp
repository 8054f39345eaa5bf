// The DBF command family and the generic table read DBF READ.
#include <algorithm>
#include <utility>

#include "commands/HelpText.h"
#include "core/HandlerLock.h"
#include "core/TextHelpers.h"
#include "db/DM.h"
#include "db/SqlIdentifier.h"
#include "net/Critical.h"
#include "net/Dispatcher.h"
#include "net/Listing.h"
#include "net/Reply.h"

namespace tallimo::db {

namespace {

// Every byte at or below a space counts as blank, so an empty text, or one of only spaces, tabs
// and line ends, is blank too; SafeSelect then adds no WHERE.
bool Blank(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c <= 0x20; });
}

}  // namespace

// Looks for the first request line whose part before its first "=" equals name in any letter case,
// and gives the rest of that line without trailing CR or LF. It gives "" when there are no lines
// or no match. The part before "=" is not trimmed, so "FILTER =x" does not match FILTER.
std::string OptionValue(const net::TRxTx& rx, const std::string& name) {
  if (!rx.Lines) return "";
  const std::string want = core::UpperCase(name);
  for (const auto& line : *rx.Lines) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (core::UpperCase(line.substr(0, eq)) != want) continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    return v;
  }
  return "";
}

// Turns each "'needle'$field" test that has a "(" somewhere before its "$" into "field like
// '%needle%'", after double quotes become single ones. Example: ("ab"$NAME) becomes ('ab'$NAME);
// the "$" sits at 5, the "(" at 0 and the closing ")" at 10, giving (NAME like '%ab%'). The loop
// stops at the first "$" it cannot rewrite: one at the start, one with no "(" before it, or one
// with no ")" closing after it.
std::string TDM::FilterToWhere(const std::string& filter) {
  std::string s = filter;
  std::replace(s.begin(), s.end(), '"', '\'');
  for (;;) {
    size_t dollar = s.find('$');
    if (dollar == std::string::npos || dollar == 0) break;
    size_t open = s.rfind('(', dollar - 1);
    if (open == std::string::npos) break;
    size_t close = std::string::npos;
    int depth = 0;
    for (size_t i = dollar + 1; i < s.size(); ++i) {
      if (s[i] == '(') {
        ++depth;
      } else if (s[i] == ')') {
        // A ")" only closes the test at depth zero, so a field part such as UPPER(NAME) is kept
        // whole.
        if (depth == 0) {
          close = i;
          break;
        }
        --depth;
      }
    }
    if (close == std::string::npos) break;
    std::string before = s.substr(open + 1, dollar - open - 1);
    std::string needle;
    // Only a quoted literal gives a needle, and a doubled quote inside it reads as one quote, so
    // 'O''Brien' gives O'Brien.
    if (!before.empty() && before[0] == '\'') {
      for (size_t i = 1; i < before.size(); ++i) {
        if (before[i] == '\'') {
          if (i + 1 < before.size() && before[i + 1] == '\'') {
            needle += '\'';
            ++i;
            continue;
          }
          break;
        }
        needle += before[i];
      }
    }
    // The needle goes back into a quoted literal: its quotes are doubled again.
    std::string quoted;
    for (char c : needle) {
      if (c == '\'') quoted += '\'';
      quoted += c;
    }
    std::string haystack = s.substr(dollar + 1, close - dollar - 1);
    s = s.substr(0, open + 1) + haystack + " like '%" + quoted + "%'" + s.substr(close);
  }
  return s;
}

// Finds the stored name of a user table (system tables excluded) by a trimmed, upper-cased
// comparison, so "tracker" finds TRACKER; gives "" when there is none.
std::string TDM::CatalogueTableName(const std::string& table) {
  auto q = OpenQuery(
      "SELECT TRIM(RDB$RELATION_NAME) AS NAME FROM RDB$RELATIONS "
      "WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 AND UPPER(TRIM(RDB$RELATION_NAME)) = ?",
      {core::UpperCase(table)});
  if (q->Eof()) return "";
  return q->FieldByName("NAME").AsString();
}

// Lists the table's columns in their position order, each with a kind for the condition parser; a
// type code not listed below gives kOther.
std::vector<TFilterColumn> TDM::TableColumns(const std::string& catalogueName) {
  auto q = OpenQuery(
      "SELECT TRIM(RF.RDB$FIELD_NAME) AS NAME, F.RDB$FIELD_TYPE AS FIELD_TYPE "
      "FROM RDB$RELATION_FIELDS RF "
      "LEFT JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
      "WHERE RF.RDB$RELATION_NAME = ? ORDER BY RF.RDB$FIELD_POSITION",
      {catalogueName});
  std::vector<TFilterColumn> cols;
  for (; !q->Eof(); q->Next()) {
    TFilterColumn c;
    c.name = q->FieldByName("NAME").AsString();
    // The catalogue's type codes: whole numbers (also NUMERIC/DECIMAL), floating point, dates,
    // text.
    switch (q->FieldByName("FIELD_TYPE").AsInteger()) {
      case 7: case 8: case 16: case 10: case 27: c.kind = TColumnKind::kNumber; break;
      case 12: case 35: c.kind = TColumnKind::kDate; break;
      case 14: case 37: c.kind = TColumnKind::kText; break;
      default: c.kind = TColumnKind::kOther; break;
    }
    cols.push_back(std::move(c));
  }
  return cols;
}

// Builds, but does not open, a SELECT of every column of one table, with the filter as a
// parameterised condition. The name must be a plain identifier and a table of the catalogue, and
// it is quoted as the catalogue stores it. Refusals throw EFilterRefused.
std::unique_ptr<TSqlQuery> TDM::SafeSelect(const std::string& table, const std::string& filter) {
  if (!IsPlainIdentifier(table)) throw EFilterRefused("Invalid table name \"" + table + "\"");
  std::string name = CatalogueTableName(table);
  if (name.empty()) throw EFilterRefused("Table unknown - " + table);
  std::string sql = "SELECT * FROM " + QuoteIdentifier(name);
  TSqlParams params;
  // Each "$" becomes one LIKE test, and translating many of them takes long: more than the
  // parser would accept are refused before the translation.
  if (std::count(filter.begin(), filter.end(), '$') > kMaxFilterConditions)
    throw EFilterRefused("Filter refused: too many conditions");
  std::string where = FilterToWhere(filter);
  if (!Blank(where)) {
    TSafeCondition cond = ParseCondition(where, TableColumns(name));
    sql += " WHERE " + cond.sql;
    params = std::move(cond.params);
  }
  auto q = std::make_unique<TSqlQuery>(&ZConnection);
  q->SetSQL(sql);
  q->Params = std::move(params);
  return q;
}

// Needs the handler lock held. Dispatches on the second field: READ, APPEND and HELP are handled,
// and any other is answered as unknown.
void TDM::DBF_Command(net::TRxTx& rx) {
  core::AssertHandlerLockHeld();
  if (rx.Parser->FieldCount() < 2) {
    net::ReplyIncomplete(rx, net::CurrentLine(rx));
    return;
  }
  std::string sub = rx.Parser->Field(2);
  if (sub == "READ") {
    DBF_Read(rx);
  } else if (sub == "APPEND") {
    DBF_Append(rx);
  } else if (sub == "HELP") {
    commands::HelpDbf(rx);
  } else {
    net::ReplyUnknown(rx, sub);
  }
}

// Answers a header line, DATA, a field descriptor line, one line per row and the DATA end, then
// OK. FILTER, FIELDS and RECNO=1 are read from the request's option lines; RECNO adds a column
// holding each row's record number.
void TDM::DBF_Read(net::TRxTx& rx) {
  constexpr std::string_view kWhere = "TDM.DBF_Read";  // the failure lines' "where"
  if (rx.Parser->FieldCount() != 3) {
    net::ReplyFailure(rx, kWhere, "Syntax Error: " + net::CurrentLine(rx));
    return;
  }
  const std::string table = rx.Parser->Field(3);
  try {
    std::unique_ptr<TSqlQuery> query;
    if (!IsPlainIdentifier(table)) throw EFilterRefused("Invalid table name \"" + table + "\"");
    // Failures while the table lock is held are answered by the inner catch; the outer one answers
    // a refused name or a failure to take the lock.
    net::TTableLock lock(table);
    try {
      query = SafeSelect(table, OptionValue(rx, "FILTER"));
      const bool recno = OptionValue(rx, "RECNO") == "1";
      query->Open();
      net::AddReply(rx, net::JoinFields({"DBF", "READ", core::UpperCase(table)}));
      net::AddReply(rx, "DATA");
      std::string descriptor, names;
      FieldsOf(*query, OptionValue(rx, "FIELDS"), descriptor, names);
      if (recno) descriptor += core::kFieldSep + std::string("RECNO;N;8;0");
      net::AddReply(rx, descriptor);
      const std::vector<const TField*> listed = ListedFields(*query, net::TAwkParser(core::kFieldSep, names));
      net::TListingTurn listing(rx);
      // A line per row: the reply's list is made room for once.
      if (rx.Socket != nullptr && rx.Reply != nullptr)
        rx.Reply->reserve(rx.Reply->size() + static_cast<size_t>(query->RecordCount()) + 2);
      for (query->First(); !query->Eof(); query->Next()) {
        std::string line = RecordLine(listed);
        if (recno) line += core::kFieldSep + std::to_string(query->RecNo());
        net::AddReply(rx, std::move(line));
        listing.Row();
      }
      net::AddReply(rx, net::SectionEnd("DATA"));
      net::ReplyOK(rx);
    } catch (const std::exception& e) {
      net::ReplyFailure(rx, kWhere, e.what());
    }
  } catch (const std::exception& e) {
    net::ReplyFailure(rx, kWhere, e.what());
  }
}

void RegisterDbfCommands(TDM* dm) {
  // The registered handler calls through dm, which must stay valid for as long as DBF requests can
  // arrive; the family runs on a worker.
  net::RegisterFamily("DBF", [dm](net::TRxTx& rx) { dm->DBF_Command(rx); }, net::TRunOn::kWorker);
}

}  // namespace tallimo::db
