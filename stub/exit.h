// Leaving boot services with a final memory map, virtual addresses for the runtime services,
// and the call into the start-up code.
#ifndef ZARVO_STUB_EXIT_H
#define ZARVO_STUB_EXIT_H

#include <cstdint>

#include "stub/efi.h"
#include "stub/memory_map.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// What complete_boot_handoff lends the exit callback.
struct handoff_callback_context {
  memory_map_record* record;         // stored by the callback each time it runs
  uint8_t* runtime_descriptor_list;  // null when virtual mapping is skipped
  uint32_t runtime_count;            // descriptors in the list, counted by the callback
  void* handoff_device_tree;
  uint32_t list_capacity;            // bytes the list holds; never written past
};

// Runtime regions get virtual addresses one after another from here up, in map order.
constexpr uint64_t runtime_virtual_base = 0x20000000;

// Runs after the final map is taken and before each ExitBootServices: it may neither
// allocate, free, print nor call any boot service.
typedef EFI_STATUS (*exit_callback)(memory_map_record* record, void* context);

// A pool buffer as large as the memory map is now, for the runtime descriptors handed to
// SetVirtualAddressMap, with the descriptor size and version reported with that size.
EFI_STATUS alloc_runtime_descriptor_list(uint8_t** list, uint32_t* capacity,
                                         uint32_t* descriptor_size, uint32_t* descriptor_version);

// Publishes the final memory map, runs the callback and leaves boot services, refreshing the
// map once when the first map key has gone stale. EFI_SUCCESS: boot services are gone.
EFI_STATUS exit_with_final_memory_map(EFI_HANDLE image_handle, void* context,
                                      exit_callback callback);

// The callback: virtual addresses into the map and the list, and the map's location and
// shape into the "/chosen" placeholders of the hand-off tree.
EFI_STATUS write_memory_map_into_chosen(memory_map_record* record, void* context);

// Gives every runtime descriptor its VirtualStart (its PhysicalStart when virtual mapping is
// skipped) and copies it to the list. False when the list could not take them all; it is
// never written past `list_capacity` bytes.
bool assign_runtime_virtual_addresses(uint8_t* first, uint32_t map_size, uint32_t descriptor_size,
                                      uint8_t* list, uint32_t list_capacity, uint32_t* count);

// Disconnects PCI drivers and stops bus mastering before the final memory map, when the
// "efi" option asked for it. Its outcome does not matter.
void stop_pci_bus_mastering();

// After a successful exit: SetVirtualAddressMap unless skipped, the exit half of the
// processor-state record, and the start-up code. Returns only on the host.
EFI_STATUS enter_kernel_after_exit(uint32_t kernel_image_address, handoff_callback_context* context,
                                   uint32_t descriptor_size, uint32_t descriptor_version);

// The start-up code's entry for the UEFI road (startup/kernel_entry.S).
#if ZARVO_IMAGE
extern "C" [[noreturn]] void uefi_handoff_entry(uint32_t kernel_image_address, uint32_t tree,
                                                uint32_t tree_size);
#else
// Host builds: a stand-in that records its arguments and returns (stub/handoff_entry.host.cpp).
extern "C" void uefi_handoff_entry(uint32_t kernel_image_address, uint32_t tree,
                                   uint32_t tree_size);
struct handoff_entry_call {
  uint32_t kernel_image_address;
  uint32_t tree;
  uint32_t tree_size;
};
extern handoff_entry_call last_handoff_entry_call;
extern unsigned handoff_entry_calls;
#endif

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
