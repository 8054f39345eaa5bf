// DBT memo files (the 512-byte block form of version-0x83 tables).
//
//   block 0:  next free block (uint32 LE) | 4 zero bytes | base name, zero padded | zeros
//   a text:   from a block boundary: the bytes, 0x1A 0x1A, zeros to the end of its last block
//
// A text is read up to its first 0x1A, at most kMaxMemoLength bytes. A new text goes to the next
// free block; a rewritten text stays in its blocks when it fits them, else it moves. Blocks of a
// replaced text are never freed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dbf/DiskFile.h"
#include "dbf/LockProtocol.h"

namespace tallimo::dbf {

class TDbfMemo {
 public:
  static constexpr uint32_t kBlockSize = 512;
  static constexpr uint32_t kMaxMemoLength = 65519;
  static constexpr uint32_t kNameOffset = 8;

  // Writes a new memo file: the header (next free block 1, baseName at offset 8, cut to 503
  // bytes) and one 0x1A byte, 513 bytes in all. Replaces any file of that name.
  static void CreateFile(const std::string& path, std::string_view baseName);

  // Opens an existing memo file (found case-insensitively). Throws "File %s could not be found".
  void Open(const std::string& path, TOpenMode mode);
  void Close() { file_.Close(); }
  bool IsOpen() const { return file_.IsOpen(); }
  TDiskFile& File() { return file_; }
  const std::string& FileName() const { return file_.FileName(); }

  // The text starting at block (bytes as stored). Block 0 gives "". A block at or past the end of
  // the file throws "Error on Read of file %s".
  std::string Read(uint32_t block);
  // Length of the text at block (see Read); 0 for block 0.
  uint32_t Length(uint32_t block);

  // Writes text for a field that refers to oldBlock (0: none) and returns the first block to store
  // in the field (0 for an empty text, which writes nothing). On a shared file the memo write lock
  // of the protocol is taken with retries ("Can not Lock file %s" when refused), then a write lock
  // on byte 0 (the next-free-block counter, which the other programs lock around their
  // allocations) in the same way; both are released after.
  uint32_t Write(uint32_t oldBlock, std::string_view text, TLockProtocol protocol);

  // Next free block from the header.
  uint32_t NextFreeBlock();

 private:
  TDiskFile file_;
};

}  // namespace tallimo::dbf

