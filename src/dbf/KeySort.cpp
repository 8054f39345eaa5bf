// Block storage and ordering of the index-build sorter.
#include "dbf/KeySort.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "dbf/DbfError.h"

namespace tallimo::dbf {

// Entry layout inside a block: record number (4 bytes, host order), key length (1 byte), key
// bytes zero-padded to width - 1.
namespace {
constexpr size_t kRecOffset = 0;
constexpr size_t kLenOffset = 4;
constexpr size_t kKeyOffset = 5;
}  // namespace

TKeySort::TKeySort(int width, bool unique, bool descending)
    : width_(width), unique_(unique), descending_(descending) {
  if (width < 1 || width > kSortMaxWidth)
    ThrowDbf(TDbfErrorKind::kIndex, msg::kSortKeyLength,
             {std::to_string(kSortMaxWidth), std::to_string(width)});
  entrySize_ = kKeyOffset + static_cast<size_t>(width - 1);
  perBlock_ = kSortBlockSize / entrySize_;
}

TKeySort::~TKeySort() = default;

char* TKeySort::Slot(size_t i) const {
  return blocks_[i / perBlock_].get() + (i % perBlock_) * entrySize_;
}

void TKeySort::Add(std::string_view key, uint32_t recno) {
  if (count_ % perBlock_ == 0 && count_ / perBlock_ == blocks_.size())
    blocks_.push_back(std::make_unique<char[]>(kSortBlockSize));
  size_t keyWidth = static_cast<size_t>(width_ - 1);
  if (key.size() > keyWidth) key = key.substr(0, keyWidth);
  while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
  char* e = Slot(count_);
  std::memcpy(e + kRecOffset, &recno, 4);
  e[kLenOffset] = static_cast<char>(key.size());
  if (!key.empty()) std::memcpy(e + kKeyOffset, key.data(), key.size());
  std::memset(e + kKeyOffset + key.size(), 0, keyWidth - key.size());
  ++count_;
}

size_t TKeySort::Sort(const std::function<void(std::string_view, uint32_t)>& fn) {
  const size_t keyWidth = static_cast<size_t>(width_ - 1);
  // Each entry is sorted through its first sixteen key bytes held big-endian next to its pointer,
  // so most comparisons never touch the blocks (keys that begin alike, such as a date followed by
  // a code, are told apart by the second half).
  struct TRef {
    uint64_t prefix;
    uint64_t prefix2;
    const char* entry;
  };
  auto bigEndian = [keyWidth](const char* e, size_t from) {
    unsigned char b[8] = {};
    if (keyWidth > from) std::memcpy(b, e + kKeyOffset + from, std::min<size_t>(8, keyWidth - from));
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  };
  std::vector<TRef> order(count_);
  for (size_t i = 0; i < count_; ++i) {
    const char* e = Slot(i);
    order[i] = {bigEndian(e, 0), bigEndian(e, 8), e};
  }
  // Keys are zero-padded, so memcmp orders them as the unpadded bytes would except for a key
  // that itself ends in zero bytes; the stored length settles that case (shorter first).
  auto keyCmp = [keyWidth](const char* a, const char* b) {
    int c = keyWidth ? std::memcmp(a + kKeyOffset, b + kKeyOffset, keyWidth) : 0;
    if (c != 0) return c;
    return static_cast<int>(static_cast<unsigned char>(a[kLenOffset])) -
           static_cast<int>(static_cast<unsigned char>(b[kLenOffset]));
  };
  // The same past the sixteen bytes the prefixes hold.
  auto restCmp = [keyWidth](const char* a, const char* b) {
    int c = keyWidth > 16 ? std::memcmp(a + kKeyOffset + 16, b + kKeyOffset + 16, keyWidth - 16) : 0;
    if (c != 0) return c;
    return static_cast<int>(static_cast<unsigned char>(a[kLenOffset])) -
           static_cast<int>(static_cast<unsigned char>(b[kLenOffset]));
  };
  auto recOf = [](const char* a) {
    uint32_t r;
    std::memcpy(&r, a + kRecOffset, 4);
    return r;
  };
  const bool desc = descending_;
  std::sort(order.begin(), order.end(), [&](const TRef& a, const TRef& b) {
    int c;
    if (a.prefix != b.prefix) c = a.prefix < b.prefix ? -1 : 1;
    else if (a.prefix2 != b.prefix2) c = a.prefix2 < b.prefix2 ? -1 : 1;
    else c = restCmp(a.entry, b.entry);
    if (c != 0) return desc ? c > 0 : c < 0;
    return recOf(a.entry) < recOf(b.entry);
  });
  size_t handed = 0;
  const char* prev = nullptr;
  for (const TRef& ref : order) {
    const char* e = ref.entry;
    if (unique_ && prev && keyCmp(prev, e) == 0) continue;
    prev = e;
    fn(std::string_view(e + kKeyOffset, static_cast<unsigned char>(e[kLenOffset])), recOf(e));
    ++handed;
  }
  return handed;
}

}  // namespace tallimo::dbf
