// CRC-32, one table lookup a byte.
#include "decompress/xz_crc32.h"

namespace xz {

void crc32_fill_table(uint32_t* table) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int step = 0; step < 8; ++step) {
      uint32_t shifted_out = value & 1;
      value >>= 1;
      if (shifted_out != 0) value ^= 0xedb88320u;
    }
    table[i] = value;
  }
}

uint32_t crc32(const uint32_t* table, const uint8_t* data, uint32_t size, uint32_t previous) {
  uint32_t crc = ~previous;
  for (uint32_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace xz
