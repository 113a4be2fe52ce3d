// Test stand-in for the .xz decoder, linked only into the HYP tests' kit while the image carries
// the refusing placeholder: it "decodes" by copying the raw kernel that the harness placed at
// kernel_stash_address, so that the start-up paths can be run to the kernel entry.
#include "decompress/decompress.h"

namespace {
constexpr uint32_t kernel_stash_address = 0x50000000;
}

extern "C" int32_t decode_xz_bounded(const uint8_t*, uint32_t, uint8_t* output, uint32_t output_limit,
                                     xz_error_callback) {
  const volatile uint8_t* stash = reinterpret_cast<const volatile uint8_t*>(kernel_stash_address);
  for (uint32_t i = 0; i < output_limit; ++i) output[i] = stash[i];
  return 0;
}

extern "C" int32_t decode_xz_in_memory(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                       xz_error_callback on_error) {
  return decode_xz_bounded(input, input_size, output, 0, on_error);
}
