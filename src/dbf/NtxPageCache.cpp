#include "dbf/NtxPageCache.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tallimo::dbf {

namespace {

// Gives up the less recently used half of a map of entries marked with `used` ticks (all of it
// when it holds one), calling onDrop with each entry before it goes.
template <class TMapOf, class TOnDrop>
void DropLessRecentHalf(TMapOf& map, TOnDrop onDrop) {
  const size_t drop = std::max<size_t>(1, map.size() / 2);
  uint64_t keepFrom = UINT64_MAX;
  if (drop < map.size()) {
    std::vector<uint64_t> ticks;
    ticks.reserve(map.size());
    for (const auto& [offset, e] : map) ticks.push_back(e.used);
    auto keep = ticks.begin() + static_cast<long>(drop);
    std::nth_element(ticks.begin(), keep, ticks.end());
    keepFrom = *keep;  // the ticks differ: exactly `drop` entries are older
  }
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.used < keepFrom) {
      onDrop(it->second);
      it = map.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

const TNtxPageCache::TEntry* TNtxPageCache::Find(uint32_t offset) {
  for (TMap* map : {&interior_, &leaves_}) {
    auto it = map->find(offset);
    if (it != map->end()) {
      it->second.used = ++tick_;
      return &it->second;
    }
  }
  return nullptr;
}

void TNtxPageCache::Put(std::shared_ptr<const TNtxPage> page, const char* bytes) {
  uint32_t offset = page->offset;
  bool leaf = page->IsLeaf();
  TMap& map = leaf ? leaves_ : interior_;
  (leaf ? interior_ : leaves_).erase(offset);  // a page may have turned from interior to leaf or back
  size_t cap = leaf ? leafCap_ : interiorCap_;
  if (cap == 0) {
    map.erase(offset);
    return;
  }
  auto kept = map.find(offset);
  if (kept == map.end() && map.size() >= cap) DropOlderHalf(map);
  TEntry& e = kept != map.end() ? kept->second : map[offset];
  e.page = std::move(page);
  if (bytes)
    e.bytes.assign(bytes, kNtxPageSize);
  else
    e.bytes.clear();
  e.used = ++tick_;
}

void TNtxPageCache::Erase(uint32_t offset) {
  interior_.erase(offset);
  leaves_.erase(offset);
}

void TNtxPageCache::Clear() {
  interior_.clear();
  leaves_.clear();
}

void TNtxPageCache::DropOlderHalf(TMap& map) {
  DropLessRecentHalf(map, [](const TEntry&) {});
}

const char* TNtxPageBytes::Find(uint32_t offset) {
  auto it = map_.find(offset);
  if (it == map_.end()) return nullptr;
  it->second.used = ++tick_;
  return Slot(it->second.slot);
}

void TNtxPageBytes::Put(uint32_t offset, const char* bytes) {
  if (cap_ == 0) return;
  auto kept = map_.find(offset);
  if (kept == map_.end()) {
    uint32_t slot = 0;
    if (!TakeSlot(slot)) return;
    kept = map_.try_emplace(offset, TEntry{slot, 0}).first;
  }
  std::memcpy(Slot(kept->second.slot), bytes, kNtxPageSize);
  kept->second.used = ++tick_;
}

void TNtxPageBytes::Erase(uint32_t offset) {
  auto it = map_.find(offset);
  if (it == map_.end()) return;
  free_.push_back(it->second.slot);
  map_.erase(it);
}

void TNtxPageBytes::Clear() {
  for (const auto& [offset, e] : map_) free_.push_back(e.slot);
  map_.clear();
}

void TNtxPageBytes::Release() {
  map_.clear();
  free_.clear();
  for (char* block : blocks_) ::munmap(block, blockPages_ * kNtxPageSize);
  blocks_.clear();
}

// A free slot: the less recently used half is given up when the bound is reached; a slot given
// back, else one of a new block. False when no memory can be had.
bool TNtxPageBytes::TakeSlot(uint32_t& slot) {
  if (map_.size() >= cap_) DropOlderHalf();
  if (free_.empty()) {
    const size_t slots = blocks_.size() * blockPages_;
    void* block = ::mmap(nullptr, blockPages_ * kNtxPageSize, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (block == MAP_FAILED) return false;
    blocks_.push_back(static_cast<char*>(block));
    for (size_t i = blockPages_; i-- > 0;) free_.push_back(static_cast<uint32_t>(slots + i));
  }
  slot = free_.back();
  free_.pop_back();
  return true;
}

void TNtxPageBytes::DropOlderHalf() {
  DropLessRecentHalf(map_, [this](const TEntry& e) { free_.push_back(e.slot); });
}

}  // namespace tallimo::dbf
