// dbftool info, dump, create, append and check.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/Windows1252.h"
#include "dbf/DbfBuilder.h"
#include "dbf/DbfCheck.h"
#include "dbf/DbfError.h"
#include "dbf/DbfTable.h"
#include "dbftool/Commands.h"

namespace tallimo::dbftool {
namespace {

using dbf::TDbfTable;

// Backslash, tab, CR and LF become two-character escapes, so a record's fields stay on one
// tab-separated line; a value holding a tab is written as a backslash followed by t.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Reverses Escape for append input. Only the escapes for backslash, t, r and n are decoded; any
// other backslash, including one at the very end, is kept as it stands, so C:\x stays C:\x.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (n == '\\' || n == 't' || n == 'r' || n == 'n') {
        out.push_back(n == '\\' ? '\\' : n == 't' ? '\t' : n == 'r' ? '\r' : '\n');
        // Skips the escape's second character, which has already been consumed.
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Maps the --lock name to a protocol; an unknown name returns false and leaves p as it was.
bool ParseProtocol(const std::string& name, dbf::TLockProtocol& p) {
  if (name == "clip") p = dbf::TLockProtocol::ClipLock;
  else if (name == "default") p = dbf::TLockProtocol::Default;
  else if (name == "db4") p = dbf::TLockProtocol::DB4Lock;
  else if (name == "fox") p = dbf::TLockProtocol::FoxLock;
  else return false;
  return true;
}

// When an option is given twice, the first value wins; def is returned when the option is absent.
std::string ValueOf(const TParsedArgs& parsed, const std::string& name, const std::string& def) {
  for (const auto& [n, v] : parsed.values)
    if (n == name) return v;
  return def;
}

// Returns all values of one hook option, or an empty vector when the option was not given.
std::vector<std::string> HookValues(const TParsedArgs& parsed, const std::string& name) {
  for (const auto& [n, v] : parsed.hookValues)
    if (n == name) return v;
  return {};
}

// ---------------------------------------------------------------------------------------------
// info FILE

int RunInfo(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // There is no try here: an error from Open reaches main, which prints it and returns status 1.
  if (args.size() != 1) {
    err << "usage: dbftool info FILE\n";
    return 2;
  }
  dbf::TDbfOpenOptions opt;
  opt.readOnly = true;
  TDbfTable t;
  t.Open(args[0], opt);
  const dbf::TDbfHeader& h = t.Header();
  // The header keeps a year byte. Values of 100 and above count from 1900 (124 gives 2024), values
  // below 80 are taken as 20xx (5 gives 2005), and 80 to 99 as 19xx (95 gives 1995).
  int year = h.year >= 100 ? 1900 + h.year : (h.year < 80 ? 2000 + h.year : 1900 + h.year);
  char line[128];
  std::snprintf(line, sizeof line, "version 0x%02X\n", h.version);
  out << line;
  std::snprintf(line, sizeof line, "date %02d/%02d/%04d\n", h.day, h.month, year);
  out << line;
  out << "records " << t.RecordCount() << "\n";
  out << "header length " << t.HeaderLength() << "\n";
  out << "record length " << t.RecordLength() << "\n";
  for (const dbf::TDbfField& f : t.Fields())
    out << f.name << " " << f.type << " " << f.width << " " << f.decimals << "\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// dump FILE [--deleted]

int RunDump(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  if (!ParseArgs(args, {"deleted"}, {"codepage"}, parsed, err)) return 2;
  if (parsed.positional.size() != 1) {
    err << "usage: dbftool dump FILE [--deleted] [--codepage 437|850]\n";
    return 2;
  }
  // "deleted" is the only flag accepted, so any flag means deleted records are shown too.
  bool all = !parsed.flags.empty();
  // Any code page other than exactly "850", including a mistyped one, reads as 437.
  dbf::TOemCodePage cp = ValueOf(parsed, "codepage", "437") == "850" ? dbf::TOemCodePage::Cp850
                                                                     : dbf::TOemCodePage::Cp437;
  dbf::TDbfOpenOptions opt;
  opt.readOnly = true;
  opt.translate = false;  // OEM bytes go straight to UTF-8
  opt.useDeleted = true;
  TDbfTable t;
  t.Open(parsed.positional[0], opt);
  t.SetReadAhead(true);
  std::string line;
  // Walks the table in record order from the first record until Eof; with useDeleted set, deleted
  // records are visited and then skipped here unless --deleted was given.
  for (t.Read(dbf::kReadFirst); !t.Eof(); t.Read(dbf::kReadNext)) {
    if (t.Deleted() && !all) continue;
    line = std::to_string(t.RecNo());
    line += '\t';
    // The second column is '*' for a deleted record and a space otherwise.
    line += t.Deleted() ? '*' : ' ';
    for (int i = 1; i <= t.FieldCount(); ++i) {
      const dbf::TDbfField& f = t.Field(i);
      std::string text;
      // Character and memo text is raw OEM (translate is off) and goes through the chosen code
      // page; other field types go through AnsiToUtf8.
      if (f.type == 'C' || f.type == 'M')
        text = dbf::OemToUtf8(t.AsText(i), cp);
      else
        text = core::AnsiToUtf8(t.AsText(i));
      line += '\t';
      // Escaped so that a tab or line break inside a value cannot split the line.
      line += Escape(text);
    }
    line += '\n';
    out << line;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// create FILE NAME:TYPE[:WIDTH[:DEC]] ...

bool ParseUnsigned(const std::string& s, uint32_t& v) {
  // Accepts one to six decimal digits and nothing else, so the value stays below 1000000 and
  // cannot overflow; "10" and "007" pass, while "", "-1" and "1e3" fail.
  if (s.empty() || s.size() > 6) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

int RunCreate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // At least the file and one field definition are needed.
  if (args.size() < 2) {
    err << "usage: dbftool create FILE NAME:TYPE[:WIDTH[:DEC]] ...\n";
    return 2;
  }
  dbf::TDbfBuilder b(args[0]);
  for (size_t i = 1; i < args.size(); ++i) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
      // The definition is split on every colon: "PRICE:N:10:2" gives PRICE, N, 10 and 2, and
      // "A::5" gives an empty TYPE, which is rejected below.
      size_t colon = args[i].find(':', start);
      parts.push_back(args[i].substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    // A WIDTH or DEC that is left out stays 0 and is passed to AddField as 0.
    uint32_t width = 0, dec = 0;
    // A definition needs two to four parts, a TYPE of exactly one character, and numeric WIDTH and
    // DEC when they are present.
    if (parts.size() < 2 || parts.size() > 4 || parts[1].size() != 1 ||
        (parts.size() > 2 && !ParseUnsigned(parts[2], width)) ||
        (parts.size() > 3 && !ParseUnsigned(parts[3], dec))) {
      err << "bad field definition " << args[i] << " (NAME:TYPE[:WIDTH[:DEC]])\n";
      return 2;
    }
    // The field name is given in UTF-8 and stored in Windows-1252.
    b.AddField(dbf::Utf8ToAnsi(parts[0]), parts[1][0], width, dec);
  }
  // Builder errors are not caught here; main prints them and returns 1. The name Create returns is
  // printed.
  std::string name = b.Create();
  out << name << "\n";
  return 0;
}

// ---------------------------------------------------------------------------------------------
// append FILE  (stdin: one record per line, tab-separated UTF-8 values in field order)

int RunAppend(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  if (!ParseArgs(args, {}, {"lock", "codepage"}, parsed, err)) return 2;
  dbf::TLockProtocol protocol = dbf::TLockProtocol::ClipLock;
  // --lock defaults to clip; an unknown protocol name is a usage error with status 2.
  if (parsed.positional.size() != 1 || !ParseProtocol(ValueOf(parsed, "lock", "clip"), protocol)) {
    err << "usage: dbftool append FILE [--lock clip|default|db4|fox] [--codepage 437|850] < lines\n";
    return 2;
  }
  dbf::TDbfOpenOptions opt;
  opt.lockProtocol = protocol;
  // Any value but exactly "850" gives 437, as in dump.
  opt.codePage = ValueOf(parsed, "codepage", "437") == "850" ? dbf::TOemCodePage::Cp850
                                                             : dbf::TOemCodePage::Cp437;
  TDbfTable t;
  t.Open(parsed.positional[0], opt);
  // Holds what each hook returns (for --index, the open index files); it is still alive when
  // t.Close() runs at the end.
  std::vector<std::shared_ptr<void>> keep;
  for (const TOptionHook& h : OptionHooks()) {
    std::vector<std::string> values = HookValues(parsed, h.name);
    // A hook runs only when its option was given and it has an append function; if it throws, the
    // exception goes to main before any line is read.
    if (!values.empty() && h.onAppendOpen) keep.push_back(h.onAppendOpen(t, values));
  }
  uint64_t appended = 0, lineNo = 0;
  std::string line;
  int status = 0;
  // Input comes from std::cin, not from a stream parameter.
  while (std::getline(std::cin, line)) {
    ++lineNo;
    // A CR left by CR LF input is dropped, so it does not end up in the last value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> values;
    // Split on every tab: a line with two tabs in a row gives an empty value between them, and an
    // empty line gives one empty value.
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      values.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    // Fewer values than fields is allowed, and the rest stay blank; more values stops the run with
    // status 1.
    if (values.size() > static_cast<size_t>(t.FieldCount())) {
      err << "line " << lineNo << ": " << values.size() << " values for " << t.FieldCount() << " fields\n";
      status = 1;
      break;
    }
    try {
      // Clears the record buffer, so fields without a value are blank.
      t.Blank();
      for (size_t i = 0; i < values.size(); ++i) {
        int n = static_cast<int>(i) + 1;
        std::string ansi = dbf::Utf8ToAnsi(Unescape(values[i]));
        const dbf::TDbfField& f = t.Field(n);
        if (f.type == 'M') continue;  // memo texts are written after the record is known good
        t.PutString(n, ansi);
        // For a numeric field, a value that leaves the field unchanged after PutString is taken as
        // not fitting, and the run stops.
        if (f.IsNumeric() && !t.FieldChanged(n)) {
          err << "line " << lineNo << ": value " << values[i] << " does not fit field " << f.name << "\n";
          status = 1;
          break;
        }
      }
      // The break above only left the field loop; this one leaves the line loop.
      if (status != 0) break;
      // Memos are written in a second pass, only after every other field of the line was accepted;
      // an empty memo value writes nothing.
      for (size_t i = 0; i < values.size(); ++i) {
        int n = static_cast<int>(i) + 1;
        if (t.Field(n).type == 'M' && !values[i].empty())
          t.PutMemo(n, dbf::Utf8ToAnsi(Unescape(values[i])));
      }
      t.Append();
      ++appended;
    } catch (const dbf::EDbfError& e) {
      err << "line " << lineNo << ": " << e.what() << "\n";
      status = 1;
      break;
    }
  }
  // Closed while keep still holds the hook objects; the count of appended records is printed even
  // after an error.
  t.Close();
  out << appended << "\n";
  return status;
}

// ---------------------------------------------------------------------------------------------
// check FILE

int RunCheck(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  TParsedArgs parsed;
  if (!ParseArgs(args, {}, {}, parsed, err)) return 2;
  if (parsed.positional.empty()) {
    err << "usage: dbftool check FILE [NTX ...]\n";
    return 2;
  }
  // Index files named after the table are verified as with --index.
  if (parsed.positional.size() > 1) {
    // The extra names go after any given with --index, so "check A.DBF X.NTX --index Y.NTX"
    // verifies Y.NTX, then X.NTX.
    std::vector<std::string> extra(parsed.positional.begin() + 1, parsed.positional.end());
    parsed.positional.resize(1);
    auto it = std::find_if(parsed.hookValues.begin(), parsed.hookValues.end(),
                           [](const auto& p) { return p.first == "index"; });
    if (it == parsed.hookValues.end()) parsed.hookValues.emplace_back("index", std::move(extra));
    else it->second.insert(it->second.end(), extra.begin(), extra.end());
  }
  dbf::TDbfOpenOptions opt;
  opt.readOnly = true;
  opt.useDeleted = true;
  TDbfTable t;
  std::string problem;
  try {
    t.Open(parsed.positional[0], opt);
    problem = dbf::CheckTable(t);
    // CheckTable runs first, and each hook runs only while no problem is known, so the first
    // problem found is the one reported.
    for (const TOptionHook& h : OptionHooks()) {
      std::vector<std::string> values = HookValues(parsed, h.name);
      if (problem.empty() && !values.empty() && h.onCheck) problem = h.onCheck(t, values);
    }
  } catch (const dbf::EDbfError& e) {
    problem = e.what();
  }
  if (!problem.empty()) {
    // Problems are printed to out, not err, with status 1; a table that passes prints OK.
    out << problem << "\n";
    return 1;
  }
  out << "OK\n";
  return 0;
}

TCommandRegistrar g_regInfo{{"info", "info FILE", &RunInfo}};
TCommandRegistrar g_regDump{{"dump", "dump FILE [--deleted] [--codepage 437|850]", &RunDump}};
TCommandRegistrar g_regCreate{{"create", "create FILE NAME:TYPE[:WIDTH[:DEC]] ...", &RunCreate}};
TCommandRegistrar g_regAppend{
    {"append", "append FILE [--lock clip|default|db4|fox] [--codepage 437|850] < tab-separated lines", &RunAppend}};
TCommandRegistrar g_regCheck{{"check", "check FILE [NTX ...]", &RunCheck}};

}  // namespace
}  // namespace tallimo::dbftool
