// The commands answered from the server's own state: NOW, NAME, VERS, HELP, GLOBAL and FILE.
#pragma once

#include <string>
#include <vector>

#include "net/RxTx.h"

namespace tallimo::commands {

// The oldest terminal version VERS accepts, compared as text byte by byte.
inline constexpr const char* kMinClientVersion = "05.11.14";

void Net_Now(net::TRxTx& rx);
void Net_Name(net::TRxTx& rx);
void Net_Vers(net::TRxTx& rx);
void Net_Help(net::TRxTx& rx);
void Net_Global(net::TRxTx& rx);
void Global_Trans(net::TRxTx& rx);
void Global_Pizza(net::TRxTx& rx);
// Sets rx.SendFile for a GET of an existing file; the dispatcher sends it after the reply.
void Net_File(net::TRxTx& rx);

// The full path of a client's file name inside DataPath, or empty when it names no file FILE may
// send. "\" counts as "/", and each part of the name is found ignoring case when no exact match
// exists. Sent are only regular files reached inside the data folder without any symbolic link
// (absolute names, drive prefixes and ".." parts lead nowhere), never anything in the folder
// "Debug" (crash reports, status log), never a file set by SetFilesNeverServed.
std::string DataFilePath(const std::string& name);

// Opens a path made by DataFilePath for reading, checking it again by the same rules at that
// moment: the transport opens a file only when its turn to be sent comes. -1 when it is not to
// be sent (any more). Installed as the dispatcher's file opener by RegisterServerCommands.
int OpenDataFile(const std::string& path);

// Files FILE never sends, whatever name or link leads to them (compared by device and inode):
// the home folder's settings file and its key file.
void SetFilesNeverServed(const std::vector<std::string>& paths);

// Registers NOW, NAME, VERS, HELP, GLOBAL (run on the event thread) and FILE (on a worker) with
// the dispatcher, and OpenDataFile as the opener of the files it sends.
void RegisterServerCommands();

}  // namespace tallimo::commands
