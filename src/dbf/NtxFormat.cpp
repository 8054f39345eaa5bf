// The NTX header page and tree pages.
#include "dbf/NtxFormat.h"

#include <algorithm>
#include <cstring>

#include "dbf/Coding.h"
#include "dbf/DbfError.h"

namespace tallimo::dbf {

namespace {

// Key bytes into a page: most keys are 8 to 16 bytes, copied by two overlapping words without a
// call.
inline void CopyKeyBytes(char* to, const char* from, size_t n) {
  // For 8 to 16 bytes, one word holds bytes 0–7 and the other the last 8. Both are read before
  // either is written. With n = 10 the second word covers bytes 2–9, so bytes 2–7 are written
  // twice with the same values.
  if (n >= 8 && n <= 16) {
    uint64_t head = 0, tail = 0;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
    return;
  }
  // Shorter or longer keys take the plain copy.
  std::memcpy(to, from, n);
}

}  // namespace

// Each item costs keySize + 8 bytes plus a 2-byte slot offset, hence keySize + 10. The count is
// cut to an even maxKeys. keySize 10 gives 1020/20 − 1 = 50, halfPage 25, maxKeys 50. keySize 240
// gives 3, halfPage 1, maxKeys 2.
TNtxPageLimits NtxPageLimits(int keySize) {
  int e = 1020 / (keySize + 10) - 1;
  TNtxPageLimits l;
  l.halfPage = e / 2;
  l.maxKeys = 2 * l.halfPage;
  return l;
}

void TNtxHeader::Encode(char* page) const {
  // Zeroing first leaves every unused byte zero. The copies below stop one byte short of their
  // fields, so each expression keeps a terminating zero.
  std::memset(page, 0, kNtxPageSize);
  PutU16(page + 0, signature);
  PutU16(page + 2, counter);
  PutU32(page + 4, root);
  PutU32(page + 8, freeList);
  PutU16(page + 12, itemSize);
  PutU16(page + 14, keySize);
  PutU16(page + 16, decimals);
  PutU16(page + 18, maxKeys);
  PutU16(page + 20, halfPage);
  std::memcpy(page + kNtxExprOffset, keyExpr.data(),
              std::min<size_t>(keyExpr.size(), kNtxExprSize - 1));
  page[kNtxUniqueOffset] = unique ? 1 : 0;
  PutU16(page + kNtxDescendingOffset, descending ? 1 : 0);
  // The FOR expression is stored only under the FOR signature; otherwise its area stays zero.
  if (signature == kNtxSignatureFor)
    std::memcpy(page + kNtxForOffset, forExpr.data(),
                std::min<size_t>(forExpr.size(), kNtxPageSize - kNtxForOffset - 1));
}

TNtxHeader TNtxHeader::Decode(const char* page, const std::string& fileName) {
  TNtxHeader h;
  h.signature = GetU16(page + 0);
  h.counter = GetU16(page + 2);
  h.root = GetU32(page + 4);
  h.freeList = GetU32(page + 8);
  h.itemSize = GetU16(page + 12);
  h.keySize = GetU16(page + 14);
  h.decimals = GetU16(page + 16);
  h.maxKeys = GetU16(page + 18);
  h.halfPage = GetU16(page + 20);
  // strnlen bounds an expression that has no terminator by its field size.
  h.keyExpr.assign(page + kNtxExprOffset, strnlen(page + kNtxExprOffset, kNtxExprSize));
  h.unique = page[kNtxUniqueOffset] != 0;
  // Descending is read from either of two offsets.
  h.descending = GetU16(page + kNtxDescendingOffset) != 0 || page[kNtxOldDescendingOffset] != 0;
  if (h.signature == kNtxSignatureFor)
    h.forExpr.assign(page + kNtxForOffset,
                     strnlen(page + kNtxForOffset, kNtxPageSize - kNtxForOffset));
  // The checks require the item size to be the key size plus the two 4-byte numbers, and the root
  // to lie past the header page. The last of maxKeys + 1 slots must also fit in the page.
  bool ok = (h.signature == kNtxSignature || h.signature == kNtxSignatureFor) && h.keySize >= 1 &&
            h.keySize <= 250 && h.itemSize == h.keySize + 8 && h.maxKeys >= 2 &&
            h.halfPage >= 1 && h.halfPage <= h.maxKeys / 2 && h.root >= kNtxPageSize &&
            NtxSlotOffset(h.maxKeys, h.itemSize, h.maxKeys + 1) <= static_cast<int>(kNtxPageSize);
  if (!ok) ThrowDbf(TDbfErrorKind::kIndex, msg::kIndexCorrupt, {fileName, "0"}, fileName);
  return h;
}

void TNtxPage::Encode(const TNtxHeader& h, char* out) const {
  std::memset(out, 0, kNtxPageSize);
  int n = Count();
  PutU16(out, static_cast<uint32_t>(n));
  // The offset table is written for all maxKeys + 1 slots, even when fewer items are used.
  for (int i = 0; i <= h.maxKeys; ++i)
    PutU16(out + 2 + 2 * i, static_cast<uint32_t>(NtxSlotOffset(h.maxKeys, h.itemSize, i)));
  // A page of n keys has n + 1 items; the last one carries only the rightmost child.
  for (int i = 0; i <= n; ++i) {
    const TNtxItem& it = items[static_cast<size_t>(i)];
    char* s = out + NtxSlotOffset(h.maxKeys, h.itemSize, i);
    PutU32(s, it.child);
    PutU32(s + 4, it.recno);
    CopyKeyBytes(s + 8, it.key.data(), std::min<size_t>(it.key.size(), h.keySize));
  }
}

TNtxPage TNtxPage::Decode(const char* in, uint32_t offset, const TNtxHeader& h,
                          const std::string& fileName) {
  auto corrupt = [&] {
    ThrowDbf(TDbfErrorKind::kIndex, msg::kIndexCorrupt, {fileName, std::to_string(offset)}, fileName);
  };
  TNtxPage p;
  p.offset = offset;
  int n = GetU16(in);
  // Every count and slot offset is checked before any bytes at that offset are read.
  if (n > h.maxKeys) corrupt();
  p.items.reserve(static_cast<size_t>(n) + 1);
  for (int i = 0; i <= n; ++i) {
    int o = GetU16(in + 2 + 2 * i);
    if (o < 2 || o + h.itemSize > static_cast<int>(kNtxPageSize)) corrupt();
    p.items.push_back(TNtxItem{GetU32(in + o), GetU32(in + o + 4), std::string(in + o + 8, h.keySize)});
  }
  // A leaf has no child references at all, a branch one in every slot: a page with both would be
  // taken for a leaf holding its branch keys.
  const bool leaf = p.items[0].child == 0;
  for (int i = 1; i <= n; ++i)
    if ((p.items[static_cast<size_t>(i)].child == 0) != leaf) corrupt();
  return p;
}

}  // namespace tallimo::dbf
