// The device tree handed to the kernel: chosen, built in a fresh 2 MiB allocation, given the
// command line and the memory-map placeholders, and then the exit from boot services.
#ifndef ZARVO_STUB_DEVICE_TREE_H
#define ZARVO_STUB_DEVICE_TREE_H

#include <cstdint>

#include "stub/efi.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// The size of handoff_device_tree's allocation; no tree of the hand-off grows past it.
constexpr uint32_t handoff_tree_allocation = 0x200000;

// The firmware's own tree (configuration table EFI_DTB_TABLE_GUID) when its header and its
// structure block are sound, with its total size; else null, and *size is untouched.
void* tree_from_configuration_table(uint32_t* size);

// Fills the hand-off tree in `tree` (handoff_tree_allocation bytes) from `source` (null: a
// generated tree): no memory reservations, "/chosen" with the command line, the system table
// and the memory-map placeholders. False when construction failed (its reason printed for a
// bad, truncated or damaged source).
bool build_handoff_device_tree(void* tree, const void* source, uint32_t source_size,
                               const char* command_line);

EFI_STATUS complete_boot_handoff(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                                 uint32_t kernel_image_address, const char* command_line);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
