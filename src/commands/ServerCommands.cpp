// NOW, NAME, VERS, HELP, GLOBAL and FILE; see ServerCommands.h.
#include "commands/ServerCommands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "commands/HelpText.h"
#include "core/Program.h"
#include "core/TextHelpers.h"
#include "net/Dispatcher.h"
#include "net/Reply.h"

namespace tallimo::commands {

namespace {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  return local;
}

std::vector<std::string> g_neverServed;

// The entry of the open folder dir whose name equals part, exactly or else ignoring case.
std::string FindEntry(int dir, const std::string& part) {
  struct stat st {};
  if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return part;
  const int copy = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::string();
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return std::string();
  }
  const std::string wanted = core::UpperCase(part);
  std::string found;
  while (dirent* entry = ::readdir(listing)) {
    if (core::UpperCase(entry->d_name) == wanted) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// The parts of a name relative to the data folder; empty when it would leave the folder.
std::vector<std::string> NameParts(const std::string& name) {
  if (name.empty()) return {};
  std::string relative = name;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.front() == '/') return {};                    // absolute
  if (relative.size() >= 2 && relative[1] == ':') return {};  // drive prefix
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part == "..") return {};
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

bool NeverServed(const struct stat& st) {
  for (const std::string& path : g_neverServed) {
    struct stat other {};
    if (::stat(path.c_str(), &other) == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

// Walks the parts down from the data folder, one folder at a time and never through a symbolic
// link, and opens the regular file at the end. -1 when any rule forbids it; found gets the
// path with the names as they are on disk.
int OpenInside(const std::vector<std::string>& parts, std::string* found) {
  if (core::DataPath.empty() || parts.empty()) return -1;
  std::string path = core::DataPath;
  if (path.back() != '/') path += '/';
  int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string entry = FindEntry(dir, parts[i]);
    // The folder of crash reports and the status log is the server's own.
    if (entry.empty() || (i == 0 && core::UpperCase(entry) == "DEBUG")) {
      ::close(dir);
      return -1;
    }
    path += entry;
    const bool last = i + 1 == parts.size();
    const int next = ::openat(dir, entry.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOFOLLOW |
                                  (last ? O_NONBLOCK : O_DIRECTORY));
    ::close(dir);
    if (next < 0) return -1;  // a symbolic link (ELOOP) or no folder where one is needed
    if (last) {
      struct stat st {};
      if (::fstat(next, &st) != 0 || !S_ISREG(st.st_mode) || NeverServed(st)) {
        ::close(next);
        return -1;
      }
      if (found != nullptr) *found = path;
      return next;
    }
    path += '/';
    dir = next;
  }
  return -1;
}

}  // namespace

void SetFilesNeverServed(const std::vector<std::string>& paths) { g_neverServed = paths; }

std::string DataFilePath(const std::string& name) {
  std::string path;
  const int fd = OpenInside(NameParts(name), &path);
  if (fd < 0) return std::string();
  ::close(fd);
  return path;
}

int OpenDataFile(const std::string& path) {
  std::string folder = core::DataPath;
  if (folder.empty()) return -1;
  if (folder.back() != '/') folder += '/';
  if (path.compare(0, folder.size(), folder) != 0) return -1;
  const std::vector<std::string> parts = NameParts(path.substr(folder.size()));
  return OpenInside(parts, nullptr);
}

namespace {

void GlobalAck(net::TRxTx& rx, const char* operation) {
  // On the event thread, where GLOBAL runs, this never waits: a reindex that holds the lock on a
  // worker does not hold the acknowledgement back (nor did it when everything ran on one thread).
  std::unique_lock<std::recursive_mutex> hold(core::MaintenanceLock(), std::try_to_lock);
  try {
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    net::ReplyFailure(rx, std::string("fMain.") + operation, e.what());
  }
}


}  // namespace

void Net_Now(net::TRxTx& rx) {
  const std::tm time = LocalNow();
  std::string line = net::JoinFields({"TIME", ""});
  core::AppendPadded(line, time.tm_hour, 2);
  line += ':';
  core::AppendPadded(line, time.tm_min, 2);
  line += ':';
  core::AppendPadded(line, time.tm_sec, 2);
  net::AddReply(rx, std::move(line));
  const std::tm date = LocalNow();  // read again, as the terminals expect
  line = net::JoinFields({"DATE", ""});
  core::AppendPadded(line, date.tm_mday, 2);
  line += '/';
  core::AppendPadded(line, date.tm_mon + 1, 2);
  line += '/';
  core::AppendPadded(line, date.tm_year + 1900, 4);
  net::AddReply(rx, std::move(line));
  net::ReplyOK(rx);
}

void Net_Name(net::TRxTx& rx) {
  net::AddReply(rx, net::JoinFields({"NAME", core::ComputerName()}));
  net::ReplyOK(rx);
}

void Net_Vers(net::TRxTx& rx) {
  net::AddReply(rx, net::JoinFields({"VERS", core::ProgramVersion}));
  std::string line = net::CurrentLine(rx);
  core::NextWord(line);
  const std::string client = core::NextWord(line);
  if (client.empty()) {
    net::ReplyStatus(rx, "Tillvista version number not known");
  } else if (client < kMinClientVersion) {  // byte by byte, as unsigned bytes
    net::ReplyStatus(rx, std::string("Tillvista version needs to be at least ") + kMinClientVersion);
  } else {
    net::ReplyOK(rx);
  }
}

void Net_Help(net::TRxTx& rx) { HelpTop(rx); }

void Net_Global(net::TRxTx& rx) {
  const std::string kept = net::CurrentLine(rx);
  std::string rest = kept;
  core::NextWord(rest);
  const std::string sub = core::NextWord(rest);
  if (sub == "TRANS") {
    Global_Trans(rx);
  } else if (sub == "PIZZA") {
    Global_Pizza(rx);
  } else {
    net::ReplyFailure(rx, "fMain.Net_Global", kept);
  }
}

void Global_Trans(net::TRxTx& rx) { GlobalAck(rx, "Global_Trans"); }

void Global_Pizza(net::TRxTx& rx) { GlobalAck(rx, "Global_Pizza"); }

void Net_File(net::TRxTx& rx) {
  const std::string kept = net::CurrentLine(rx);
  std::string rest = kept;
  core::NextWord(rest);
  const std::string verb = core::NextWord(rest);
  const std::string name = core::Trim(core::CutWord(rest));
  if ((verb != "GET" && verb != "PUT") || name.empty()) {
    net::ReplyFailure(rx, "fMain.Net_File", kept);
    return;
  }
  const std::string path = DataFilePath(name);
  if (verb == "GET") {
    if (!path.empty()) {
      net::AddReply(rx, kept);
      net::ReplyOK(rx);
      rx.SendFile = path;
    } else {
      net::AddReply(rx, net::JoinFields({"FILE", "FAIL", name + " does not exist!"}));
    }
  } else if (!path.empty()) {
    net::AddReply(rx, net::JoinFields({"FILE", "FAIL", name + " would be over-written!"}));
  }
}

void RegisterServerCommands() {
  net::RegisterFamily("NOW", Net_Now);
  net::RegisterFamily("GLOBAL", Net_Global);
  net::RegisterFamily("FILE", Net_File, net::TRunOn::kWorker);  // the data folder
  net::RegisterFamily("VERS", Net_Vers);
  net::RegisterFamily("NAME", Net_Name);
  net::RegisterFamily("HELP", Net_Help);
  net::SetFileOpener(&OpenDataFile);
}

}  // namespace tallimo::commands
