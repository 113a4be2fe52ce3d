// The exit from boot services and the runtime services' virtual addresses.
#include "stub/exit.h"

#include <libfdt.h>

#include "lib/stack_guard.h"
#include "lib/string.h"
#include "stub/cpu_state.h"
#include "stub/stub.h"

namespace {

constexpr uint64_t small_alignment = 0x10000;
constexpr uint64_t large_alignment = 0x200000;
constexpr uint64_t no_virtual_address = ~0ull;

// The refresh after a stale map key: the same record, filled again. After the first refusal
// only GetMemoryMap and ExitBootServices may be called. The record's own fields are the
// outputs: what a failing call leaves alone keeps its value.
EFI_STATUS refresh_memory_map(memory_map_record* record) {
  UINTN map_size = record->capacity, map_key = record->map_key,
        descriptor_size = record->descriptor_size;
  UINT32 descriptor_version = record->descriptor_version;
  record->map_size = record->capacity;
  EFI_STATUS status = efi_boot_services()->GetMemoryMap(
      &map_size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(memory_map_descriptors(record)), &map_key,
      &descriptor_size, &descriptor_version);
  record->map_size = static_cast<uint32_t>(map_size);
  record->map_key = static_cast<uint32_t>(map_key);
  record->descriptor_size = static_cast<uint32_t>(descriptor_size);
  record->descriptor_version = descriptor_version;
  if (status == EFI_SUCCESS && !memory_map_fill_is_sound(map_size, descriptor_size, record->capacity)) {
    return EFI_LOAD_ERROR;
  }
  return status;
}

void put_be32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

EFI_STATUS alloc_runtime_descriptor_list(uint8_t** list, uint32_t* capacity,
                                         uint32_t* descriptor_size, uint32_t* descriptor_version) {
  EFI_BOOT_SERVICES* boot = efi_boot_services();
  UINTN map_size = 0, map_key = 0, stride = 0;
  UINT32 version = 0;
  EFI_STATUS status = boot->GetMemoryMap(&map_size, nullptr, &map_key, &stride, &version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  if (stride < minimum_descriptor_size || stride > UINT32_MAX || map_size > UINT32_MAX) {
    return EFI_LOAD_ERROR;
  }
  *descriptor_size = static_cast<uint32_t>(stride);
  *descriptor_version = version;
  void* block = nullptr;
  status = boot->AllocatePool(EfiLoaderData, map_size, &block);
  if (status != EFI_SUCCESS) return status;
  *list = static_cast<uint8_t*>(block);
  *capacity = static_cast<uint32_t>(map_size);
  return EFI_SUCCESS;
}

EFI_STATUS exit_with_final_memory_map(EFI_HANDLE image_handle, void* context,
                                      exit_callback callback) {
  if (stub_option_flags.pci_dma_stop_requested) stop_pci_bus_mastering();

  EFI_BOOT_SERVICES* boot = efi_boot_services();
  memory_map_record* record = nullptr;
  EFI_STATUS status = capture_memory_map(&record, true);
  if (status != EFI_SUCCESS) return status;

  // From here to the last ExitBootServices nothing allocates, frees or prints.
  status = callback(record, context);
  if (status != EFI_SUCCESS) {
    boot->InstallConfigurationTable(&memory_map_table_guid, nullptr);
    boot->FreePool(record);
    return status;
  }
  status = boot->ExitBootServices(image_handle, record->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  status = refresh_memory_map(record);
  if (status != EFI_SUCCESS) return status;
  status = callback(record, context);
  if (status != EFI_SUCCESS) return status;
  return boot->ExitBootServices(image_handle, record->map_key);
}

bool assign_runtime_virtual_addresses(uint8_t* first, uint32_t map_size, uint32_t descriptor_size,
                                      uint8_t* list, uint32_t list_capacity, uint32_t* count) {
  *count = 0;
  if (descriptor_size < minimum_descriptor_size) return false;
  bool all_fit = true;
  uint64_t cursor = runtime_virtual_base;
  for (uint64_t offset = 0; offset + descriptor_size <= map_size; offset += descriptor_size) {
    uint8_t* at = first + offset;
    EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(at);
    if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
    write_virtual_start(at, d.PhysicalStart);
    if (stub_option_flags.skip_virtual_map) continue;

    uint64_t base = d.PhysicalStart & ~0xffffull;
    uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    uint64_t span = end - base;
    uint64_t alignment =
        span >= large_alignment && (d.PhysicalStart & (large_alignment - 1)) == 0 ? large_alignment
                                                                                   : small_alignment;
    cursor = ((cursor - 1) | (alignment - 1)) + 1;
    write_virtual_start(at, cursor + (d.PhysicalStart & 0xffff));
    cursor += span;

    // The list was sized before the map was final; what does not fit is not written.
    if ((static_cast<uint64_t>(*count) + 1) * descriptor_size > list_capacity) {
      all_fit = false;
      continue;
    }
    memcpy(list + static_cast<uint64_t>(*count) * descriptor_size, at, descriptor_size);
    ++*count;
  }
  return all_fit;
}

EFI_STATUS write_memory_map_into_chosen(memory_map_record* record, void* context) {
  bind_stack_guard_slot();
  auto* c = static_cast<handoff_callback_context*>(context);
  c->record = record;
  uint8_t* first = memory_map_descriptors(record);
  if (!assign_runtime_virtual_addresses(first, record->map_size, record->descriptor_size,
                                        c->runtime_descriptor_list, c->list_capacity,
                                        &c->runtime_count)) {
    return EFI_LOAD_ERROR;
  }

  void* tree = c->handoff_device_tree;
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen < 0) return EFI_LOAD_ERROR;
  uint8_t start[8], size[4], stride[4], version[4];
  uint64_t first_address = reinterpret_cast<uintptr_t>(first);
  put_be32(start, static_cast<uint32_t>(first_address >> 32));
  put_be32(start + 4, static_cast<uint32_t>(first_address));
  put_be32(size, record->map_size);
  put_be32(stride, record->descriptor_size);
  put_be32(version, record->descriptor_version);
  if (fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-start", start, sizeof start) != 0 ||
      fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-size", size, sizeof size) != 0 ||
      fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-desc-size", stride, sizeof stride) != 0 ||
      fdt_setprop_inplace(tree, chosen, "zarvo,uefi-mmap-desc-ver", version, sizeof version) != 0) {
    return EFI_LOAD_ERROR;
  }
  return EFI_SUCCESS;
}

EFI_STATUS enter_kernel_after_exit(uint32_t kernel_image_address, handoff_callback_context* context,
                                   uint32_t descriptor_size, uint32_t descriptor_version) {
  // Boot services are gone: only the runtime services remain, and nothing prints.
  if (!stub_option_flags.skip_virtual_map) {
    EFI_STATUS status = efi_runtime_services()->SetVirtualAddressMap(
        static_cast<UINTN>(context->runtime_count) * descriptor_size, descriptor_size,
        descriptor_version, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(context->runtime_descriptor_list));
    if (status != EFI_SUCCESS) {
      // The kernel must not believe the addresses that were never set.
      memory_map_record* record = context->record;
      uint8_t* first = memory_map_descriptors(record);
      for (uint64_t offset = 0; offset + record->descriptor_size <= record->map_size;
           offset += record->descriptor_size) {
        if ((read_memory_descriptor(first + offset).Attribute & EFI_MEMORY_RUNTIME) != 0) {
          write_virtual_start(first + offset, no_virtual_address);
        }
      }
    }
  }
  record_exit_cpu_state();
  void* tree = context->handoff_device_tree;
  uefi_handoff_entry(kernel_image_address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree)),
                     fdt_totalsize(tree));
  return EFI_SUCCESS;
}
