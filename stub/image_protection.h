// Read-only, executable code and non-executable data for a memory region, through the
// firmware's memory-attribute protocol. Offered to the stub; the boot sequence does not use it.
#ifndef ZARVO_STUB_IMAGE_PROTECTION_H
#define ZARVO_STUB_IMAGE_PROTECTION_H

#include <cstdint>

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// The code part is [start, start + code_size), the data part the rest up to start + size.
// Without the protocol nothing happens; other failures are warnings and end the routine.
void protect_image_region(uint32_t start, uint32_t size, uint32_t code_size);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
