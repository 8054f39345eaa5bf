// The connection table; see SocketList.h.
#include "net/SocketList.h"

#include <stdexcept>

#include "net/Critical.h"

namespace tallimo::net {

// Created in this order and freed in the reverse order.
TSocketList SocketList;
TCritical TableLocks;

// Rx is bound to objects_ once, for the slot's whole life. Allocate and Deallocate only reset its
// Socket and Address, so the request objects and their memory carry over from one connection to
// the next.
TSocketFifo::TSocketFifo() : Rx(objects_.Bind(nullptr)) {}

size_t TSocketFifo::HeldBytes() { return MemoryHeld() + objects_.MemoryHeld(); }

TSocketList::TSocketList() {
  // Every slot is made here and never replaced, so a reference returned by Allocate stays valid
  // until the table itself is freed.
  for (auto& slot : slots_) slot = std::make_unique<TSocketFifo>();
}

TSocketFifo& TSocketList::Allocate(int32_t handle) {
  std::lock_guard<std::mutex> hold(guard_);
  for (auto& slot : slots_) {
    // Slots are scanned in array order, so the lowest free slot is taken. The queue is cleared
    // before the new handle is bound.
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
  for (auto& slot : slots_) {
    // Only slots in use match, so a handle whose slot was already freed is reported as not
    // existing.
    if (slot->InUse && slot->Handle == handle) {
      slot->InUse = false;
      slot->Rx.Socket = nullptr;
      slot->Clear();
      slot->ReleaseObjects(0);
      return;
    }
  }
  throw std::runtime_error("Trying to deallocate a socket that does not exist.");
}

int TSocketList::InUseCount() {
  std::lock_guard<std::mutex> hold(guard_);
  int count = 0;
  for (auto& slot : slots_) count += slot->InUse ? 1 : 0;
  return count;
}

}  // namespace tallimo::net
