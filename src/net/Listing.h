// Long listings (DBF READ, SHOPPER READ, SUMMARY, HISTORY): their yield points and the memory of
// the replies they build.
//
// A reply is built whole before it is sent (its block header counts its bytes), so replies being
// built hold memory beside the unsent bytes the transport queues. Both count against the total
// cap of reply memory (kMaxTotalOutputBytes, net/Limits.h; the transport publishes its unsent
// total here). A listing builds on only while the total is under the cap, or while it is the
// oldest listing being built, which always goes on: so the memory of replies stays under the cap
// plus one listing, and listings never wait for each other in a circle.
//
// Every row is a yield point: the handler lock goes to the threads waiting for it every few
// milliseconds (core::HandlerYieldPoint).
#pragma once

#include <cstdint>

#include "net/RxTx.h"

namespace tallimo::net {

class TListingTurn {
 public:
  // Starts a listing into rx's reply; waits (handler lock given up) while the reply memory is at
  // its cap and older listings are being built.
  explicit TListingTurn(const TRxTx& rx);
  // Its bytes no longer count as being built (the reply is about to be queued).
  ~TListingTurn();
  TListingTurn(const TListingTurn&) = delete;
  TListingTurn& operator=(const TListingTurn&) = delete;

  // Call after each row added: counts the last reply line, lets waiting handlers run every few
  // milliseconds, and waits as the constructor does once the cap is reached.
  void Row();

 private:
  void WaitForRoom();
  const TRxTx& rx_;
  uint64_t id_;
  int64_t bytes_ = 0;      // counted as being built
  int64_t sinceCheck_ = 0;  // bytes since the cap was last checked
};

// The cap of reply memory over all connections (the transport sets it from its settings).
void SetReplyMemoryCap(int64_t bytes);
// The transport's unsent bytes over all connections.
void SetUnsentTotal(int64_t bytes);
// Bytes of replies being built by listings now.
int64_t BuildingTotal();

}  // namespace tallimo::net
