// The PE entry of the image and the boot sequence under UEFI.
#include <cstdint>

#include "lib/string.h"
#include "stub/log.h"
#include "stub/stub.h"

STUB_DATA EFI_SYSTEM_TABLE* firmware_system_table = nullptr;

void* find_configuration_table(EFI_GUID guid) {
  const EFI_SYSTEM_TABLE* st = firmware_system_table;
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    const EFI_CONFIGURATION_TABLE& entry = st->ConfigurationTable[i];
    if (memcmp(&entry.VendorGuid, &guid, sizeof guid) == 0) return entry.VendorTable;
  }
  return nullptr;
}

uint32_t initrd_hard_limit(uint32_t kernel_image_address) {
  const uint32_t boundary = kernel_image_address & ~uint32_t(0x3fffff);
  // Kernels at or above 0xE0000000 would wrap past 4 GiB: hold the limit at the top instead.
  if (boundary >= 0xe0000000u) return 0xffffffffu;
  return boundary + 0x20000000u;
}

display_info_record* display_info_table_alloc_thunk() { return display_info_table_alloc(); }

namespace {

// The empty memory-reservation table for the kernel. Its failures do not stop the boot.
void publish_memreserve_record() {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  memreserve_record* record = nullptr;
  if (bs->AllocatePool(EfiLoaderData, sizeof *record, reinterpret_cast<void**>(&record)) !=
      EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  memset(record, 0, sizeof *record);
  const EFI_GUID guid = memreserve_handoff_guid;
  // A refused installation leaves the record allocated, like every other record of the
  // sequence: nothing is cleaned up here and the boot goes on.
  if (bs->InstallConfigurationTable(&guid, record) != EFI_SUCCESS)
    stub_log(STUB_ERR "ERROR: Failed to install memreserve config table!\n");
}

// The supported-runtime-services set decides whether the runtime gets virtual addresses.
void apply_runtime_properties() {
  const auto* properties =
      static_cast<const EFI_RT_PROPERTIES_TABLE*>(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
  const uint32_t supported = properties != nullptr ? properties->RuntimeServicesSupported & 0x3fff : 0x3fff;
  if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) stub_option_flags.skip_virtual_map = 1;
}

}  // namespace

EFI_STATUS stub_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                              uint32_t kernel_image_address, const char* command_line) {
  EFI_STATUS status = record_entry_cpu_state();
  if (status != EFI_SUCCESS) return status;

  // Graphics, only when a graphics output device exists; failures are silent.
  display_info_record* display = nullptr;
  const EFI_GUID gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  UINTN handle_bytes = 0;
  if (efi_boot_services()->LocateHandle(ByProtocol, &gop_guid, nullptr, &handle_bytes, nullptr) ==
      EFI_BUFFER_TOO_SMALL) {
    display = display_info_table_alloc_thunk();
    if (display != nullptr && configure_display_from_gop(display, &gop_guid, handle_bytes) != EFI_SUCCESS) {
      display_info_table_free(display);
      display = nullptr;
    }
  }

  find_tpm_event_log();
  prepare_initrd(image, 0xffffffffu, initrd_hard_limit(kernel_image_address), nullptr);
  publish_random_seed();
  apply_runtime_properties();
  publish_memreserve_record();

  status = complete_boot_handoff(image_handle, image, kernel_image_address, command_line);
  display_info_table_free(display);
  return status;
}

extern "C" EFI_STATUS stub_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table) {
  firmware_system_table = system_table;
  if (system_table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;

  EFI_LOADED_IMAGE_PROTOCOL* image = nullptr;
  const EFI_GUID loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EFI_STATUS status = efi_boot_services()->HandleProtocol(image_handle, &loaded_image_guid,
                                                          reinterpret_cast<void**>(&image));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  char* command_line = nullptr;
  status = fetch_and_apply_command_line(image, &command_line);
  if (status != EFI_SUCCESS) return status;

  stub_log(STUB_INFO "Booting Zarvo Kernel...\n");

  uint32_t kernel_image_address = 0, reserve_addr = 0, reserve_size = 0;
  status = reserve_kernel_region(&kernel_image_address, &reserve_addr, &reserve_size);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to relocate kernel\n");
    return status;
  }

  status = stub_boot_sequence(image_handle, image, kernel_image_address, command_line);
  release_page_span(kernel_reservation_size, reserve_addr);
  return status;
}
