// Reading the memory map into a record.
#include "stub/memory_map.h"

#include "lib/string.h"

// Under its GUID the kernel finds its final memory map.
STUB_DATA EFI_GUID memory_map_table_guid = memory_map_handoff_guid;

namespace {

// Room for the map as the size query found it and 32 more descriptors, with the header; false
// when the sum does not fit 32 bits.
bool record_capacity(UINTN map_size, UINTN descriptor_size, uint32_t* capacity) {
  if (map_size > UINT32_MAX || descriptor_size > UINT32_MAX) return false;
  uint64_t bytes = static_cast<uint64_t>(map_size) +
                   static_cast<uint64_t>(memory_map_spare_descriptors) * descriptor_size;
  if (bytes + sizeof(memory_map_record) > UINT32_MAX) return false;
  *capacity = static_cast<uint32_t>(bytes);
  return true;
}

}  // namespace

EFI_MEMORY_DESCRIPTOR read_memory_descriptor(const uint8_t* at) {
  EFI_MEMORY_DESCRIPTOR descriptor;
  memcpy(&descriptor, at, sizeof descriptor);
  return descriptor;
}

void write_virtual_start(uint8_t* at, uint64_t virtual_start) {
  memcpy(at + offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart), &virtual_start, sizeof virtual_start);
}

bool memory_map_fill_is_sound(UINTN map_size, UINTN descriptor_size, uint32_t capacity) {
  return descriptor_size >= minimum_descriptor_size && map_size <= capacity;
}

EFI_STATUS capture_memory_map(memory_map_record** out, bool publish) {
  EFI_BOOT_SERVICES* boot = efi_boot_services();
  EFI_MEMORY_TYPE pool = publish ? EfiACPIReclaimMemory : EfiLoaderData;

  UINTN map_size = 0, map_key = 0, descriptor_size = 0;
  UINT32 descriptor_version = 0;
  EFI_STATUS status = boot->GetMemoryMap(&map_size, nullptr, &map_key, &descriptor_size,
                                         &descriptor_version);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  // The answer sizes a buffer: a stride below a descriptor or a size that wraps is refused.
  uint32_t capacity = 0;
  if (descriptor_size < minimum_descriptor_size ||
      !record_capacity(map_size, descriptor_size, &capacity)) {
    return EFI_LOAD_ERROR;
  }

  void* block = nullptr;
  status = boot->AllocatePool(pool, capacity + sizeof(memory_map_record), &block);
  if (status != EFI_SUCCESS) return status;
  auto* record = static_cast<memory_map_record*>(block);

  if (publish) {
    status = boot->InstallConfigurationTable(&memory_map_table_guid, record);
    if (status != EFI_SUCCESS) {
      boot->FreePool(record);
      return status;
    }
  }

  record->map_size = capacity;
  record->capacity = capacity;
  map_size = capacity;
  status = boot->GetMemoryMap(&map_size,
                              reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(memory_map_descriptors(record)),
                              &map_key, &descriptor_size, &descriptor_version);
  if (status == EFI_SUCCESS && !memory_map_fill_is_sound(map_size, descriptor_size, capacity)) {
    status = EFI_LOAD_ERROR;
  }
  if (status != EFI_SUCCESS) {
    if (publish) boot->InstallConfigurationTable(&memory_map_table_guid, nullptr);
    boot->FreePool(record);
    return status;
  }
  record->map_size = static_cast<uint32_t>(map_size);
  record->map_key = static_cast<uint32_t>(map_key);
  record->descriptor_size = static_cast<uint32_t>(descriptor_size);
  record->descriptor_version = descriptor_version;
  *out = record;
  return EFI_SUCCESS;
}
