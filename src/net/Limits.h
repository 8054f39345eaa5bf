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
//
// And the bounds over all connections together:
//   receive:      above kMaxTotalReceiveBytes held in receive queues, a connection that holds part
//                 of a frame is not read until the total falls (its client waits in TCP); one
//                 whose queue is empty is read while a whole read fits under the cap, so a new
//                 request still comes in.
//   send:         replies being built and unsent bytes together stay under kMaxTotalOutputBytes:
//                 a connection above its own high-water mark is paused already; a listing waits
//                 before it grows the total past the cap (net/Listing.h); and when the unsent
//                 bytes pass the cap all the same, the connections holding the most are closed
//                 until they are under it.
//   idle:         a connection that holds part of a frame and sends nothing more, or holds unsent
//                 bytes and takes none, for kIdleTimeoutMs is closed (a connection with nothing
//                 queued either way may stay idle for ever: tills keep theirs open).
//   memory:       after a burst, what the server freed is given back to the system
//                 (kTrimAfterFreedBytes).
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

// Bytes held in the receive queues of all connections (settings file, [Net] MaxReceiveTotalMB):
// four whole blocks at once.
inline constexpr int64_t kMaxTotalReceiveBytes = 4 * int64_t{kMaxBlockBytes};
// Reply bytes being built and unsent over all connections (settings file, [Net] MaxOutputTotalMB):
// a handful of the largest listings a shop asks for at once.
inline constexpr int64_t kMaxTotalOutputBytes = 256 * 1024 * 1024;
// A partial frame that gets no byte more, or unsent output the client takes nothing of, for this
// long closes the connection (settings file, [Net] IdleTimeout, seconds).
inline constexpr int kIdleTimeoutMs = 60 * 1000;
// Once this much has passed through the queues since the last time and less is held, what the
// allocator keeps unused goes back to the system.
inline constexpr int64_t kTrimAfterFreedBytes = 8 * 1024 * 1024;
// Threads that run handlers at most: one frame of each connection slot at a time, and room for
// the requests the server makes itself (the reindex menu command).
inline constexpr int kMaxWorkerThreads = 200 + 8;

}  // namespace tallimo::net
