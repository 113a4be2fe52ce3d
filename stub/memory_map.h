// The firmware's memory map and its page allocator, as the stub uses them.
//
// A memory_map_record is one pool block: a 24-byte header, then the descriptors as
// GetMemoryMap wrote them, one every descriptor_size bytes (which may be more than the
// stub's own EFI_MEMORY_DESCRIPTOR). Published, it is the kernel's final memory map.
// Addresses here are 32-bit physical addresses; pages are 4 KiB.
#ifndef ZARVO_STUB_MEMORY_MAP_H
#define ZARVO_STUB_MEMORY_MAP_H

#include <cstdint>

#include "stub/efi.h"
#include "stub/stub.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

struct memory_map_record {
  uint32_t map_size;            // valid descriptor bytes; the in-out size of a fill
  uint32_t descriptor_size;     // stride between descriptors
  uint32_t descriptor_version;
  uint32_t map_key;             // what ExitBootServices needs
  uint32_t capacity;            // descriptor bytes the block holds
  uint32_t reserved;
};
static_assert(sizeof(memory_map_record) == 24);

constexpr uint32_t memory_map_spare_descriptors = 32;
// The smallest descriptor the UEFI specification allows; a firmware that reports a smaller
// stride cannot be walked.
constexpr uint32_t minimum_descriptor_size = sizeof(EFI_MEMORY_DESCRIPTOR);
static_assert(minimum_descriptor_size == 40);
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;

extern EFI_GUID memory_map_table_guid;  // memory_map_handoff_guid, in ".data"

// A 32-bit physical address as a pointer, and back. The stub runs identity-mapped.
inline uint8_t* physical_pointer(uint32_t address) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
}

inline uint8_t* memory_map_descriptors(memory_map_record* record) {
  return reinterpret_cast<uint8_t*>(record) + sizeof(memory_map_record);
}

// A descriptor read from, or VirtualStart written to, an array laid out at the firmware's
// stride. The stride need not keep 64-bit fields aligned, so the bytes are copied.
EFI_MEMORY_DESCRIPTOR read_memory_descriptor(const uint8_t* at);
void write_virtual_start(uint8_t* at, uint64_t virtual_start);

// The memory map in a fresh record with room for 32 more descriptors. Published: pool
// EfiACPIReclaimMemory, installed under memory_map_handoff_guid before it is filled.
EFI_STATUS capture_memory_map(memory_map_record** record, bool publish);

// The map size and descriptor size that a fill reported are believable: the stride is at
// least a UEFI descriptor and the map fits the record.
bool memory_map_fill_is_sound(UINTN map_size, UINTN descriptor_size, uint32_t capacity);

// EfiLoaderData pages wherever the firmware likes, the last byte at or below `limit` (taken as
// either the last usable byte or the first byte above).
EFI_STATUS claim_pages_below_limit(uint32_t size, uint32_t* address, uint32_t limit);

// Frees the pages covering `size` bytes at `address`; a size of 0 frees nothing.
void release_page_span(uint32_t size, uint32_t address);

// Claims `size` bytes of free conventional memory by first fit in map order, at `alignment`
// (at least 4 KiB) and at or above `lowest`. Never hands out memory reaching past 4 GiB.
EFI_STATUS first_fit_pages_above(uint32_t size, uint32_t alignment, uint32_t* address,
                                 uint32_t lowest);

// Copies an image to new pages, at `preferred` when free, else by first fit. The old pages are
// kept. Nothing in the boot sequence calls it.
EFI_STATUS move_image_to_new_pages(uint32_t* image_address, uint32_t image_size,
                                   uint32_t allocation_size, uint32_t preferred,
                                   uint32_t alignment, uint32_t lowest);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
