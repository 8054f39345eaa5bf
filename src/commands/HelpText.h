// The help screens: each appends its fixed lines to the reply and ends with ReplyOK.
// The family dispatchers call theirs for the sub-command HELP.
#pragma once

#include "net/RxTx.h"

namespace tallimo::commands {

void HelpTop(net::TRxTx& rx);      // HELP: 24 lines + status
void HelpDbf(net::TRxTx& rx);      // DBF¦HELP: 20 lines + status
void HelpShopper(net::TRxTx& rx);  // SHOPPER¦HELP: 40 lines + status
void HelpClub(net::TRxTx& rx);     // CLUB¦HELP: 15 lines + status

}  // namespace tallimo::commands
