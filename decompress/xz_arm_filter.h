// The ARM branch filter (BCJ) of the .xz format, decoding direction, start offset 0.
#ifndef ZARVO_DECOMPRESS_XZ_ARM_FILTER_H
#define ZARVO_DECOMPRESS_XZ_ARM_FILTER_H

#include <cstdint>

namespace xz {

// Converts the BL targets of a whole block back from absolute to relative, in place. The
// block's first byte is filter position 0; a tail shorter than one instruction stays as it is.
void arm_filter_decode(uint8_t* block, uint32_t size);

}  // namespace xz

#endif
