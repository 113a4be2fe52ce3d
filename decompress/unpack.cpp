// The decompression driver, the bump heap over decompression_heap and the halt path.
#include "decompress/decompress.h"
#include "decompress/globals.h"

extern "C" {

// The decompressor's variables: the whole bss of the image.
uint32_t heap_limit;
uint32_t heap_base;
uint32_t output_address;
uint32_t boot_machine_type;
int32_t heap_live_count;
uint32_t heap_next;
uint32_t crc32_lookup_table[256];

#if !ZARVO_IMAGE
// Host runs only: how far the heap reached, for the decode tool and the tests.
uint32_t heap_high_water_mark;
#endif

static void write_text(const char* text) {
  while (*text != '\0') {
    character_output(static_cast<uint8_t>(*text));
    ++text;
  }
}

void halt_with_message(const char* message) {
  write_text("\n\n");
  write_text(message);
  write_text("\n\n -- System halted");
  for (;;) {
  }
}

void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

void report_buffer_overflow() { halt_with_message("detected buffer overflow"); }

void* heap_alloc(int32_t size) {
  using namespace decompressor;
  if (size < 0) return nullptr;
  uint32_t p = heap_next_ref() != 0 ? heap_next_ref() : heap_base_ref();
  if (p > UINT32_MAX - 7) return nullptr;
  uint32_t block = (p + 7) & ~uint32_t{7};
  if (block > UINT32_MAX - static_cast<uint32_t>(size)) return nullptr;  // would wrap past 4 GiB
  uint32_t end = block + static_cast<uint32_t>(size);
  heap_next_ref() = end;
  if (end > heap_limit_ref() - 1) return nullptr;
  heap_live_count_ref() += 1;
#if !ZARVO_IMAGE
  if (end - heap_base_ref() > heap_high_water_mark) heap_high_water_mark = end - heap_base_ref();
#endif
  return reinterpret_cast<void*>(static_cast<uintptr_t>(block));
}

void heap_release(void*) {
  using namespace decompressor;
  heap_live_count_ref() -= 1;
  if (heap_live_count_ref() == 0) heap_next_ref() = heap_base_ref();
}

#if ZARVO_IMAGE
static uint32_t read_size_word(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

int32_t unpack_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end, uint32_t machine_type) {
  using namespace decompressor;
  output_address_ref() = output;
  heap_base_ref() = heap_start;
  heap_limit_ref() = heap_end;
  boot_machine_type_ref() = machine_type;

  write_text("Uncompressing Zarvo...");
  const uint8_t* input = payload_begin();
  uint32_t input_size = static_cast<uint32_t>(payload_finish() - input);
  // The stream may not write past the size the image declares: the kernel range ends there.
  uint32_t kernel_size = read_size_word(payload_finish() - 4);
  int32_t r = decode_xz_bounded(input, input_size, reinterpret_cast<uint8_t*>(output), kernel_size,
                                halt_through_table());
  if (r != 0) halt_with_message("decompressor returned an error");
  write_text(" done, booting the kernel.\n");
  return 0;
}
#endif

// Integer-division support reports a zero divisor here, in both subsystems.
#if ZARVO_IMAGE
int __aeabi_idiv0(int) { report_division_by_zero(); }
long long __aeabi_ldiv0(long long) { report_division_by_zero(); }
#endif
}
