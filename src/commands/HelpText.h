// The help screens: each appends its fixed lines to the reply and ends with ReplyOK.
// The family dispatchers call theirs for the sub-command HELP.
#ifndef TALLIMO_COMMANDS_HELPTEXT_H
#define TALLIMO_COMMANDS_HELPTEXT_H

#include "net/DataType.h"

void HelpTop(TRxTx& rx);      // HELP: 24 lines + status
void HelpDbf(TRxTx& rx);      // DBF¦HELP: 20 lines + status
void HelpShopper(TRxTx& rx);  // SHOPPER¦HELP: 40 lines + status
void HelpClub(TRxTx& rx);     // CLUB¦HELP: 15 lines + status

#endif  // TALLIMO_COMMANDS_HELPTEXT_H
