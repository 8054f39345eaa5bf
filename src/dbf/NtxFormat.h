// The layout of NTX index files: the header page and the tree pages, each with one encode/decode
// pair. 1024-byte pages addressed by byte offset; all integers little-endian.
//
//   header page (offset 0):
//     0 signature (6; 7 with a FOR condition) | 2 update counter | 4 root page offset |
//     8 free list (0) | 12 item size = key size + 8 | 14 key size | 16 key decimals |
//     18 maximum keys per page | 20 half page | 22 key expression (256, zero-terminated) |
//     278 unique flag | 279 0 | 280 descending flag (u16) | 282 FOR condition (zero-terminated)
//   The descending flag is a 16-bit 1 at 280, as the other programs of the shop keep it; a file
//   with byte 279 set (as this engine once wrote it) reads as descending too.
//   tree page:
//     0 n (keys in the page) | 2 offset table: 2 × (maximum + 1) bytes, entry i = offset of
//     item slot i within the page | item slots (child page u32, record number u32, key bytes)
//   Slots 0 … n-1 are the keys in order; slot n carries only the right-hand child. A page is a
//   leaf when the child of slot 0 is 0. Readers always go through the offset table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dbf/KeySort.h"

namespace tallimo::dbf {

inline constexpr uint32_t kNtxPageSize = 1024;
inline constexpr uint16_t kNtxSignature = 6;
inline constexpr uint16_t kNtxSignatureFor = 7;
inline constexpr int kNtxExprOffset = 22;
inline constexpr int kNtxExprSize = 256;
inline constexpr int kNtxUniqueOffset = 278;
inline constexpr int kNtxDescendingOffset = 280;     // u16
inline constexpr int kNtxOldDescendingOffset = 279;  // read only
inline constexpr int kNtxForOffset = 282;
inline constexpr int kNtxMaxKeySize = kSortMaxWidth - 1;  // 239
inline constexpr int kNtxMaxLevels = 32;                  // deepest tree read or built
inline constexpr uint16_t kNtxCounterWrap = 32767;        // the counter continues at 1 after it

// Page arithmetic of a new index: e = 1020 / (key size + 10) - 1; half = e / 2; max = 2 × half.
struct TNtxPageLimits {
  int maxKeys = 0;
  int halfPage = 0;
};
TNtxPageLimits NtxPageLimits(int keySize);

struct TNtxHeader {
  uint16_t signature = kNtxSignature;
  uint16_t counter = 1;
  uint32_t root = 0;
  uint32_t freeList = 0;
  uint16_t itemSize = 0;
  uint16_t keySize = 0;
  uint16_t decimals = 0;
  uint16_t maxKeys = 0;
  uint16_t halfPage = 0;
  std::string keyExpr;
  std::string forExpr;
  bool unique = false;
  bool descending = false;

  // Writes the whole header page (kNtxPageSize bytes, zeros where nothing is stored).
  void Encode(char* page) const;
  // Reads and checks a header page: signature 6 or 7, item size = key size + 8, key size 1–250,
  // a page layout that fits 1024 bytes, half page ≤ maximum. Throws "Index file %s is corrupt
  // at offset %d" (offset 0) otherwise.
  static TNtxHeader Decode(const char* page, const std::string& fileName);
};

// One item of a page in memory: child page, record number, key bytes (key size, space padded).
struct TNtxItem {
  uint32_t child = 0;
  uint32_t recno = 0;
  std::string key;
};

// One tree page in memory: n keys followed by the right-hand child item (items.size() == n + 1).
struct TNtxPage {
  uint32_t offset = 0;
  std::vector<TNtxItem> items;

  int Count() const { return static_cast<int>(items.size()) - 1; }
  bool IsLeaf() const { return items.empty() || items[0].child == 0; }

  // Writes the page (Count() ≤ h.maxKeys) as kNtxPageSize bytes: the count, the offset table of
  // every slot and the items; key bytes beyond h.keySize are cut.
  void Encode(const TNtxHeader& h, char* out) const;
  // Reads the page bytes found at `offset`, checking the count against h.maxKeys, every slot
  // offset against the page, and that the child references of slots 0 … n are all 0 (a leaf) or
  // none is (a branch). Throws "Index file %s is corrupt at offset %d" (fileName, offset).
  static TNtxPage Decode(const char* in, uint32_t offset, const TNtxHeader& h,
                         const std::string& fileName);
};

// Offset of item slot i in a page with `maxKeys` and `itemSize` (the offset table the engine
// writes; other programs' pages are read through their own table).
inline int NtxSlotOffset(int maxKeys, int itemSize, int i) { return 2 * maxKeys + 4 + i * itemSize; }

}  // namespace tallimo::dbf
