// CRC-32 of the .xz format: reflected polynomial 0xEDB88320, running value inverted before
// and after. The lookup table lives in the decompressor's bss and is rebuilt per decoding.
#ifndef ZARVO_DECOMPRESS_XZ_CRC32_H
#define ZARVO_DECOMPRESS_XZ_CRC32_H

#include <cstdint>

namespace xz {

void crc32_fill_table(uint32_t* table);

// CRC-32 of data, continuing from previous (0 for a fresh value).
uint32_t crc32(const uint32_t* table, const uint8_t* data, uint32_t size, uint32_t previous = 0);

}  // namespace xz

#endif
