// Placeholder until the decoder lands: refuses every stream.
#include "decompress/decompress.h"

// Calls on_error unconditionally, so it must not be null; neither buffer is touched.
extern "C" int32_t decode_xz_bounded(const uint8_t*, uint32_t, uint8_t*, uint32_t, xz_error_callback on_error) {
  on_error("Bug in the XZ decompressor");
  return -1;
}

extern "C" int32_t decode_xz_in_memory(const uint8_t* input, uint32_t input_size, uint8_t* output,
                                       xz_error_callback on_error) {
  // This signature carries no output size, so the largest uint32_t is passed as capacity.
  return decode_xz_bounded(input, input_size, output, 0xffffffffu, on_error);
}
