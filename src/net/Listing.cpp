// Long listings; see Listing.h.
#include "net/Listing.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core/HandlerLock.h"
#include "net/Dispatcher.h"
#include "net/Limits.h"

namespace tallimo::net {

namespace {

constexpr int64_t kCheckEvery = 64 * 1024;  // bytes between two looks at the cap
constexpr int kWaitSliceMs = 10;

// The cap, the transport's unsent total, and the bytes that listings hold while building;
// WaitForRoom compares the sum of the last two with the first.
std::atomic<int64_t> g_cap{kMaxTotalOutputBytes};
std::atomic<int64_t> g_unsent{0};
std::atomic<int64_t> g_building{0};

struct TActive {
  std::mutex mutex;
  uint64_t next = 1;
  // Ids come from next in increasing order, so the front of the deque is the longest-running
  // listing still registered.
  std::deque<uint64_t> ids;  // listings being built, oldest first
};

TActive& Active() {
  static TActive active;
  return active;
}

// Only the front id may build past the cap, so the oldest listing never waits on memory.
bool Oldest(uint64_t id) {
  TActive& a = Active();
  std::lock_guard<std::mutex> hold(a.mutex);
  return !a.ids.empty() && a.ids.front() == id;
}

}  // namespace

void SetReplyMemoryCap(int64_t bytes) { g_cap.store(bytes); }
void SetUnsentTotal(int64_t bytes) { g_unsent.store(bytes, std::memory_order_relaxed); }
int64_t BuildingTotal() { return g_building.load(std::memory_order_relaxed); }

TListingTurn::TListingTurn(const TRxTx& rx) : rx_(rx) {
  TActive& a = Active();
  {
    std::lock_guard<std::mutex> hold(a.mutex);
    // Registering before waiting places this listing in age order; the destructor removes it, and
    // the next one becomes the oldest.
    id_ = a.next++;
    a.ids.push_back(id_);
  }
  WaitForRoom();
}

TListingTurn::~TListingTurn() {
  // Returning its bytes here lowers the total that waiting listings compare with the cap.
  g_building.fetch_sub(bytes_, std::memory_order_relaxed);
  TActive& a = Active();
  std::lock_guard<std::mutex> hold(a.mutex);
  for (auto it = a.ids.begin(); it != a.ids.end(); ++it) {
    if (*it == id_) {
      a.ids.erase(it);
      break;
    }
  }
}

void TListingTurn::Row() {
  if (rx_.Socket != nullptr && rx_.Reply != nullptr && !rx_.Reply->empty()) {
    // Each line counts as its text, a string object and its CR LF.
    const int64_t n = static_cast<int64_t>(rx_.Reply->back().size() + sizeof(std::string) + 2);
    bytes_ += n;
    sinceCheck_ += n;
    g_building.fetch_add(n, std::memory_order_relaxed);
  }
  core::HandlerYieldPoint();
  // The cap is checked once per kCheckEvery counted bytes rather than after every row.
  if (sinceCheck_ >= kCheckEvery) {
    sinceCheck_ = 0;
    WaitForRoom();
  }
}

void TListingTurn::WaitForRoom() {
  auto room = [&] {
    return g_unsent.load(std::memory_order_relaxed) + g_building.load(std::memory_order_relaxed) <
               g_cap.load(std::memory_order_relaxed) ||
           Oldest(id_) || StopRequested();
  };
  // When there is room at once the handler lock is kept; otherwise it is given up while the loop
  // polls every kWaitSliceMs ms, so other handlers can run meanwhile.
  if (room()) return;
  core::TWithoutHandlerLock unlocked;
  while (!room()) std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
}

}  // namespace tallimo::net
