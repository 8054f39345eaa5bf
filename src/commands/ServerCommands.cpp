// NOW, NAME, VERS, HELP, GLOBAL and FILE; see ServerCommands.h.
#include "commands/ServerCommands.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <vector>

#include "commands/HelpText.h"
#include "core/Program.h"
#include "core/TextHelpers.h"
#include "net/Dispatcher.h"

namespace tallimo::commands {

namespace {

std::tm LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  return local;
}

// The entry of folder (ending with "/") whose name equals part, exactly or else ignoring case.
std::string FindEntry(const std::string& folder, const std::string& part) {
  struct stat st {};
  if (::lstat((folder + part).c_str(), &st) == 0) return part;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::string();
  const std::string wanted = core::UpperCase(part);
  std::string found;
  while (dirent* entry = ::readdir(dir)) {
    if (core::UpperCase(entry->d_name) == wanted) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

void GlobalAck(net::TRxTx& rx, const char* operation) {
  std::lock_guard<std::recursive_mutex> hold(core::MaintenanceLock());
  try {
    net::ReplyOK(rx);
  } catch (const std::exception& e) {
    net::AddReply(rx, std::string("STAT\xA6" "fMain.") + operation + " - " + e.what());
  }
}

}  // namespace

void Net_Now(net::TRxTx& rx) {
  char text[32];
  const std::tm time = LocalNow();
  std::snprintf(text, sizeof text, "TIME\xA6%02d:%02d:%02d", time.tm_hour, time.tm_min,
                time.tm_sec);
  net::AddReply(rx, text);
  const std::tm date = LocalNow();  // read again, as the terminals expect
  std::snprintf(text, sizeof text, "DATE\xA6%02d/%02d/%04d", date.tm_mday, date.tm_mon + 1,
                date.tm_year + 1900);
  net::AddReply(rx, text);
  net::ReplyOK(rx);
}

void Net_Name(net::TRxTx& rx) {
  net::AddReply(rx, "NAME\xA6" + core::ComputerName());
  net::ReplyOK(rx);
}

void Net_Vers(net::TRxTx& rx) {
  net::AddReply(rx, "VERS\xA6" + core::ProgramVersion);
  std::string line = net::CurrentLine(rx);
  core::NextWord(line);
  const std::string client = core::NextWord(line);
  if (client.empty()) {
    net::AddReply(rx, "STAT\xA6Tillvista version number not known");
  } else if (client < kMinClientVersion) {  // byte by byte, as unsigned bytes
    net::AddReply(rx, std::string("STAT\xA6Tillvista version needs to be at least ") + kMinClientVersion);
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
    net::AddReply(rx, "STAT\xA6" "fMain.Net_Global - " + kept);
  }
}

void Global_Trans(net::TRxTx& rx) { GlobalAck(rx, "Global_Trans"); }

void Global_Pizza(net::TRxTx& rx) { GlobalAck(rx, "Global_Pizza"); }

std::string DataFilePath(const std::string& name) {
  if (core::DataPath.empty() || name.empty()) return std::string();
  std::string relative = name;
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  if (relative.front() == '/') return std::string();                    // absolute
  if (relative.size() >= 2 && relative[1] == ':') return std::string();  // drive prefix
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string part = relative.substr(start, end - start);
    if (part == "..") return std::string();
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::string();
  std::string path = core::DataPath;
  if (path.back() != '/') path += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string entry = FindEntry(path, parts[i]);
    if (entry.empty()) return std::string();
    path += entry;
    if (i + 1 < parts.size()) path += '/';
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::string();
  return path;
}

void Net_File(net::TRxTx& rx) {
  const std::string kept = net::CurrentLine(rx);
  std::string rest = kept;
  core::NextWord(rest);
  const std::string verb = core::NextWord(rest);
  const std::string name = core::Trim(core::CutWord(rest));
  if ((verb != "GET" && verb != "PUT") || name.empty()) {
    net::AddReply(rx, "STAT\xA6" "fMain.Net_File - " + kept);
    return;
  }
  const std::string path = DataFilePath(name);
  if (verb == "GET") {
    if (!path.empty()) {
      net::AddReply(rx, kept);
      net::ReplyOK(rx);
      rx.SendFile = path;
    } else {
      net::AddReply(rx, "FILE\xA6" "FAIL\xA6" + name + " does not exist!");
    }
  } else if (!path.empty()) {
    net::AddReply(rx, "FILE\xA6" "FAIL\xA6" + name + " would be over-written!");
  }
}

void RegisterServerCommands() {
  net::RegisterFamily("NOW", Net_Now);
  net::RegisterFamily("GLOBAL", Net_Global);
  net::RegisterFamily("FILE", Net_File);
  net::RegisterFamily("VERS", Net_Vers);
  net::RegisterFamily("NAME", Net_Name);
  net::RegisterFamily("HELP", Net_Help);
}

}  // namespace tallimo::commands
