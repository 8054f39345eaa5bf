// The sorter of index builds: (key bytes, record number) pairs collected in fixed blocks and handed
// back in key order. Keys are kept without their trailing spaces, so that a key that is a prefix
// of another sorts first; equal keys come in record-number order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace tallimo::dbf {

// Widest key the sorter takes, counting the one spare byte it keeps per key (so index keys are
// at most kSortMaxWidth - 1 = 239 bytes).
inline constexpr int kSortMaxWidth = 240;
// Bytes per storage block.
inline constexpr size_t kSortBlockSize = 40960;

class TKeySort {
 public:
  // width: the sort width (key size + 1 for the spare byte). Throws EDbfError kIndex
  // "Sort key length must be 1-240 bytes, is %d" when it is outside 1–240.
  // unique: only the first pair (lowest record number) of each key value is handed back.
  // descending: keys in reverse order (record numbers of equal keys stay ascending).
  TKeySort(int width, bool unique, bool descending);
  ~TKeySort();
  TKeySort(const TKeySort&) = delete;
  TKeySort& operator=(const TKeySort&) = delete;

  // Adds a pair. key longer than width - 1 bytes is cut to that length.
  void Add(std::string_view key, uint32_t recno);
  size_t Count() const { return count_; }

  // Sorts (once) and calls fn for every pair kept, in order. The key handed over is the stored key
  // without trailing spaces. Returns the number of pairs handed over.
  size_t Sort(const std::function<void(std::string_view key, uint32_t recno)>& fn);

 private:
  struct TEntry;
  char* Slot(size_t i) const;

  int width_;
  bool unique_;
  bool descending_;
  size_t entrySize_;      // 4 (record number) + 1 (key length) + width - 1 (key bytes)
  size_t perBlock_;
  size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
};

}  // namespace tallimo::dbf

