// libFuzzer target: any input through decode_xz_bounded with the real 64 KiB heap and the
// output bounded. AddressSanitizer catches reads past the input and writes past the output;
// the decoder must also give its heap back and report exactly one message on failure.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decompress/decompress.h"
#include "decompress/globals.h"
#include "decompress/host_heap.h"

namespace {
constexpr uint32_t output_bound = 1u << 20;
int messages;
void count_message(const char* message) {
  if (std::strlen(message) == 0) std::abort();
  ++messages;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint8_t* output = new uint8_t[output_bound];
  if (size > 0xffffffffu) return 0;
  if (decompressor::install_host_heap() == nullptr) std::abort();
  messages = 0;
  int32_t r = decode_xz_bounded(data, static_cast<uint32_t>(size), output, output_bound, count_message);
  if (r != 0 && r != -1) std::abort();
  if ((r == 0) != (messages == 0) || messages > 1) std::abort();
  if (decompressor::heap_live_count_ref() != 0) std::abort();
  if (decompressor::heap_next_ref() != decompressor::heap_base_ref()) std::abort();
  return 0;
}
