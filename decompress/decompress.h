// The decompression driver, its heap and the halt path.
#ifndef ZARVO_DECOMPRESS_DECOMPRESS_H
#define ZARVO_DECOMPRESS_DECOMPRESS_H

#include <cstdint>

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

extern "C" {
using xz_error_callback = void (*)(const char* message);

// One .xz stream from input into output (also the dictionary). Working memory from heap_alloc.
// 0 on success; on failure the callback gets the message, then -1.
int32_t decode_xz_in_memory(const uint8_t* input, uint32_t input_size, uint8_t* output,
                            xz_error_callback on_error);

// As above with the output bounded: writing past output + output_limit is corrupt data.
int32_t decode_xz_bounded(const uint8_t* input, uint32_t input_size, uint8_t* output,
                          uint32_t output_limit, xz_error_callback on_error);

void* heap_alloc(int32_t size);
void heap_release(void* block);

int32_t unpack_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end, uint32_t machine_type);

void character_output(uint8_t c);
[[noreturn]] void halt_with_message(const char* message);
[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_buffer_overflow();
}

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
