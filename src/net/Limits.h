// Every bound a client connection is held to, in one place. A connection never makes the server
// hold more than these, whatever it sends or fails to read:
//
//   receive side: the longest line, the largest block and its number of lines, the bytes waiting
//                 in the receive queue. A client past one of them gets one status line that names
//                 the limit, and its connection is closed once that line is sent.
//   send side:    above kOutputHighWater unsent bytes (or kMaxQueuedFiles files waiting) the
//                 connection is neither read nor served until it is below kOutputLowWater again;
//                 a connection still holding more than kMaxOutputBytes after a send is closed.
//   fairness:     at most kFramesPerTurn frames of one connection run per turn of the event loop.
//   slots:        kSlots connections at once (SocketList), at most a set share of them from one
//                 address (default kDefaultMaxPerAddress).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tallimo::net {

// A line frame or a block header, its LF included. Terminal lines are a few hundred bytes.
inline constexpr int32_t kMaxLineBytes = 64 * 1024;
// A block's payload: room for a DBF APPEND of some 80,000 rows of 200 bytes.
inline constexpr int32_t kMaxBlockBytes = 16 * 1024 * 1024;
// Lines of one block. Each line costs a string object (32 bytes), so a block of bare line ends
// would cost many times its bytes: beyond kFreeFrameLines a block must average at least
// kMinLineBytes per line, so that splitting it costs at most 8 bytes per byte received (plus
// 128 KiB), and it never holds more than kMaxFrameLines.
inline constexpr int32_t kMaxFrameLines = 256 * 1024;
inline constexpr int32_t kFreeFrameLines = 4096;
inline constexpr int32_t kMinLineBytes = 4;
// The receive queue: one whole block with its header, and one read beyond it.
inline constexpr int32_t kReadChunk = 64 * 1024;  // bytes taken from a socket at a time
inline constexpr int64_t kMaxReceiveBytes = int64_t{kMaxBlockBytes} + kMaxLineBytes + kReadChunk;

// Unsent bytes of a connection (replies, progress lines, file chunks read ahead).
inline constexpr int64_t kOutputHighWater = 256 * 1024;
inline constexpr int64_t kOutputLowWater = 64 * 1024;
// A connection that still holds more than this after a send is closed: only one reply larger
// than it can get there, since nothing more runs above the high-water mark.
inline constexpr int64_t kMaxOutputBytes = 128 * 1024 * 1024;
// Files waiting to be sent on one connection; one of them is open at a time, the others are
// opened when their turn comes.
inline constexpr int kMaxQueuedFiles = 4;
inline constexpr int32_t kFileChunk = 64 * 1024;  // bytes read from a file at a time

// Frames of one connection run per turn of the event loop before the others are served.
inline constexpr int kFramesPerTurn = 8;
// Socket events taken in one turn, and connections accepted per listener event.
inline constexpr int kEventsPerTurn = 256;
inline constexpr int kAcceptsPerTurn = 64;

// After a frame, a request object that grew beyond this is given back rather than kept for the
// next frame of the connection.
inline constexpr size_t kKeepAfterFrame = 64 * 1024;

// Connections one peer address may hold by default (settings file, [Net] MaxPerAddress).
inline constexpr int kDefaultMaxPerAddress = 50;

}  // namespace tallimo::net
