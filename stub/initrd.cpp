// initrd hand-off: from the firmware's LoadFile2 device on the initrd media path when there is
// one, else from the files named by "initrd=", published as initrd_record.
#include "stub/initrd.h"

#include "stub/file_load.h"
#include "stub/log.h"
#include "stub/memory_map.h"
#include "stub/stub.h"

const uint8_t vendor_media_initrd_path[vendor_media_initrd_path_size] = {
    MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0,
    0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68,
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0,
};

namespace {

// Sizes that firmware reports in a UINTN; 64-bit hosts can report more than 32 bits hold.
bool fits_32_bits(uint64_t value) { return value <= UINT32_MAX; }

// Where the initrd lies: `size` bytes are the initrd, `span` bytes of pages hold it.
struct initrd_pages {
  uint32_t address;
  uint32_t size;
  uint32_t span;
};

// The LoadFile2 road. EFI_NOT_FOUND: no such device (or no pages for it), try the files.
EFI_STATUS load_from_media_path(uint32_t hard_limit, initrd_pages* initrd) {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  const EFI_GUID load_file2_guid = EFI_LOAD_FILE2_PROTOCOL_GUID;
  auto* path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(vendor_media_initrd_path));
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = bs->LocateDevicePath(&load_file2_guid, &path, &handle);
  if (status != EFI_SUCCESS) return status;
  EFI_LOAD_FILE2_PROTOCOL* load_file = nullptr;
  status = bs->HandleProtocol(handle, &load_file2_guid, reinterpret_cast<void**>(&load_file));
  if (status != EFI_SUCCESS) return status;
  if (load_file == nullptr) return EFI_NOT_FOUND;

  UINTN size = 0;
  status = load_file->LoadFile(load_file, path, 0, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  // Addresses and sizes are 32 bits wide; a size that does not fit cannot be held.
  if (!fits_32_bits(size)) return EFI_LOAD_ERROR;
  const uint32_t span = static_cast<uint32_t>(size);

  uint32_t address = 0;
  status = claim_pages_below_limit(span, &address, hard_limit);
  if (status != EFI_SUCCESS) return status;

  // The firmware writes straight into the pages; a count above the buffer is not believed.
  status = load_file->LoadFile(load_file, path, 0, &size,
                               reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
  if (status != EFI_SUCCESS || static_cast<uint64_t>(size) > span) {
    release_page_span(span, address);
    return EFI_LOAD_ERROR;
  }
  *initrd = {address, static_cast<uint32_t>(size), span};

  stub_log(STUB_INFO "Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path\n");
  if (initrd->size != 0 &&
      extend_pcr_with_tagged_event(address, initrd->size, tagged_event_initrd) == EFI_SUCCESS) {
    stub_log(STUB_INFO "Measured initrd data into PCR 9\n");
  }
  return EFI_SUCCESS;
}

// Installs the record; on failure nothing of the record or of the initrd stays.
EFI_STATUS publish_initrd(const initrd_pages& initrd, initrd_record** record_out) {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  initrd_record* record = nullptr;
  EFI_STATUS status =
      bs->AllocatePool(EfiLoaderData, sizeof(initrd_record), reinterpret_cast<void**>(&record));
  if (status != EFI_SUCCESS) {
    release_page_span(initrd.span, initrd.address);
    return status;
  }
  record->address = initrd.address;
  record->size = initrd.size;
  const EFI_GUID guid = ZARVO_EFI_INITRD_MEDIA_GUID;
  status = bs->InstallConfigurationTable(&guid, record);
  if (status != EFI_SUCCESS) {
    bs->FreePool(record);
    release_page_span(initrd.span, initrd.address);
    return status;
  }
  if (record_out != nullptr) *record_out = record;
  return EFI_SUCCESS;
}

EFI_STATUS find_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                       initrd_record** record_out) {
  initrd_pages initrd = {0, 0, 0};
  EFI_STATUS status = load_from_media_path(hard_limit, &initrd);
  if (status == EFI_NOT_FOUND) {
    if (image == nullptr) return EFI_SUCCESS;
    status = load_files_named_by_option(image, u"initrd=", 14, soft_limit, hard_limit,
                                        &initrd.address, &initrd.size);
    if (status == EFI_NOT_READY || status == EFI_UNSUPPORTED) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) return status;
    initrd.span = initrd.size;
    stub_log(STUB_INFO "Loaded initrd from command line option\n");
  } else if (status != EFI_SUCCESS) {
    return status;
  }
  return publish_initrd(initrd, record_out);
}

}  // namespace

EFI_STATUS prepare_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit, uint32_t hard_limit,
                          initrd_record** record) {
  if (stub_option_flags.initrd_disabled) return EFI_SUCCESS;
  EFI_STATUS status = find_initrd(image, soft_limit, hard_limit, record);
  if (status != EFI_SUCCESS) stub_log(STUB_ERR "ERROR: Failed to load initrd: 0x%lx\n", status);
  return status;
}
