// dbftool's command table. A command is added by a file of its own in this folder, with a static
// registrar, for example:
//
//   static dbftool::TCommandRegistrar reg{{"eval", "eval FILE EXPR [RECNO]", &RunEval}};
//
// Options that extend append and check (such as index files to keep up to date or to verify)
// register a TOptionHook the same way. Nothing else needs editing.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace tallimo::dbf {
class TDbfTable;
}

namespace tallimo::dbftool {

// Arguments after the command word. Output goes to out, messages to err. Returns the exit status.
using TCommandFn = int (*)(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

struct TCommand {
  const char* name;   // the command word
  const char* usage;  // one line for the help text, e.g. "info FILE"
  TCommandFn run;
};

struct TCommandRegistrar {
  explicit TCommandRegistrar(const TCommand& command);
};

const std::vector<TCommand>& Commands();

// An option "--NAME VALUE" (repeatable) that append and check accept. The values given are passed
// to the hooks; a hook that is empty is not called.
struct TOptionHook {
  std::string name;  // without the leading "--", e.g. "index"
  std::string help;  // one line for the help text
  // append: called after the table is opened and before any record is appended. The returned
  // object is kept alive until the table is closed (for example index files attached to it).
  // Throw (dbf::EDbfError or std::exception) to refuse; the message is printed.
  std::function<std::shared_ptr<void>(dbf::TDbfTable& table, const std::vector<std::string>& values)>
      onAppendOpen;
  // check: called after the table checked out; returns "" or the first problem found.
  std::function<std::string(dbf::TDbfTable& table, const std::vector<std::string>& values)> onCheck;
};

struct TOptionRegistrar {
  explicit TOptionRegistrar(TOptionHook hook);
};

const std::vector<TOptionHook>& OptionHooks();

// Helpers for commands.
// Splits args into positional arguments and the registered hook options (--NAME VALUE) plus the
// flags listed in `flags` (given without "--"). Unknown options give false with a message in err.
struct TParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::string> flags;                                    // flags present
  std::vector<std::pair<std::string, std::vector<std::string>>> hookValues;  // per hook name
  std::vector<std::pair<std::string, std::string>> values;           // --name value of valueOptions
};
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& flags,
               const std::vector<std::string>& valueOptions, TParsedArgs& parsed, std::ostream& err);

}  // namespace tallimo::dbftool

