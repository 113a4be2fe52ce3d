// CRC-32, one table lookup a byte.
#include "decompress/xz_crc32.h"

#include <cstdint>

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

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are folded in little-endian order");

// A word at an address known to be a multiple of four: one load even where unaligned ones
// are not allowed.
using aliased_word = uint32_t __attribute__((may_alias));
static inline uint32_t aligned_word(const uint8_t* p) {
  return *static_cast<const aliased_word*>(__builtin_assume_aligned(p, 4));
}

uint32_t crc32(const uint32_t* table, const uint8_t* data, uint32_t size, uint32_t previous) {
  uint32_t crc = ~previous;
  // Bytes up to a word boundary, then two words at a time: each word's four bytes enter the
  // running value at once and leave it through four lookups.
  while (size != 0 && (reinterpret_cast<uintptr_t>(data) & 3) != 0) {
    crc = table[(crc ^ *data++) & 0xff] ^ (crc >> 8);
    --size;
  }
  for (; size >= 8; size -= 8, data += 8) {
#pragma GCC unroll 2
    for (int half = 0; half < 8; half += 4) {
      crc ^= aligned_word(data + half);
      crc = table[crc & 0xff] ^ (crc >> 8);
      crc = table[crc & 0xff] ^ (crc >> 8);
      crc = table[crc & 0xff] ^ (crc >> 8);
      crc = table[crc & 0xff] ^ (crc >> 8);
    }
  }
  while (size-- != 0) crc = table[(crc ^ *data++) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace xz
