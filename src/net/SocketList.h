// The connection table: 200 slots (global SocketList), each a receive queue that owns its request
// objects for the whole run; only the binding of a slot to a connection changes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "net/Fifo.h"
#include "net/RxTx.h"

namespace tallimo::net {

class TSocketFifo : public TFifo {
 private:
  TRequestObjects objects_;  // declared first: Rx refers to it

 public:
  TSocketFifo();
  // Bytes of memory the slot holds: its queue and its request objects.
  size_t HeldBytes();
  // Gives back the memory of each request object larger than keep bytes (all for keep 0).
  void ReleaseObjects(size_t keep) { objects_.Release(keep); }
  bool InUse = false;
  int32_t Handle = 0;
  TRxTx Rx;  // the connection's request context, over objects_
};

class TSocketList {
 public:
  static constexpr int kSlots = 200;

  TSocketList();
  // Binds the lowest free slot to handle with an empty queue.
  // Throws std::runtime_error "Out of memory when allocating sockets" when all are in use.
  TSocketFifo& Allocate(int32_t handle);
  // Frees the slot bound to handle and gives back what its queue and request objects hold.
  // Throws std::runtime_error "Trying to deallocate a socket that does not exist." when none is.
  void Deallocate(int32_t handle);
  int InUseCount();

 private:
  std::mutex guard_;
  std::array<std::unique_ptr<TSocketFifo>, kSlots> slots_;
};

// The program's one connection table.
extern TSocketList SocketList;

}  // namespace tallimo::net
