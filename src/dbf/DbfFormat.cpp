// The table file's header and field descriptors.
#include "dbf/DbfFormat.h"

#include <algorithm>
#include <cstring>

#include "dbf/Coding.h"

namespace tallimo::dbf {

bool AcceptedDbfVersion(uint8_t v) {
  // Only these six version bytes are accepted.
  return v == 0x03 || v == 0x04 || v == 0x30 || v == 0x83 || v == 0x8B || v == 0xF5;
}

void TDbfHeader::Encode(uint8_t* out) const {
  // Starting from the kept copy writes back every header byte the struct does not model unchanged;
  // the known fields then overwrite their own bytes.
  std::memcpy(out, kept, kDbfHeaderSize);
  out[0] = version;
  out[1] = year;
  out[2] = month;
  out[3] = day;
  PutU32(out + 4, recordCount);
  PutU16(out + 8, headerLength);
  PutU16(out + 10, recordLength);
  out[15] = scrambled;
  PutU32(out + 16, stamp);
  PutU32(out + 20, userId);
  out[28] = tableFlags;
}

TDbfHeader TDbfHeader::Decode(const uint8_t* in) {
  TDbfHeader h;
  std::memcpy(h.kept, in, kDbfHeaderSize);
  h.version = in[0];
  h.year = in[1];
  h.month = in[2];
  h.day = in[3];
  h.recordCount = GetU32(in + 4);
  h.headerLength = GetU16(in + 8);
  h.recordLength = GetU16(in + 10);
  h.scrambled = in[15];
  h.stamp = GetU32(in + 16);
  h.userId = GetU32(in + 20);
  h.tableFlags = in[28];
  return h;
}

namespace {
char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

void TDbfDescriptor::Encode(uint8_t* out) const {
  // The zero fill leaves a shorter name NUL-padded; a longer one is cut to kDbfMaxNameLength.
  std::memset(out, 0, kDbfDescriptorSize);
  std::memcpy(out, name.data(), std::min<size_t>(name.size(), kDbfMaxNameLength));
  out[11] = static_cast<uint8_t>(type);
  if (type == 'C') {
    // A C field's width spans bytes 16 and 17 as one 16-bit value; other types keep width and
    // decimals in one byte each.
    PutU16(out + 16, width);
  } else {
    out[16] = static_cast<uint8_t>(width);
    out[17] = static_cast<uint8_t>(decimals);
  }
}

TDbfDescriptor TDbfDescriptor::Decode(const uint8_t* in) {
  TDbfDescriptor d;
  size_t len = 0;
  while (len < kDbfNameSize && in[len] != 0) ++len;
  d.name.assign(reinterpret_cast<const char*>(in), len);
  while (!d.name.empty() && d.name.back() == ' ') d.name.pop_back();
  d.type = UpperAscii(static_cast<char>(in[11]));
  if (d.type == 'C') {
    // The decimals byte becomes the width's high byte: 44 in byte 16 and 1 in byte 17 give width
    // 300.
    d.width = GetU16(in + 16);
    d.decimals = 0;
  } else {
    d.width = in[16];
    d.decimals = in[17];
  }
  return d;
}

}  // namespace tallimo::dbf
