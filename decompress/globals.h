// The decompressor's variables and how compiled code reaches them.
//
// In the image the variables live in the bss and every access goes through
// global_offset_table, whose ten words the start-up tail moves to run-time addresses before
// any decompression code runs. On the host (tools and tests) they are ordinary variables.
#ifndef ZARVO_DECOMPRESS_GLOBALS_H
#define ZARVO_DECOMPRESS_GLOBALS_H

#include <cstdint>

#include "image/layout.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

extern "C" {
// Definitions in decompress/unpack.cpp; reach them only through the accessors below.
extern uint32_t heap_limit;
extern uint32_t heap_base;
extern uint32_t output_address;
extern uint32_t boot_machine_type;
extern int32_t heap_live_count;
extern uint32_t heap_next;
extern uint32_t crc32_lookup_table[256];

[[noreturn]] void halt_with_message(const char* message);

#if ZARVO_IMAGE
extern uint32_t global_offset_table[GOT_WORDS];
extern const uint8_t payload_start[];
extern const uint8_t payload_end[];
#endif
}

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

namespace decompressor {

#if ZARVO_IMAGE
template <typename T>
inline T* through_offset_table(unsigned byte_offset) {
  return reinterpret_cast<T*>(global_offset_table[byte_offset / 4]);
}
inline uint32_t& heap_limit_ref() { return *through_offset_table<uint32_t>(GOT_HEAP_LIMIT); }
inline uint32_t& heap_base_ref() { return *through_offset_table<uint32_t>(GOT_HEAP_BASE); }
inline uint32_t& output_address_ref() { return *through_offset_table<uint32_t>(GOT_OUTPUT_ADDRESS); }
inline uint32_t& boot_machine_type_ref() { return *through_offset_table<uint32_t>(GOT_BOOT_MACHINE_TYPE); }
inline int32_t& heap_live_count_ref() { return *through_offset_table<int32_t>(GOT_HEAP_LIVE_COUNT); }
inline uint32_t& heap_next_ref() { return *through_offset_table<uint32_t>(GOT_HEAP_NEXT); }
inline uint32_t* crc32_table() { return through_offset_table<uint32_t>(GOT_CRC32_TABLE); }
inline const uint8_t* payload_begin() { return through_offset_table<const uint8_t>(GOT_PAYLOAD_START); }
inline const uint8_t* payload_finish() { return through_offset_table<const uint8_t>(GOT_PAYLOAD_END); }
using halt_routine = void (*)(const char*);
inline halt_routine halt_through_table() {
  return reinterpret_cast<halt_routine>(global_offset_table[GOT_HALT_WITH_MESSAGE / 4]);
}
#else
inline uint32_t& heap_limit_ref() { return heap_limit; }
inline uint32_t& heap_base_ref() { return heap_base; }
inline uint32_t& output_address_ref() { return output_address; }
inline uint32_t& boot_machine_type_ref() { return boot_machine_type; }
inline int32_t& heap_live_count_ref() { return heap_live_count; }
inline uint32_t& heap_next_ref() { return heap_next; }
inline uint32_t* crc32_table() { return crc32_lookup_table; }
#endif

}  // namespace decompressor

#endif
