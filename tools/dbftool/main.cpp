// dbftool: command-line access to DBF tables for operators and tests.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "dbf/DbfError.h"
#include "dbf/DiskFile.h"
#include "dbftool/Commands.h"

namespace tallimo::dbftool {

namespace {
// Function-local statics are built on first use, so registrars in other files can push into these
// lists during static initialisation, whatever order the files are initialised in.
std::vector<TCommand>& CommandList() {
  static std::vector<TCommand> list;
  return list;
}
std::vector<TOptionHook>& HookList() {
  static std::vector<TOptionHook> list;
  return list;
}
}  // namespace

TCommandRegistrar::TCommandRegistrar(const TCommand& command) { CommandList().push_back(command); }
const std::vector<TCommand>& Commands() { return CommandList(); }
TOptionRegistrar::TOptionRegistrar(TOptionHook hook) { HookList().push_back(std::move(hook)); }
const std::vector<TOptionHook>& OptionHooks() { return HookList(); }

// Results are appended to parsed, which is not cleared first. An argument is an option only if it
// starts with "--" and is longer than two characters; a flag takes no value, while a value option
// or hook option takes the next argument.
bool ParseArgs(const std::vector<std::string>& args, const std::vector<std::string>& flags,
               const std::vector<std::string>& valueOptions, TParsedArgs& parsed, std::ostream& err) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // So "--" and "-x" are kept as positional arguments.
    if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
      parsed.positional.push_back(a);
      continue;
    }
    std::string name = a.substr(2);
    // Flags are checked first, so a name listed both as a flag and as an option is treated as a
    // flag.
    if (std::find(flags.begin(), flags.end(), name) != flags.end()) {
      parsed.flags.push_back(name);
      continue;
    }
    bool isValue = std::find(valueOptions.begin(), valueOptions.end(), name) != valueOptions.end();
    bool isHook = std::any_of(HookList().begin(), HookList().end(),
                              [&](const TOptionHook& h) { return h.name == name; });
    if (!isValue && !isHook) {
      err << "unknown option " << a << "\n";
      return false;
    }
    if (i + 1 >= args.size()) {
      err << "option " << a << " needs a value\n";
      return false;
    }
    // The next argument is taken as the value even if it starts with "--": "--index --unique"
    // gives the value "--unique".
    const std::string& value = args[++i];
    // A value option wins over a hook option of the same name.
    if (isValue) {
      parsed.values.emplace_back(name, value);
      continue;
    }
    // Hook values are grouped per name in the order the names are first seen, and each name
    // appears once.
    auto it = std::find_if(parsed.hookValues.begin(), parsed.hookValues.end(),
                           [&](const auto& p) { return p.first == name; });
    if (it == parsed.hookValues.end())
      parsed.hookValues.emplace_back(name, std::vector<std::string>{value});
    else
      it->second.push_back(value);
  }
  return true;
}

}  // namespace tallimo::dbftool

namespace {

// Commands register in static-initialisation order, so a copy is sorted by name to give a stable
// help text.
void Usage(std::ostream& out) {
  // One synopsis line per command.
  std::vector<tallimo::dbftool::TCommand> cmds = tallimo::dbftool::Commands();
  std::sort(cmds.begin(), cmds.end(),
            [](const tallimo::dbftool::TCommand& a, const tallimo::dbftool::TCommand& b) { return std::string(a.name) < b.name; });
  const char* lead = "Usage: dbftool ";
  for (const auto& c : cmds) {
    out << lead << c.usage << "\n";
    // Only the first line starts with "Usage:".
    lead = "  or:  dbftool ";
  }
  out << lead << "--help | --version\n";
  out << "Reads, writes and checks the DBF tables, DBT memos and NTX indexes of a data folder.\n";
  if (!tallimo::dbftool::OptionHooks().empty()) {
    out << "\nOptions of append and check:\n";
    for (const auto& h : tallimo::dbftool::OptionHooks()) out << "  --" << h.name << " " << h.help << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // --version is honoured only when it is the only argument.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("dbftool %.2d.%.2d.%.2d\n", TALLIMO_VERSION_MAJOR, TALLIMO_VERSION_MINOR,
                TALLIMO_VERSION_PATCH);
    return 0;
  }
  // With no command word, help goes to stderr with status 2; --help or help prints it to stdout
  // with status 0.
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "help") {
    Usage(argc < 2 ? std::cerr : std::cout);
    return argc < 2 ? 2 : 0;
  }
  std::string word = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  // The first registered command with exactly that name runs; names are compared case-sensitively.
  for (const auto& c : tallimo::dbftool::Commands()) {
    if (word != c.name) continue;
    try {
      return c.run(args, std::cout, std::cerr);
    } catch (const tallimo::dbf::EDbfError& e) {
      std::cerr << e.what() << "\n";
      return 1;
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n";
      return 1;
    }
  }
  std::cerr << "unknown command " << word << "\n";
  Usage(std::cerr);
  return 2;
}
