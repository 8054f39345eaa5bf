// The help screens; see HelpText.h. The screens are written here with "|" standing for the
// field separator ¦ (0xA6), which they contain nowhere else.
#include "commands/HelpText.h"

#include <initializer_list>
#include <string>

#include "core/TextHelpers.h"

namespace tallimo::commands {

namespace {

// Each line goes out as its own reply, with every '|' replaced by kFieldSep; a literal '|' can
// therefore never appear on a screen.
void AddLines(net::TRxTx& rx, std::initializer_list<const char*> lines) {
  for (const char* line : lines) {
    std::string text(line);
    for (char& c : text) {
      if (c == '|') c = core::kFieldSep;
    }
    net::AddReply(rx, text);
  }
}

// One screen: its frame and title, the lines that explain its notation, then its commands.
void AddScreen(net::TRxTx& rx, std::initializer_list<const char*> legend, std::initializer_list<const char*> commands) {
  // The screen opens with a TEXT line, a blank line and the title. It closes after a blank line
  // with TEXT behind the field separator, and ReplyOK comes once, after that closing line.
  AddLines(rx, {"TEXT", "", "Available Commands"});
  AddLines(rx, legend);
  AddLines(rx, {""});
  AddLines(rx, commands);
  AddLines(rx, {"", "|TEXT"});
  net::ReplyOK(rx);
}

// Shared by the screens whose commands have parameters that may be left blank; the top screen has
// its own legend instead.
constexpr const char* kBlankLegend = "{} - Indicates parameters that may be left blank";

}  // namespace

// The top screen lists the command groups. Those marked with * have their own screens, reached
// with the HELP forms listed there: HelpDbf, HelpShopper and HelpClub.
void HelpTop(net::TRxTx& rx) {
  AddScreen(rx, {"[] - Indicate optional extra parameters", "* - Replace the * with HELP to see further help"}, {
      "DBF|*",
      "    Generic Database Commands.",
      "SHOPPER|*",
      "    Frequent Shopper commands.",
      "CLUB|*",
      "    Club commands.",
      "GLOBAL",
      "    Acknowledge a global relay command (TRANS or PIZZA).",
      "REINDEX",
      "    Reindex the tables handled by this server.",
      "NAME",
      "    Get the computer name of the FS Server.",
      "VERS|[Client Version]",
      "    Get the server version [Optionally check the client version].",
      "NOW",
      "    Get the current date and time.",
  });
}

// Lines indented by four spaces describe the command above them. Lines indented by two spaces with
// brackets are optional extra lines of the same request.
void HelpShopper(net::TRxTx& rx) {
  AddScreen(rx, {kBlankLegend}, {
      "SHOPPER|SEQ|xxx",
      "    Get the next LST_PU_NUM for shopper xxx.",
      "SHOPPER|DOLLARS|xxx|amt|fs|net",
      "    Update frequent shopper dollars for shopper xxx.",
      "    amt - the number of dallars to consider for rewards.",
      "    fs  - FS dollars used (positive) or refunded (negative).",
      "    net - Net sale value.",
      "    Note: if FS dollars are refunded then amt and net are ignored.",
      "SHOPPER|DETAIL|READ",
      "  [FILTER|{any valid dbase filter}]",
      "    Retrieve the (optionally filtered) FS Details.",
      "SHOPPER|DETAIL|READEX|xxx",
      "    Retrieve the details for shopper xxx.",
      "SHOPPER|SUMMARY",
      "    Get the list of all shoppers and their IDs.",
      "SHOPPER|OFFER",
      "    Used to process Frequent Shopper Offers.",
      "SHOPPER|OFFER|SINGLE|xxx|val",
      "    Update frequent shopper offer count for shopper xxx.",
      "    val - How much to modify the count by.",
      "SHOPPER|OFFER|RESET",
      "    Reset OFFRITEM to 0 for all frequent shoppers.",
      "SHOPPER|OFFER|ADJUST|ratio",
      "    Adjust OFFRITEM for all frequent shoppers.",
      "    ratio - Multiply the OFFRITEM by this much.",
      "SHOPPER|APPEND",
      "    Not Used",
      "SHOPPER|EDIT",
      "    Not Used",
      "SHOPPER|HISTORY",
      "    Not Used",
      "SHOPPER|HELP",
      "    Calls up this help screen.",
  });
}

// The APPEND entry shows a multi-line request: a DATA line, a line of field names, one line per
// record, and DATA behind the separator to end it.
void HelpDbf(net::TRxTx& rx) {
  AddScreen(rx, {kBlankLegend}, {
      "DBF|READ|xxx",
      "  [FILTER|{any valid dbase filter}]",
      "  [FIELDS|field1[|field2[etc]]]",
      "    Read the details from table xxx.",
      "DBF|APPEND|xxx",
      "  DATA",
      "  FIELD1|FIELD2|FIELD3|etc",
      "  value1|value2|value3|etc   <- Record 1",
      "  value1|value2|value3|etc   <- Record 2 etc",
      "  |DATA",
      "    Append a new record to the table xxx",
      "DBF|HELP",
      "    Calls up this help screen.",
  });
}

// The shortest screen, with the same frame, legend and closing ReplyOK as the others.
void HelpClub(net::TRxTx& rx) {
  AddScreen(rx, {kBlankLegend}, {
      "CLUB|DETAIL|READ|xxx",
      "    Retrieve the details for club xxx.",
      "CLUB|DETAIL|WRITE|xxx",
      "    Not Used",
      "CLUB|SUMMARY",
      "    Get the list of all club names and their IDs.",
      "CLUB|HELP",
      "    Calls up this help screen.",
  });
}

}  // namespace tallimo::commands
