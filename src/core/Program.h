// Program-wide state set during start-up (version text, data folder, maintenance lock) and the
// small system services of the program: folder creation, the locale fix, the computer name.
#pragma once

#include <mutex>
#include <string>

namespace tallimo::core {

// The program's version without build number, "14.08.01"; at most 20 characters. Empty until
// InitProgramVersion runs (start-up does that first).
extern std::string ProgramVersion;
void InitProgramVersion();

// The data folder, ending with "/" (empty until ReadDataPath succeeds). Used by the status log,
// the crash reports, FILE and every DBF access. Written only on the event thread while it holds
// the handler lock (ReadDataPath); read there, or by a handler holding the handler lock.
extern std::string DataPath;

// The program-wide maintenance lock: recursive, taken by the data-folder change (which does not
// wait for it: a reindex holds it), the reindex (waiting with the handler lock given up,
// core/HandlerLock.h) and the GLOBAL commands (which never wait for it).
std::recursive_mutex& MaintenanceLock();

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

}  // namespace tallimo::core
