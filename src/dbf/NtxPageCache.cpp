#include "dbf/NtxPageCache.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tallimo::dbf {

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
  e.bytes.assign(bytes, kNtxPageSize);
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
  size_t drop = std::max<size_t>(1, map.size() / 2);
  if (drop >= map.size()) {
    map.clear();
    return;
  }
  std::vector<uint64_t> ticks;
  ticks.reserve(map.size());
  for (const auto& [offset, e] : map) ticks.push_back(e.used);
  auto keep = ticks.begin() + static_cast<long>(drop);
  std::nth_element(ticks.begin(), keep, ticks.end());
  uint64_t keepFrom = *keep;  // the ticks differ: exactly `drop` entries are older
  for (auto it = map.begin(); it != map.end();) {
    if (it->second.used < keepFrom)
      it = map.erase(it);
    else
      ++it;
  }
}

const char* TNtxPageBytes::Find(uint32_t offset) {
  auto it = map_.find(offset);
  if (it == map_.end()) return nullptr;
  it->second.used = ++tick_;
  return it->second.bytes.data();
}

void TNtxPageBytes::Put(uint32_t offset, const char* bytes) {
  if (cap_ == 0) return;
  auto kept = map_.find(offset);
  if (kept == map_.end()) {
    if (map_.size() >= cap_) DropOlderHalf();
    kept = map_.try_emplace(offset).first;
  }
  std::memcpy(kept->second.bytes.data(), bytes, kNtxPageSize);
  kept->second.used = ++tick_;
}

void TNtxPageBytes::DropOlderHalf() {
  size_t drop = std::max<size_t>(1, map_.size() / 2);
  if (drop >= map_.size()) {
    map_.clear();
    return;
  }
  std::vector<uint64_t> ticks;
  ticks.reserve(map_.size());
  for (const auto& [offset, e] : map_) ticks.push_back(e.used);
  auto keep = ticks.begin() + static_cast<long>(drop);
  std::nth_element(ticks.begin(), keep, ticks.end());
  uint64_t keepFrom = *keep;  // the ticks differ: exactly `drop` entries are older
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.used < keepFrom)
      it = map_.erase(it);
    else
      ++it;
  }
}

}  // namespace tallimo::dbf
