// Seed material for the kernel's random number generator.
#ifndef ZARVO_STUB_RANDOM_SEED_H
#define ZARVO_STUB_RANDOM_SEED_H

#include <cstdint>

#include "stub/efi.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// Published under seed_handoff_guid in EfiACPIReclaimMemory pool: the count, then that many
// seed bytes (the allocation may be longer).
struct seed_record {
  uint32_t count;
};  // the seed follows at offset 4
constexpr uint32_t seed_header_size = 4;
constexpr uint32_t rng_seed_bytes = 32;
// A seed table of an earlier boot stage is taken over up to this count.
constexpr uint32_t previous_seed_limit = 512;

EFI_STATUS publish_random_seed();
// `length` bytes from the firmware's EFI_RNG_PROTOCOL, default algorithm.
EFI_STATUS rng_protocol_fill(uint32_t length, uint8_t* buffer);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
