// The connection table, receive queues and request context; see DataType.h.
#include "net/DataType.h"

#include <cstring>
#include <stdexcept>

#include "app/MiscFuncs.h"
#include "net/Critical.h"
#include "net/ServerObserver.h"

// Created in this order and freed in the reverse order.
TSocketList SocketList;
// Defined after SocketList in this file, so it is constructed after it and destroyed before it.
TCritical TableLocks;

// ---- TFifo ------------------------------------------------------------------------------------

void TFifo::CheckInvariant() const {
  if (read_pos_ < 0 || read_pos_ > write_pos_ ||
      static_cast<size_t>(write_pos_) > buffer_.size()) {
    throw std::logic_error("Assertion failed: receive queue positions out of order");
  }
}

int32_t TFifo::Write(const void* bytes, int32_t count) {
  if (count <= 0) return 0;
  std::lock_guard<std::mutex> hold(guard_);
  // Bytes are appended at write_pos_; the vector grows only when they pass its size, so room freed
  // by a compaction in Read is reused. A total beyond INT32_MAX throws.
  const size_t end = static_cast<size_t>(write_pos_) + static_cast<size_t>(count);
  if (end > static_cast<size_t>(INT32_MAX)) throw std::length_error("receive queue too large");
  if (end > buffer_.size()) buffer_.resize(end);
  std::memcpy(buffer_.data() + write_pos_, bytes, static_cast<size_t>(count));
  write_pos_ = static_cast<int32_t>(end);
  return count;
}

int32_t TFifo::Read(void* buffer, int32_t count) {
  std::lock_guard<std::mutex> hold(guard_);
  int32_t n = write_pos_ - read_pos_;
  if (count < n) n = count;
  if (n < 0) n = 0;
  if (n > 0) std::memcpy(buffer, buffer_.data() + read_pos_, static_cast<size_t>(n));
  read_pos_ += n;
  // When everything has been read the buffer is freed. Otherwise, once more than kCompactAfter
  // bytes are consumed, the unread rest moves to the front: with 10 bytes unread they go to index
  // 0 and write_pos_ becomes 10.
  if (n == 0 || read_pos_ == write_pos_) {
    read_pos_ = write_pos_ = 0;
    std::vector<char>().swap(buffer_);
  } else if (read_pos_ > kCompactAfter) {
    CheckInvariant();
    std::memmove(buffer_.data(), buffer_.data() + read_pos_,
                 static_cast<size_t>(write_pos_ - read_pos_));
    write_pos_ -= read_pos_;
    read_pos_ = 0;
  }
  return n;
}

// Returns the 1-based offset of the first matching unread byte, so a Read of that count takes
// everything up to and including it: unread "AB\n" searched for '\n' gives 3. Returns -1 when
// absent and 0 when nothing is buffered.
int32_t TFifo::IndexOfByte(uint8_t value) {
  std::lock_guard<std::mutex> hold(guard_);
  CheckInvariant();
  if (write_pos_ == read_pos_) return 0;
  const void* at = std::memchr(buffer_.data() + read_pos_, value,
                               static_cast<size_t>(write_pos_ - read_pos_));
  if (at == nullptr) return -1;
  return static_cast<int32_t>(static_cast<const char*>(at) - (buffer_.data() + read_pos_)) + 1;
}

// Like Read but leaves both positions alone, so the same bytes are returned again.
int32_t TFifo::Peek(void* buffer, int32_t count) {
  std::lock_guard<std::mutex> hold(guard_);
  int32_t n = write_pos_ - read_pos_;
  if (count < n) n = count;
  if (n <= 0) return 0;
  std::memcpy(buffer, buffer_.data() + read_pos_, static_cast<size_t>(n));
  return n;
}

int32_t TFifo::Available() {
  std::lock_guard<std::mutex> hold(guard_);
  return write_pos_ - read_pos_;
}

void TFifo::Clear() {
  std::lock_guard<std::mutex> hold(guard_);
  read_pos_ = write_pos_ = 0;
  std::vector<char>().swap(buffer_);
}

int32_t TFifo::ReadPosForTest() {
  std::lock_guard<std::mutex> hold(guard_);
  return read_pos_;
}

int32_t TFifo::WritePosForTest() {
  std::lock_guard<std::mutex> hold(guard_);
  return write_pos_;
}

size_t TFifo::CapacityForTest() {
  std::lock_guard<std::mutex> hold(guard_);
  return buffer_.size();
}

// ---- TRxTx ------------------------------------------------------------------------------------

