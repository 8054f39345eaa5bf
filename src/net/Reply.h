// The lines the server answers with, built in one place, and the bytes of a whole reply:
//
//   fields        "A¦B¦C": the fields of a line joined by the field separator (core::kFieldSep);
//   status lines  "STAT¦OK¦" + milliseconds                   a request that succeeded
//                 "STAT¦" + where + " - " + text             a failed operation, where = class,
//                                                             full stop, operation ("TDM.DBF_Read")
//                 "STAT¦Unknown Command - \"" word "\""      a word no handler knows
//                 "STAT¦Incomplete command after : " + line  a family word without its sub-command
//                 "STAT¦" + text                             any other status text
//   sections      "¦DATA", "¦TEXT": the line that closes a bracketed section;
//   progress      "PROGRESS¦" + text + CR LF, sent at once, ahead of the reply;
//   a reply       one line + CR LF, or for two or more lines the header "B¦" total "¦C" CR LF and
//                 every line + CR LF, total being the bytes after the header.
//
// Handlers append lines through the request context's operations (net/RxTx.h: AddReply, ReplyOK,
// ReplyFailure, ...); the connection's own refusals (limits, server full) use these builders
// directly. Texts are Windows-1252 bytes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/TextHelpers.h"

namespace tallimo::net {

// The first two bytes of a block header, inbound and outbound.
inline constexpr char kBlockTag[] = {'B', core::kFieldSep, '\0'};

std::string JoinFields(std::initializer_list<std::string_view> fields);

std::string OkLine(std::string_view milliseconds);
std::string FailureLine(std::string_view where, std::string_view text);
std::string UnknownLine(std::string_view word);
std::string IncompleteLine(std::string_view line);
std::string StatusLine(std::string_view text);

std::string SectionEnd(std::string_view keyword);

// The bytes of a progress line, its CR LF included.
std::string ProgressBytes(std::string_view text);

// The bytes of a reply; empty for no lines.
std::string EncodeReply(const std::vector<std::string>& reply);
// The first line of the bytes of a reply of two or more lines ("B¦count¦C" CR LF); the lines
// follow it, each with CR LF. total: the bytes of the lines with their line ends.
std::string BlockHeader(size_t total);
// The bytes of the lines with their line ends.
size_t BlockBytes(const std::vector<std::string>& reply);

}  // namespace tallimo::net
