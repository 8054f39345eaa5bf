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

// An entry as it is sorted: its first sixteen key bytes held big-endian next to its record number
// and key length, so that most comparisons never touch the blocks (keys that begin alike, such as
// a date followed by a code, are told apart by the second half), and a key of at most sixteen bytes
// is handed over from these alone.
struct TRef {
  uint64_t prefix;
  uint64_t prefix2;
  const char* entry;
  uint32_t recno;
  uint32_t length;
};

// The order of the pairs: by key (descending with kDescending), then by record number. Keys are
// zero-padded, so the comparison orders them as the unpadded bytes would except for a key that
// itself ends in zero bytes; the length settles that case (shorter first). With kTail the key bytes
// past the sixteen of the prefixes (`tail` of them) are compared too. No two pairs are equal.
template <bool kDescending, bool kTail>
void SortRefs(std::vector<TRef>& order, size_t tail) {
  std::sort(order.begin(), order.end(), [tail](const TRef& a, const TRef& b) {
    if (a.prefix != b.prefix) return (a.prefix < b.prefix) != kDescending;
    if (a.prefix2 != b.prefix2) return (a.prefix2 < b.prefix2) != kDescending;
    if constexpr (kTail) {
      int c = std::memcmp(a.entry + kKeyOffset + 16, b.entry + kKeyOffset + 16, tail);
      if (c != 0) return (c < 0) != kDescending;
    }
    if (a.length != b.length) return (a.length < b.length) != kDescending;
    return a.recno < b.recno;
  });
}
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
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kSortBlockSize));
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
  // The blocks are read in order, once, into the entries sorted (TRef); keys of at most sixteen
  // bytes never need them again.
  auto bigEndian = [keyWidth](const char* e, size_t from) {
    unsigned char b[8] = {};
    if (keyWidth > from) std::memcpy(b, e + kKeyOffset + from, std::min<size_t>(8, keyWidth - from));
    uint64_t v = 0;
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  };
  std::vector<TRef> order;
  order.reserve(count_);
  for (size_t i = 0, k = 0; k < blocks_.size(); ++k) {
    const char* e = blocks_[k].get();
    for (size_t j = 0; j < perBlock_ && i < count_; ++j, ++i, e += entrySize_) {
      uint32_t recno;
      std::memcpy(&recno, e + kRecOffset, 4);
      order.push_back({bigEndian(e, 0), bigEndian(e, 8), e, recno, static_cast<unsigned char>(e[kLenOffset])});
    }
  }
  // Keys are zero-padded, so memcmp orders them as the unpadded bytes would except for a key that
  // itself ends in zero bytes; the stored length settles that case (shorter first).
  auto keyCmp = [keyWidth](const TRef& a, const TRef& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    if (a.prefix2 != b.prefix2) return a.prefix2 < b.prefix2 ? -1 : 1;
    int c = keyWidth > 16 ? std::memcmp(a.entry + kKeyOffset + 16, b.entry + kKeyOffset + 16, keyWidth - 16) : 0;
    if (c != 0) return c;
    return a.length == b.length ? 0 : a.length < b.length ? -1 : 1;
  };
  const size_t tail = keyWidth > 16 ? keyWidth - 16 : 0;
  if (descending_) {
    if (tail > 0) SortRefs<true, true>(order, tail);
    else SortRefs<true, false>(order, 0);
  } else {
    if (tail > 0) SortRefs<false, true>(order, tail);
    else SortRefs<false, false>(order, 0);
  }
  // A longer key is read from its block, which comes in no order of its own: read ahead.
  constexpr size_t kAhead = 8;
  size_t handed = 0;
  const TRef* prev = nullptr;
  char key[16];
  for (size_t i = 0; i < order.size(); ++i) {
    const TRef& ref = order[i];
    if (tail > 0 && i + kAhead < order.size()) __builtin_prefetch(order[i + kAhead].entry + kKeyOffset);
    if (unique_ && prev && keyCmp(*prev, ref) == 0) continue;
    prev = &ref;
    if (keyWidth <= 16) {
      for (int b = 0; b < 8; ++b) {
        key[b] = static_cast<char>(ref.prefix >> (56 - 8 * b));
        key[8 + b] = static_cast<char>(ref.prefix2 >> (56 - 8 * b));
      }
      fn(std::string_view(key, ref.length), ref.recno);
    } else {
      fn(std::string_view(ref.entry + kKeyOffset, ref.length), ref.recno);
    }
    ++handed;
  }
  return handed;
}

}  // namespace tallimo::dbf
