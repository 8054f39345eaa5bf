// TFifo; see Fifo.h.
#include "net/Fifo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace tallimo::net {

namespace {

constexpr size_t kMinCapacity = 256;

}  // namespace

void TFifo::CheckInvariant() const {
  if (readPos_ < 0 || readPos_ > writePos_ ||
      static_cast<size_t>(writePos_) > buffer_.size()) {
    throw std::logic_error("Assertion failed: receive queue positions out of order");
  }
}

// Example: an empty queue written 10 bytes reserves max(10, 0, 256) = 256; with capacity 256 and
// writePos_ 250, writing 100 gives end 350 and reserves max(350, 384, 256) = 384. end is summed in
// size_t, so the INT32_MAX check throws before anything changes.
int32_t TFifo::Write(const void* bytes, int32_t count) {
  if (count <= 0) return 0;
  std::lock_guard<std::mutex> hold(guard_);
  const size_t end = static_cast<size_t>(writePos_) + static_cast<size_t>(count);
  if (end > static_cast<size_t>(INT32_MAX)) throw std::length_error("receive queue too large");
  if (end > buffer_.capacity()) {
    // Grow by half at a time: the buffer never holds much more than the bytes queued.
    buffer_.reserve(std::max({end, buffer_.capacity() + buffer_.capacity() / 2, kMinCapacity}));
  }
  // size() can already exceed end after a compaction, which moves the positions down but leaves
  // the size; resize only grows it.
  if (end > buffer_.size()) buffer_.resize(end);
  std::memcpy(buffer_.data() + writePos_, bytes, static_cast<size_t>(count));
  writePos_ = static_cast<int32_t>(end);
  return count;
}

void TFifo::AfterRead(int32_t n) {
  if (n == 0 || readPos_ == writePos_) {
    readPos_ = writePos_ = 0;
    std::vector<char>().swap(buffer_);
  } else if (readPos_ > kCompactAfter) {
    CheckInvariant();
    std::memmove(buffer_.data(), buffer_.data() + readPos_,
                 static_cast<size_t>(writePos_ - readPos_));
    writePos_ -= readPos_;
    readPos_ = 0;
  }
}

int32_t TFifo::Read(void* buffer, int32_t count) {
  std::lock_guard<std::mutex> hold(guard_);
  int32_t n = writePos_ - readPos_;
  if (count < n) n = count;
  if (n < 0) n = 0;
  if (n > 0) std::memcpy(buffer, buffer_.data() + readPos_, static_cast<size_t>(n));
  readPos_ += n;
  AfterRead(n);
  return n;
}

int32_t TFifo::Skip(int32_t count) {
  std::lock_guard<std::mutex> hold(guard_);
  int32_t n = writePos_ - readPos_;
  if (count < n) n = count;
  if (n < 0) n = 0;
  readPos_ += n;
  AfterRead(n);
  return n;
}

int32_t TFifo::IndexOfByte(uint8_t value) {
  std::lock_guard<std::mutex> hold(guard_);
  CheckInvariant();
  // An empty queue returns 0 before memchr runs, so a caller can tell it apart from a missing byte
  // (-1).
  if (writePos_ == readPos_) return 0;
  const void* at = std::memchr(buffer_.data() + readPos_, value,
                               static_cast<size_t>(writePos_ - readPos_));
  if (at == nullptr) return -1;
  // Example: unread bytes A, B, LF searched for LF: memchr finds offset 2 and the result is 3, the
  // length of the line with its terminator.
  return static_cast<int32_t>(static_cast<const char*>(at) - (buffer_.data() + readPos_)) + 1;
}

int32_t TFifo::Peek(void* buffer, int32_t count) {
  const std::string_view view = PeekView(count);
  if (!view.empty()) std::memcpy(buffer, view.data(), view.size());
  return static_cast<int32_t>(view.size());
}

std::string_view TFifo::PeekView(int32_t count) {
  std::lock_guard<std::mutex> hold(guard_);
  int32_t n = writePos_ - readPos_;
  if (count < n) n = count;
  // A count of zero or less, or an empty queue, gives an empty view.
  if (n <= 0) return std::string_view();
  return std::string_view(buffer_.data() + readPos_, static_cast<size_t>(n));
}

int32_t TFifo::Available() {
  std::lock_guard<std::mutex> hold(guard_);
  return writePos_ - readPos_;
}

void TFifo::ReserveUnread(int32_t count) {
  std::lock_guard<std::mutex> hold(guard_);
  // The count is added to readPos_ because the consumed bytes in front still take buffer space:
  // readPos_ 100 and count 500 reserve 600.
  const size_t needed = static_cast<size_t>(readPos_) + static_cast<size_t>(count);
  if (count > 0 && needed > buffer_.capacity()) buffer_.reserve(needed);
}

void TFifo::Clear() {
  std::lock_guard<std::mutex> hold(guard_);
  readPos_ = writePos_ = 0;
  // Swapping with a fresh vector gives the capacity back, which clear() alone would keep.
  std::vector<char>().swap(buffer_);
}

size_t TFifo::MemoryHeld() {
  std::lock_guard<std::mutex> hold(guard_);
  return buffer_.capacity();
}

int32_t TFifo::ReadPosForTest() {
  std::lock_guard<std::mutex> hold(guard_);
  return readPos_;
}

int32_t TFifo::WritePosForTest() {
  std::lock_guard<std::mutex> hold(guard_);
  return writePos_;
}

size_t TFifo::CapacityForTest() {
  std::lock_guard<std::mutex> hold(guard_);
  return buffer_.size();
}

}  // namespace tallimo::net
