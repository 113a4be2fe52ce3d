// ARM branch filter: the encoder turned each BL offset into an absolute target so that calls
// to one routine compress alike; this undoes it.
//
// The filter runs over a block only once LZMA2 has decoded all of it: the output is also the
// LZMA2 dictionary, and later matches of the block must still see the filtered bytes.
#include "decompress/xz_arm_filter.h"

namespace xz {

void arm_filter_decode(uint8_t* block, uint32_t size) {
  if (size < 4) return;
  uint8_t* const last = block + (size - 4);
  // Most words are no BL: the test of their top byte is unrolled.
#pragma GCC unroll 4
  for (uint8_t* word = block; word <= last; word += 4) {
    if (word[3] != 0xeb) continue;  // BL, condition "always"
    uint32_t target = (uint32_t{word[2]} << 16 | uint32_t{word[1]} << 8 | word[0]) << 2;
    uint32_t offset = (target - (static_cast<uint32_t>(word - block) + 8)) >> 2;  // the pc reads 8 bytes ahead
    word[0] = static_cast<uint8_t>(offset);
    word[1] = static_cast<uint8_t>(offset >> 8);
    word[2] = static_cast<uint8_t>(offset >> 16);
  }
}

}  // namespace xz
