// TFifo: the byte queue of one connection's received, not yet decoded bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace tallimo::net {

// Invariant: 0 <= readPos_ <= writePos_ <= buffer size; the unconsumed bytes are
// [readPos_, writePos_). After a read that consumes everything the buffer is released; after a
// read that leaves more than 1024 consumed bytes in front, the rest moves to the front.
class TFifo {
 public:
  static constexpr int32_t kCompactAfter = 1024;  // consumed bytes kept in front at most

  int32_t Write(const void* bytes, int32_t count);
  // Consumes up to count bytes; returns how many were copied.
  int32_t Read(void* buffer, int32_t count);
  // Bytes from the read position up to and including the first byte equal to value;
  // -1 when no unconsumed byte has that value; 0 when the queue is empty.
  int32_t IndexOfByte(uint8_t value);
  // Copies up to count bytes without consuming them.
  int32_t Peek(void* buffer, int32_t count);
  // Up to count unconsumed bytes in place; valid until the next Write, Read, Skip or Clear.
  std::string_view PeekView(int32_t count);
  // Consumes up to count bytes without copying them out (drained and compacted as Read does).
  int32_t Skip(int32_t count);
  int32_t Available();
  // Makes room for count unconsumed bytes, so that a frame of known size arriving in pieces does
  // not make the buffer grow past it.
  void ReserveUnread(int32_t count);
  // Empties the queue and gives its buffer back.
  void Clear();
  // Bytes of memory the queue holds (its buffer's capacity).
  size_t MemoryHeld();

  // For tests: positions and the size of the kept buffer.
  int32_t ReadPosForTest();
  int32_t WritePosForTest();
  size_t CapacityForTest();

 private:
  void CheckInvariant() const;  // throws std::logic_error when broken
  void AfterRead(int32_t n);    // drains or compacts after a read of n bytes

  std::mutex guard_;
  std::vector<char> buffer_;  // size() is the stream size
  int32_t writePos_ = 0;
  int32_t readPos_ = 0;
};

}  // namespace tallimo::net
