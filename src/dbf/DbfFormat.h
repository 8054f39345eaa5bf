// The layout of a DBF table file: the fixed header and the field descriptors, each with one
// encode/decode pair. All integers are little-endian.
//
//   header (32 bytes):
//     0 version | 1..3 date of the last header write (yy mod 100, mm, dd) | 4 record count (u32) |
//     8 header length (u16) | 10 record length (u16) | 12..14 kept | 15 scramble flag |
//     16 change stamp (u32) | 20 user number (u32) | 24..27 kept | 28 table flags | 29..31 kept
//   field descriptor (32 bytes, one per field, from offset 32):
//     0 name (11, zero padded) | 11 type letter | 12..15 kept | 16 width |
//     17 decimals (type C: the high byte of the width) | 18..31 kept
//   0x0D after the last descriptor, then the records, then 0x1A.
//
// The header length is 32 + 32 × fields + 1; the record length is 1 (the deletion flag) + the
// widths. The record count used for reading is always (file length - header length) / record
// length; bytes 4..7 are written for the other programs.
#pragma once

#include <cstdint>
#include <string>

namespace tallimo::dbf {

inline constexpr uint32_t kDbfHeaderSize = 32;      // fixed part of the header
inline constexpr uint32_t kDbfDescriptorSize = 32;  // one field descriptor
inline constexpr uint8_t kDbfTerminator = 0x0D;     // after the last descriptor
inline constexpr uint8_t kDbfEndOfFile = 0x1A;      // after the last record
inline constexpr uint8_t kDbfVersionPlain = 0x03;
inline constexpr uint8_t kDbfVersionMemo = 0x83;
inline constexpr uint32_t kDbfNameSize = 11;        // name bytes of a descriptor
inline constexpr uint32_t kDbfMaxNameLength = 10;   // characters of a name as written

// True for the version bytes the engine opens (0x03, 0x04, 0x30, 0x83, 0x8B, 0xF5).
bool AcceptedDbfVersion(uint8_t version);

struct TDbfHeader {
  uint8_t version = kDbfVersionPlain;
  uint8_t year = 0;   // years since 1900, mod 100 as written
  uint8_t month = 0;
  uint8_t day = 0;
  uint32_t recordCount = 0;
  uint16_t headerLength = 0;
  uint16_t recordLength = 0;
  uint8_t scrambled = 0;   // byte 15: non-zero for a scrambled table
  uint32_t stamp = 0;      // change stamp
  uint32_t userId = 0;
  uint8_t tableFlags = 0;  // byte 28
  uint8_t kept[kDbfHeaderSize] = {};  // the bytes as read: Encode keeps the unnamed ones

  // Writes the 32 header bytes.
  void Encode(uint8_t* out) const;
  // Reads 32 header bytes. Checks nothing: the table checks the version and the lengths.
  static TDbfHeader Decode(const uint8_t* in);
};

struct TDbfDescriptor {
  std::string name;  // up to the first zero byte (11 at most), trailing spaces removed
  char type = 'C';   // upper case
  uint32_t width = 0;
  uint32_t decimals = 0;  // 0 for type C

  // Writes the 32 descriptor bytes: the name cut to 10 characters, C widths over two bytes.
  // REQUIRES: width ≤ 65535 for C, ≤ 255 (with decimals ≤ 255) for the others.
  void Encode(uint8_t* out) const;
  // Reads 32 descriptor bytes; the type letter is upper-cased.
  static TDbfDescriptor Decode(const uint8_t* in);
};

}  // namespace tallimo::dbf
