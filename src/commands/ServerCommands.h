// The commands answered from the server's own state: NOW, NAME, VERS, HELP, GLOBAL and FILE.
#pragma once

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

// The full path of a client's file name inside DataPath, or empty when the name would leave the
// data folder (absolute, drive prefix, ".." part) or no such regular file exists. "\" counts as
// "/", and each part of the name is found ignoring case when no exact match exists.
std::string DataFilePath(const std::string& name);

// Registers NOW, NAME, VERS, HELP, GLOBAL and FILE with the dispatcher.
void RegisterServerCommands();

}  // namespace tallimo::commands
