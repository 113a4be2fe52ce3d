// The initrd handed to the kernel: where it lies and how long it is.
#ifndef ZARVO_STUB_INITRD_H
#define ZARVO_STUB_INITRD_H

#include <cstdint>

#include "stub/efi.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// Published under ZARVO_EFI_INITRD_MEDIA_GUID, 8 bytes of EfiLoaderData pool.
struct initrd_record {
  uint32_t address;
  uint32_t size;
};
static_assert(sizeof(initrd_record) == 8);

// The device path on which firmware offers an initrd through LoadFile2: one vendor media node
// carrying ZARVO_EFI_INITRD_MEDIA_GUID, then the end node.
constexpr uint32_t vendor_media_initrd_path_size = 24;
extern const uint8_t vendor_media_initrd_path[vendor_media_initrd_path_size];

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
