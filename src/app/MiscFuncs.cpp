// Program-wide small services; see MiscFuncs.h.
#include "app/MiscFuncs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <stdexcept>

std::string ProgramVersion;
std::string DataPath;
char WordSeparator = kFieldSep;

namespace {

// Each hook is a function-local static built on first use, so SetMessageBoxHooks and the box
// functions find it ready even when they are called during another file's static start-up. An
// empty hook selects the windowless fallback.
TShowMessageHook& ShowHook() {
  static TShowMessageHook hook;
  return hook;
}

TAskYesNoHook& AskHook() {
  static TAskYesNoHook hook;
  return hook;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Without windows a box goes to the status log (when it can) and to standard error.
void WriteBoxText(const std::string& text, const std::string& caption) {
  try {
    StatusLog(caption + " : " + text);
  } catch (const std::exception&) {
    // no status log yet; standard error still has it
  }
  std::cerr << AnsiToUtf8(caption) << ": " << AnsiToUtf8(text) << std::endl;
}

}  // namespace

void InitProgramVersion() {
  // The cut to 20 characters keeps the header's length limit even if the version numbers grow
  // wide.
  ProgramVersion = VersionText(false).substr(0, 20);
}

std::recursive_mutex& MaintenanceLock() {
  static std::recursive_mutex lock;
  return lock;
}

void StatusLog(std::string_view text) {
  const std::string path = DataPath + "Debug/STATUS.TXT";
  std::time_t now = std::time(nullptr);
  std::tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  // The year is tm_year % 100, giving two digits. The log opens in append mode and closes on every
  // call, so each line stands alone and no handle stays open between calls.
  std::snprintf(stamp, sizeof stamp, "%02d/%02d/%02d, %02d:%02d ", local.tm_mday,
                local.tm_mon + 1, local.tm_year % 100, local.tm_hour, local.tm_min);
  std::string line = stamp;
  line += "FS Server - ";
  line += text;
  line += "\r\n";
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) throw std::runtime_error("I/O error: cannot open " + path);
  const bool ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const bool closed = std::fclose(f) == 0;
  if (!ok || !closed) throw std::runtime_error("I/O error: cannot write " + path);
}

void SetMessageBoxHooks(TShowMessageHook show, TAskYesNoHook ask) {
  ShowHook() = std::move(show);
  AskHook() = std::move(ask);
}

void ShowMessageBox(const std::string& text, const std::string& caption) {
  if (ShowHook()) {
    ShowHook()(text, caption);
    return;
  }
  WriteBoxText(text, caption);
}

bool AskYesNo(const std::string& text, const std::string& caption) {
  if (AskHook()) return AskHook()(text, caption);
  // The question text is marked in the fallback output so the log shows that No was chosen without
  // anyone answering.
  WriteBoxText(text + " [answered No]", caption);
  return false;
}

std::string VersionText(bool withBuildNumber) {
  char text[40];
  if (withBuildNumber) {
    // %.2d pads each part to at least two digits and %.4d pads the build to four, so 14, 8, 1 and
    // 70 give "14.08.01 0070".
    std::snprintf(text, sizeof text, "%.2d.%.2d.%.2d %.4d", TALLIMO_VERSION_MAJOR,
                  TALLIMO_VERSION_MINOR, TALLIMO_VERSION_PATCH, TALLIMO_VERSION_BUILD);
  } else {
    std::snprintf(text, sizeof text, "%.2d.%.2d.%.2d", TALLIMO_VERSION_MAJOR,
                  TALLIMO_VERSION_MINOR, TALLIMO_VERSION_PATCH);
  }
  return text;
}

void MakeDir(std::string folder) {
  // Only one trailing separator is dropped, so "a//" becomes "a/". Stripping "/" alone leaves an
  // empty string, which is treated as the root.
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
  if (folder.empty()) return;  // the root always exists
  // The result of mkdir is not checked; IsFolder decides instead. That also catches an ordinary
  // file standing at the path. mkdir makes a single level, so a missing parent also ends in the
  // box.
  if (!Exists(folder)) ::mkdir(folder.c_str(), 0777);
  if (!IsFolder(folder)) {
    ShowMessageBox("Could not make directory : " + folder + "\r\n" + "Check permissions and " +
                       "read-only status of the path.",
                   "Program Failure");
  }
}

void CorrectLocale() {
  std::setlocale(LC_NUMERIC, "C");
}

std::string ComputerName() {
  char name[256] = {};
  // The size passed is one short of the zeroed buffer, which keeps a terminating zero even when
  // the name is cut. On failure the result is empty.
  if (::gethostname(name, sizeof name - 1) != 0) return std::string();
  return std::string(name).substr(0, 15);
}

std::string TextBefore(std::string_view text, std::string_view sep) {
  const size_t at = text.find(sep);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(0, at));
}

std::string TextAfter(std::string_view text, std::string_view sep) {
  const size_t at = text.find(sep);
  return at == std::string_view::npos ? std::string() : std::string(text.substr(at + sep.size()));
}

bool IsBlank(std::string_view text) {
  for (char c : text) {
    // The cast makes bytes 0x80 and up, such as the 0xA6 separator, count as text; as signed chars
    // they would be negative and pass as blanks.
    if (static_cast<unsigned char>(c) > ' ') return false;
  }
  return true;
}

std::string Trim(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only ASCII letters change, so accented Windows-1252 letters keep their case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string CutWord(std::string& text) {
  const size_t at = text.find(WordSeparator);
  if (at == std::string::npos) {
    std::string word = std::move(text);
    text.clear();
    return word;
  }
  std::string word = text.substr(0, at);
  // The separator itself is removed. With the default separator, "AB¦CD" returns "AB" and leaves
  // "CD" in text. A separator at the very end leaves text empty, so the next call returns an empty
  // word.
  text.erase(0, at + 1);
  return word;
}

std::string NextWord(std::string& text) {
  // For example, " ab ¦x" gives "AB" and leaves "x" in text.
  return UpperCase(Trim(CutWord(text)));
}

std::string AnsiToUtf8(std::string_view ansi) {
  // Windows-1252 differs from Latin-1 only in 0x80..0x9F; the five unassigned bytes map to
  // the C1 control characters of the same value.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(ansi.size() + ansi.size() / 4);
  for (char ch : ansi) {
    const unsigned char b = static_cast<unsigned char>(ch);
    unsigned cp = b;
    // Only 0x80..0x9F go through the table; every other byte is already its own code point. For
    // example, 0xE9 stays 0xE9, which is below 0x800, so it becomes the two bytes 0xC3 0xA9.
    if (b >= 0x80 && b < 0xA0) cp = kHigh[b - 0x80];
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}