std::string CurrentLine(const TRxTx& rx) {
  // Throws when no line list is bound or LineNo lies outside it; the line comes back trimmed.
  if (rx.Lines == nullptr || rx.LineNo < 0 ||
      static_cast<size_t>(rx.LineNo) >= rx.Lines->size()) {
    throw std::out_of_range("List index out of bounds (" + std::to_string(rx.LineNo) + ")");
  }
  return Trim((*rx.Lines)[static_cast<size_t>(rx.LineNo)]);
}

std::string NextLine(TRxTx& rx) {
  ++rx.LineNo;
  const int32_t count = rx.Lines == nullptr ? 0 : static_cast<int32_t>(rx.Lines->size());
  if (rx.LineNo < 0) rx.LineNo = 0;
  while (rx.LineNo < count) {
    std::string line = Trim((*rx.Lines)[static_cast<size_t>(rx.LineNo)]);
    if (!line.empty()) return line;
    ++rx.LineNo;
  }
  rx.LineNo = count;
  return std::string();
}

void AddReply(TRxTx& rx, std::string_view text) {
  // Without a client link or a reply list the text is dropped.
  if (rx.Socket != nullptr && rx.Reply != nullptr) rx.Reply->emplace_back(text);
}

void ReplyUnknown(TRxTx& rx, std::string_view word) {
  AddReply(rx, std::string("STAT\xA6Unknown Command - \"") + std::string(word) + "\"");
}

void ReplyOK(TRxTx& rx) {
  // The timer stops even without a client; the OK reply carries its elapsed milliseconds, or 0
  // when there is no timer.
  if (rx.Timer != nullptr) rx.Timer->Stop();
  if (rx.Socket == nullptr) return;
  AddReply(rx, "STAT\xA6OK\xA6" + (rx.Timer != nullptr ? rx.Timer->ElapsedMs() : std::string("0")));
}

void SendProgress(TRxTx& rx, std::string_view text) {
  if (rx.Socket != nullptr) {
    rx.Socket->SendText("PROGRESS\xA6" + std::string(text) + "\r\n");
  }
  // Progress also goes to the server observer when one exists, with or without a client.
  if (TServerObserver* observer = ServerObserver()) observer->ShowProgress(std::string(text));
}

// The pointers refer to this object's members, so the returned TRxTx is valid only while this
// TRequestObjects lives.
TRxTx TRequestObjects::Bind(TClientLink* socket) {
  TRxTx rx;
  rx.Socket = socket;
  rx.Lines = &Lines;
  rx.Reply = &Reply;
  rx.Timer = &Timer;
  rx.Parser = &Parser;
  return rx;
}

// ---- TSocketFifo / TSocketList ------------------------------------------------------------------

TSocketFifo::TSocketFifo() : Rx(objects_.Bind(nullptr)) {}

TSocketList::TSocketList() {
  // Every slot is created up front and later reused rather than freed, so a slot's address stays
  // fixed while the list lives.
  for (auto& slot : slots_) slot = std::make_unique<TSocketFifo>();
}

TSocketFifo& TSocketList::Allocate(int32_t handle) {
  std::lock_guard<std::mutex> hold(guard_);
  // The first free slot is reset and claimed; when every slot is in use this throws.
  for (auto& slot : slots_) {
    if (slot->InUse) continue;
    slot->Clear();
    slot->Handle = handle;
    slot->InUse = true;
    slot->Rx.Socket = nullptr;
    slot->Rx.Address.clear();
    return *slot;
  }
  throw std::runtime_error("Out of memory when allocating sockets");
}

void TSocketList::Deallocate(int32_t handle) {
  std::lock_guard<std::mutex> hold(guard_);
  // Only marks the slot free; an unknown handle throws.
  for (auto& slot : slots_) {
    if (slot->InUse && slot->Handle == handle) {
      slot->InUse = false;
      slot->Rx.Socket = nullptr;
      return;
    }
  }
  throw std::runtime_error("Trying to deallocate a socket that does not exist.");
}

TSocketFifo* TSocketList::Find(int32_t handle) {
  std::lock_guard<std::mutex> hold(guard_);
  for (auto& slot : slots_) {
    if (slot->InUse && slot->Handle == handle) return slot.get();
  }
  return nullptr;
}

int TSocketList::InUseCount() {
  std::lock_guard<std::mutex> hold(guard_);
  int count = 0;
  for (auto& slot : slots_) count += slot->InUse ? 1 : 0;
  return count;
}
