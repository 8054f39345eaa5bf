// Small program-wide services shared by every subsystem above the table engine: the status log,
// the message box hooks, the version text, folder creation, the locale fix, the computer name,
// the data folder, the maintenance lock and the text helpers of the command handlers.
//
// All text is Windows-1252 bytes in std::string; nothing here converts except AnsiToUtf8.
// Nothing here uses Qt, so this library sits below every command library.
#ifndef TALLIMO_APP_MISCFUNCS_H
#define TALLIMO_APP_MISCFUNCS_H

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// The field separator of every command and reply line: 0xA6 (a broken bar in Windows-1252).
inline constexpr char kFieldSep = '\xA6';
inline constexpr const char* kFieldSepStr = "\xA6";

// ---- Program-wide state, set during start-up -------------------------------------------------

// The program's version without build number, "14.08.01"; at most 20 characters. Empty until
// InitProgramVersion runs (start-up does that first).
extern std::string ProgramVersion;
void InitProgramVersion();

// The data folder, ending with "/" (empty until ReadDataPath succeeds). Used by the status log,
// the crash reports, FILE and every DBF access.
extern std::string DataPath;

// The program-wide maintenance lock: recursive, taken by the data-folder change, the reindex and
// the GLOBAL commands. On the one event thread it never blocks.
std::recursive_mutex& MaintenanceLock();

// ---- Status log -----------------------------------------------------------------------------

// Appends "dd/mm/yy, hh:nn FS Server - " + text + CR LF to DataPath + "Debug/STATUS.TXT".
// Throws std::runtime_error when the file cannot be opened or written.
void StatusLog(std::string_view text);

// ---- Message box ----------------------------------------------------------------------------

// Without windows (the default) a box is written to the status log and standard error and
// answered at once: OK, and No for a yes/no question. A window layer may install its own.
using TShowMessageHook = std::function<void(const std::string& text, const std::string& caption)>;
using TAskYesNoHook = std::function<bool(const std::string& text, const std::string& caption)>;
void SetMessageBoxHooks(TShowMessageHook show, TAskYesNoHook ask);
void ShowMessageBox(const std::string& text, const std::string& caption);
bool AskYesNo(const std::string& text, const std::string& caption);

// ---- Small utilities ------------------------------------------------------------------------

// "14.08.01" without, "14.08.01 0070" with the build number.
std::string VersionText(bool withBuildNumber);

// Creates one folder level (one trailing "/" or "\" is ignored). When the folder still does not
// exist afterwards, shows the box "Could not make directory : ..." with caption
// "Program Failure"; the caller goes on in every case.
void MakeDir(std::string folder);

// Fixes the number formats of the C library to "." (the event loop may have set the process
// locale from the environment). Dates are always written "dd/mm/yyyy" by our own code.
void CorrectLocale();

// The machine's network name, at most 15 characters.
std::string ComputerName();

// ---- Text helpers (bytes, Windows-1252) -----------------------------------------------------

// The word separator of CutWord and NextWord; "¦" (0xA6) unless changed.
extern char WordSeparator;

// Text before / after the first occurrence of sep; empty when sep does not occur.
std::string TextBefore(std::string_view text, std::string_view sep);
std::string TextAfter(std::string_view text, std::string_view sep);
// True when nothing but blanks and control characters (bytes <= 0x20) remain.
bool IsBlank(std::string_view text);
// Removes leading and trailing bytes <= 0x20.
std::string Trim(std::string_view text);
// Upper-cases the letters a..z only.
std::string UpperCase(std::string_view text);
// Returns the text up to the first WordSeparator and leaves the rest in text; without a
// separator returns the whole text and leaves text empty.
std::string CutWord(std::string& text);
// CutWord, then trimmed and upper-cased.
std::string NextWord(std::string& text);

// Windows-1252 bytes to UTF-8, for the terminal and windows.
std::string AnsiToUtf8(std::string_view ansi);

#endif  // TALLIMO_APP_MISCFUNCS_H
