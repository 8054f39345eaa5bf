// The inbound framing of the wire protocol. A connection's bytes are a sequence of frames:
//   line frame:  any line not starting with "B¦", up to and including its LF; the frame's text
//                is the line without its last two bytes. CR LF alone and LF alone are skipped.
//   block frame: a header line "B¦" n "¦" anything CR LF, then n payload bytes; the payload is
//                split into lines at CR LF, lone CR or lone LF, and a NUL byte ends it.
// The outbound side, the bytes of a reply, is in net/Reply.h.
//
// Plain C++, no Qt: the fuzz target drives it directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/Fifo.h"
#include "net/RxTx.h"

namespace tallimo::net {

enum class TFrameCut {
  kNeedMore,   // no complete frame queued; nothing consumed
  kFrame,      // one frame consumed; its lines are in lines (possibly none)
  kBadHeader,  // a block header without a decimal count was consumed; its text is in badHeader
  // Past a receive limit (net/Limits.h); the client gets LimitReply and is closed.
  kLineTooLong,    // a line or block header longer than kMaxLineBytes
  kBlockTooLarge,  // a block header announcing more than kMaxBlockBytes
  kTooManyLines,   // a block of more lines than kMaxFrameLines or its size allows
  kQueueFull,      // more than kMaxReceiveBytes waiting in the receive queue
};

// Cuts the next frame from the queue. Empty lines before it are consumed.
TFrameCut CutFrame(TFifo& queue, TStrings& lines, std::string& badHeader);

// True for the results that end the connection.
bool IsReceiveLimit(TFrameCut cut);
// The status line answered for a receive limit: "STAT¦fMain.ServerSocketClientRead - " and which
// limit was passed.
std::string LimitReply(TFrameCut cut);

// The count of a block header's text ("B¦12¦C" gives 12): the decimal integer between the first
// and the second ¦, blanks around it allowed. Empty when there is no second ¦ or the text
// between is not a 32-bit decimal integer.
std::optional<int32_t> BlockHeaderCount(std::string_view header);

// The lines of a block payload (see above), and their number.
TStrings SplitPayload(std::string_view payload);
size_t CountPayloadLines(std::string_view payload);

// The status line answered for a block header without a valid count.
std::string InvalidHeaderReply(std::string_view header);

}  // namespace tallimo::net
