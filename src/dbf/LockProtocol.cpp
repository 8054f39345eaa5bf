// The byte ranges of the lock protocols.
#include "dbf/LockProtocol.h"

namespace tallimo::dbf {

namespace {
// ClipLock places record n at this base plus n. Its append and index-update ranges use the base
// byte itself.
constexpr uint64_t kClipBase = 1000000000ULL;
}

TLockRange RecordLockRange(TLockProtocol p, uint32_t recno, bool indexOpen, uint32_t headerLength,
                           uint32_t recordLength) {
  switch (p) {
    case TLockProtocol::ClipLock:
      return {kClipBase + recno, 1};
    case TLockProtocol::DB4Lock:
      // DB4Lock counts down, so record 1 locks 0xEFFFFFFD, below the append byte 0xEFFFFFFF.
      return {0xEFFFFFFEULL - recno, 1};
    case TLockProtocol::Default:
    case TLockProtocol::FoxLock:
      break;
  }
  if (indexOpen) return {0x7FFFFFFEULL - recno, 1};
  // The record number is widened first so the product is 64-bit. Header 130, length 50, record 3
  // gives 0x40000000 + 130 + 100.
  return {0x40000000ULL + headerLength + (static_cast<uint64_t>(recno) - 1) * recordLength, 1};
}

TLockRange AppendLockRange(TLockProtocol p) {
  switch (p) {
    case TLockProtocol::ClipLock:
      return {kClipBase, 1};
    case TLockProtocol::DB4Lock:
      return {0xEFFFFFFFULL, 1};
    default:
      return {0x7FFFFFFEULL, 1};
  }
}

TLockRange TableLockRange(TLockProtocol p) {
  switch (p) {
    case TLockProtocol::ClipLock:
      // Covers base through 2 × base − 1, which contains every ClipLock record byte base + n for n
      // below 1000000000.
      return {kClipBase, kClipBase};
    case TLockProtocol::DB4Lock:
      return {0x40000000ULL, 0xB0000000ULL};
    default:
      return {0x40000000ULL, 0x3FFFFFFFULL};
  }
}

TLockRange IndexUpdateLockRange(TLockProtocol p) {
  switch (p) {
    case TLockProtocol::ClipLock:
      return {kClipBase, 1};
    case TLockProtocol::DB4Lock:
      return {0xEFFFFFFEULL, 2};
    default:
      return {0x7FFFFFFDULL, 1};
  }
}

// Memo writes lock the same bytes as index updates, but on the memo file.
TLockRange MemoWriteLockRange(TLockProtocol p) { return IndexUpdateLockRange(p); }

}  // namespace tallimo::dbf
