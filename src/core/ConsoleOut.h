// The server's standard output and standard error, written so that a reader that stops reading
// (a full pipe, a stalled journal) never blocks the program: each stream has a bounded queue;
// what the stream takes now is written (a chunk of at most PIPE_BUF bytes each time poll says it
// is writable, so a write never waits), the rest waits for the next write or ConsoleFlush. Text
// that does not fit in the queue is dropped whole and counted, and the next line that gets
// through says how much was lost.
//
// Thread-safe. Used by the status log's copy on standard output, the console observer, the crash
// reporter's line and the server's own lines; the commands of the command line write directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tallimo::core {

enum class TConsoleStream { kOut, kErr };

// Bytes a stream may hold unwritten; beyond them new text is dropped.
inline constexpr size_t kConsoleQueueBytes = 256 * 1024;

// Queues text for the stream and writes what it takes now, never waiting.
void ConsoleWrite(TConsoleStream stream, std::string_view text);
// Writes what is queued as far as the streams take it now (the event loop calls it often).
void ConsoleFlush();
// Waits up to ms milliseconds for the streams to take what is queued (at the end of the program).
void ConsoleDrain(int ms);
// Bytes dropped so far, both streams.
uint64_t ConsoleDroppedBytes();

}  // namespace tallimo::core
