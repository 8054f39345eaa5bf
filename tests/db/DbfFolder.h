// Helpers of the DBF command and maintenance tests: a data folder with copies of the peer
// tables, a generated TRACKER.DBF, dbftool run as a separate program, and requests run through
// the real dispatcher on a data module without SQL connection.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/MessageBox.h"
#include "core/Program.h"
#include "db/DM.h"
#include "dbf/DbfBuilder.h"
#include "dbf/DbfDataSet.h"
#include "net/Dispatcher.h"
#include "support/FakeLink.h"
#include "support/TempDir.h"

namespace tallimo::test {

// A temporary data folder (its path ends with "/"), removed at the end.
class TDataFolder {
 public:
  TDataFolder() : path_(dir_.Path() + "/") {}
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + name; }

  // Copies peer fixture files (by name) into the folder, writable.
  void CopyPeer(const std::vector<std::string>& names) const {
    for (const std::string& name : names) {
      const std::string to = File(name);
      std::filesystem::copy_file(std::string(TALLIMO_PEER_FIXTURES) + "/" + name, to,
                                 std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
    }
  }

 private:
  TTempDir dir_;
  std::string path_;
};

// Runs dbftool with the words of args (each quoted); returns its exit status, output in out.
inline int RunDbfTool(const std::vector<std::string>& args, std::string& out, const std::string& input = "") {
  char tmpl[] = "/tmp/dbftool_io.XXXXXX";
  const std::string io = ::mkdtemp(tmpl) ? tmpl : "/tmp";
  const std::string in = io + "/in", res = io + "/out";
  std::ofstream(in, std::ios::binary) << input;
  std::string cmd = std::string("'") + TALLIMO_DBFTOOL + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " <'" + in + "' >'" + res + "' 2>&1";
  const int status = std::system(cmd.c_str());
  std::ifstream r(res, std::ios::binary);
  out.assign(std::istreambuf_iterator<char>(r), {});
  std::error_code ec;
  std::filesystem::remove_all(io, ec);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "OK" when dbftool check finds the table and the named index files sound, else its report.
// folder ends with "/".
inline std::string CheckTable(const std::string& folder, const std::string& table,
                              const std::vector<std::string>& indexes = {}) {
  std::vector<std::string> args{"check", folder + table};
  for (const std::string& index : indexes) args.push_back(folder + index);
  std::string out;
  RunDbfTool(args, out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// TRACKER.DBF (ACCOUNTNUM C 16, SURNAME C 20, DOLLAVAIL N 10 2) with `count` records; account
// i is "A" + i in 15 digits, surnames cycle through a few; the records in `deleted` are marked
// deleted. folder ends with "/".
inline void MakeTracker(const std::string& folder, int count, const std::vector<uint32_t>& deleted) {
  dbf::TDbfBuilder builder(folder + "TRACKER.DBF");
  builder.AddField("ACCOUNTNUM", 'C', 16);
  builder.AddField("SURNAME", 'C', 20);
  builder.AddField("DOLLAVAIL", 'N', 10, 2);
  builder.Create();
  static const char* const kNames[] = {"Smith", "jones", "M\xFCller", "Brown", "nguyen", "Taylor"};
  dbf::TDbfDataSet ds;
  ds.SetDatabaseName(folder);
  ds.SetTableName("TRACKER.DBF");
  ds.exclusive = true;
  ds.Open();
  for (int i = 1; i <= count; ++i) {
    char account[17];
    std::snprintf(account, sizeof account, "A%015d", i);
    ds.Append();
    ds.SetFieldValue("ACCOUNTNUM", std::string(account));
    ds.SetFieldValue("SURNAME", std::string(kNames[i % 6]));
    ds.SetFieldValue("DOLLAVAIL", static_cast<double>(i % 1000) / 4);
    ds.Post();
  }
  for (uint32_t recno : deleted) {
    ds.SetRecNo(recno);
    ds.Delete();
  }
  ds.Close();
}

// Records message boxes instead of showing them (answered at once: OK, No).
class TBoxRecorder {
 public:
  TBoxRecorder() {
    core::SetMessageBoxHooks(
        [this](const std::string& text, const std::string& caption) { boxes.push_back(caption + ": " + text); },
        [this](const std::string& text, const std::string& caption) {
          boxes.push_back(caption + "? " + text);
          return false;
        });
  }
  ~TBoxRecorder() { core::SetMessageBoxHooks(nullptr, nullptr); }
  std::vector<std::string> boxes;
};

// A data module without SQL connection whose DBF datasets point at the folder.
class TDbfModule {
 public:
  explicit TDbfModule(const TDataFolder& folder) : dm_(nullptr, folder.Path()) {
    core::DataPath = folder.Path();
    dm_.SetDataPath();
    db::RegisterDbfCommands(&dm_);
  }
  ~TDbfModule() { net::UnregisterFamily("DBF"); }
  db::TDM& DM() { return dm_; }

  // One frame through the dispatcher; the reply lines. Lines are written with "|" for "¦".
  std::vector<std::string> Request(const std::vector<std::string>& lines) {
    net::TRequestObjects objects;
    for (const std::string& line : lines) objects.Lines.push_back(Bar(line));
    net::Dispatch(objects.Bind(&link));
    return objects.Reply;
  }
  static std::string Bar(std::string s) {
    for (char& c : s)
      if (c == '|') c = '\xA6';
    return s;
  }

  TFakeLink link;

 private:
  db::TDM dm_;
};

}  // namespace tallimo::test
