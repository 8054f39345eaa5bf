// The commands answered from the server's own state: NOW, NAME, VERS, HELP, GLOBAL and FILE.
#ifndef TALLIMO_COMMANDS_SERVERCOMMANDS_H
#define TALLIMO_COMMANDS_SERVERCOMMANDS_H

#include "net/DataType.h"

// The oldest terminal version VERS accepts, compared as text byte by byte.
inline constexpr const char* kMinClientVersion = "05.11.14";

void Net_Now(TRxTx& rx);
void Net_Name(TRxTx& rx);
void Net_Vers(TRxTx& rx);
void Net_Help(TRxTx& rx);
void Net_Global(TRxTx& rx);
void Global_Trans(TRxTx& rx);
void Global_Pizza(TRxTx& rx);
// Sets rx.SendFile for a GET of an existing file; the dispatcher sends it after the reply.
void Net_File(TRxTx& rx);

// The full path of a client's file name inside DataPath, or empty when the name would leave the
// data folder (absolute, drive prefix, ".." part) or no such regular file exists. "\" counts as
// "/", and each part of the name is found ignoring case when no exact match exists.
std::string DataFilePath(const std::string& name);

// Registers NOW, NAME, VERS, HELP, GLOBAL and FILE with the dispatcher.
void RegisterServerCommands();

#endif  // TALLIMO_COMMANDS_SERVERCOMMANDS_H
