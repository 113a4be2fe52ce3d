// Loading the files that an option word names.
//
// A name is either the text of a device path that leads to a file system and goes on with a
// file-path node, or a path on the volume the image itself came from. Each file is opened on
// a freshly opened volume, read whole into the end of the shared allocation, and closed.
#include "stub/file_load.h"

#include "lib/string.h"
#include "stub/log.h"
#include "stub/memory_map.h"
#include "stub/stub.h"

STUB_DATA EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL* device_path_from_text_cache = nullptr;

namespace {

constexpr uint32_t file_info_block_size = 0x250;
constexpr uint32_t name_units = 256;  // 255 units and the NUL
constexpr uint32_t page_mask = EFI_PAGE_SIZE - 1;
// The largest total whose page round-up still fits 32 bits.
constexpr uint64_t largest_total = 0x100000000ull - EFI_PAGE_SIZE;

constexpr CHAR16 unit_nul = 0x0000, unit_space = 0x0020, unit_lf = 0x000a;
constexpr CHAR16 unit_slash = 0x002f, unit_backslash = 0x005c;

uint64_t page_round_up(uint64_t bytes) { return (bytes + page_mask) & ~static_cast<uint64_t>(page_mask); }

// The raw options as little-endian UTF-16 units; they need not be 2-byte aligned.
struct option_text {
  const uint8_t* bytes;
  uint32_t units;
  CHAR16 unit(uint32_t k) const {
    return static_cast<CHAR16>(bytes[2 * k] | (bytes[2 * k + 1] << 8));
  }
};

// Where the name of the next file starts, searching from `*position`; false when the word
// does not occur again with at least one unit behind it.
bool find_next_name(const option_text& options, const CHAR16* word, uint32_t word_bytes,
                    uint32_t* position) {
  uint32_t word_units = word_bytes / 2;
  for (uint32_t k = *position; k + word_units < options.units; ++k) {
    if (memcmp(options.bytes + 2 * k, word, word_units * 2) != 0) continue;
    uint32_t p = k + word_units;
    while (p < options.units &&
           (options.unit(p) == unit_backslash || options.unit(p) == unit_slash)) {
      ++p;
    }
    *position = p;
    return true;
  }
  return false;
}

// Copies the name at `*position` into `name` (NUL-terminated) and moves past it.
void copy_name(const option_text& options, uint32_t* position, CHAR16* name) {
  uint32_t p = *position, n = 0;
  while (p < options.units && n < name_units - 1) {
    CHAR16 u = options.unit(p);
    if (u == unit_nul || u == unit_space || u == unit_lf) {
      ++p;  // the unit that ended the name is consumed
      break;
    }
    name[n++] = u;
    ++p;
  }
  name[n] = unit_nul;
  *position = p;
}

uint16_t node_length(const EFI_DEVICE_PATH_PROTOCOL* node) {
  return static_cast<uint16_t>(node->Length[0] | (node->Length[1] << 8));
}

// The volume of a name that is the text of a device path; the path's file-path node then
// replaces the name. EFI_NOT_FOUND or EFI_UNSUPPORTED send the caller to the image's own
// volume.
EFI_STATUS open_volume_by_device_path(CHAR16* name, EFI_FILE_PROTOCOL** root) {
  EFI_BOOT_SERVICES* boot = efi_boot_services();
  if (device_path_from_text_cache == nullptr) {
    const EFI_GUID from_text = EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID;
    void* interface = nullptr;
    if (boot->LocateProtocol(&from_text, nullptr, &interface) != EFI_SUCCESS) return EFI_UNSUPPORTED;
    device_path_from_text_cache = static_cast<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL*>(interface);
  }

  EFI_DEVICE_PATH_PROTOCOL* path = device_path_from_text_cache->ConvertTextToDevicePath(name);
  if (path == nullptr) return EFI_NOT_FOUND;

  const EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  EFI_DEVICE_PATH_PROTOCOL* rest = path;
  EFI_HANDLE handle = nullptr;
  void* interface = nullptr;
  EFI_STATUS status = boot->LocateDevicePath(&file_system_guid, &rest, &handle);
  if (status == EFI_SUCCESS && rest != nullptr) {
    status = boot->HandleProtocol(handle, &file_system_guid, &interface);
  } else {
    status = EFI_NOT_FOUND;
  }
  if (status != EFI_SUCCESS) {
    boot->FreePool(path);
    return EFI_NOT_FOUND;
  }

  // Only the first node behind the file system's own path is used. A node shorter than its
  // header is as unusable as one of another kind.
  uint16_t length = node_length(rest);
  if (rest->Type != MEDIA_DEVICE_PATH || rest->SubType != MEDIA_FILEPATH_DP || length < 4) {
    stub_log(STUB_WARN "WARNING: Unexpected device path node type: (%x, %x)\n", rest->Type,
             rest->SubType);
    boot->FreePool(path);
    return EFI_LOAD_ERROR;
  }
  uint32_t bytes = length - 4u;
  if (bytes > name_units * 2) bytes = name_units * 2;
  memset(name, 0, name_units * 2);
  memcpy(name, reinterpret_cast<const uint8_t*>(rest) + 4, bytes);
  name[name_units - 1] = unit_nul;
  boot->FreePool(path);

  auto* file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
  status = file_system->OpenVolume(file_system, root);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to open volume\n");
    if (status != EFI_NOT_FOUND && status != EFI_UNSUPPORTED) return status;
    return EFI_NOT_FOUND;
  }
  return EFI_SUCCESS;
}

EFI_STATUS open_image_volume(EFI_LOADED_IMAGE_PROTOCOL* image, EFI_FILE_PROTOCOL** root) {
  const EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;
  void* interface = nullptr;
  EFI_STATUS status =
      efi_boot_services()->HandleProtocol(image->DeviceHandle, &file_system_guid, &interface);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to handle fs_proto\n");
    return status;
  }
  auto* file_system = static_cast<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL*>(interface);
  status = file_system->OpenVolume(file_system, root);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to open volume\n");
    return status;
  }
  return EFI_SUCCESS;
}

// The allocation that holds every file loaded so far.
struct loaded_files {
  uint32_t address;
  uint32_t total;
};

// Grows the allocation to hold `new_total` bytes when it runs past the last page.
EFI_STATUS make_room(loaded_files* files, uint32_t new_total, uint32_t soft_limit,
                     uint32_t hard_limit) {
  if (page_round_up(new_total) <= page_round_up(files->total)) return EFI_SUCCESS;
  uint32_t address = 0;
  EFI_STATUS status;
  if (soft_limit < hard_limit) {
    status = claim_pages_below_limit(new_total, &address, soft_limit);
    if (status == EFI_OUT_OF_RESOURCES) status = claim_pages_below_limit(new_total, &address, hard_limit);
  } else {
    status = claim_pages_below_limit(new_total, &address, hard_limit);
  }
  if (status != EFI_SUCCESS) return status;
  if (files->total != 0) {
    memcpy(physical_pointer(address), physical_pointer(files->address), files->total);
    release_page_span(files->total, files->address);
  }
  files->address = address;
  return EFI_SUCCESS;
}

// Reads `size` bytes of the file to `into`, each request for all that is still missing. A
// firmware that claims more than was asked, or nothing while bytes are missing, fails.
EFI_STATUS read_whole_file(EFI_FILE_PROTOCOL* file, uint8_t* into, uint32_t size) {
  uint32_t done = 0;
  while (done < size) {
    UINTN asked = size - done, count = asked;
    EFI_STATUS status = file->Read(file, &count, into + done);
    if (status != EFI_SUCCESS) return status;
    if (count == 0 || count > asked) return EFI_LOAD_ERROR;
    done += static_cast<uint32_t>(count);
  }
  return EFI_SUCCESS;
}

// Loads one named file behind the others; closes what it opened.
EFI_STATUS load_one_file(EFI_LOADED_IMAGE_PROTOCOL* image, uint8_t* info_block,
                         loaded_files* files, uint32_t soft_limit, uint32_t hard_limit,
                         uint32_t* failed_total) {
  auto* name = reinterpret_cast<CHAR16*>(info_block + EFI_FILE_INFO_NAME_OFFSET);
  *failed_total = files->total;

  EFI_FILE_PROTOCOL* root = nullptr;
  EFI_STATUS status = open_volume_by_device_path(name, &root);
  if (status == EFI_NOT_FOUND || status == EFI_UNSUPPORTED) status = open_image_volume(image, &root);
  if (status != EFI_SUCCESS) return status;

  for (CHAR16* u = name; *u != unit_nul; ++u) {
    if (*u == unit_slash) *u = unit_backslash;
  }
  // An empty name would open the volume's root directory itself.
  EFI_FILE_PROTOCOL* file = nullptr;
  status = name[0] == unit_nul ? EFI_INVALID_PARAMETER
                               : root->Open(root, &file, name, EFI_FILE_MODE_READ, 0);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to open file: %ls\n", name);
    root->Close(root);
    return status;
  }

  UINTN info_size = file_info_block_size;
  const EFI_GUID info_id = EFI_FILE_INFO_ID;
  status = file->GetInfo(file, &info_id, &info_size, info_block);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to get file info\n");
    file->Close(file);
    root->Close(root);
    return status;
  }
  uint64_t file_size = reinterpret_cast<EFI_FILE_INFO*>(info_block)->FileSize;

  // The total must stay within 32 bits with its page round-up.
  uint64_t new_total = static_cast<uint64_t>(files->total) + file_size;
  status = file_size > largest_total || new_total > largest_total
               ? EFI_OUT_OF_RESOURCES
               : make_room(files, static_cast<uint32_t>(new_total), soft_limit, hard_limit);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to allocate memory for files\n");
    file->Close(file);
    root->Close(root);
    return status;
  }

  *failed_total = static_cast<uint32_t>(new_total);
  status = read_whole_file(file, physical_pointer(files->address) + files->total,
                           static_cast<uint32_t>(file_size));
  if (status != EFI_SUCCESS) stub_log(STUB_ERR "ERROR: Failed to read file\n");
  file->Close(file);
  root->Close(root);
  if (status != EFI_SUCCESS) return status;
  files->total = static_cast<uint32_t>(new_total);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS load_files_named_by_option(EFI_LOADED_IMAGE_PROTOCOL* image, const CHAR16* word,
                                      uint32_t word_bytes, uint32_t soft_limit,
                                      uint32_t hard_limit, uint32_t* address, uint32_t* size) {
  if (address == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;

  void* raw = image->LoadOptions;
  uint32_t raw_size = image->LoadOptionsSize;
  adjust_load_options(&raw, &raw_size);
  option_text options = {static_cast<const uint8_t*>(raw), raw == nullptr ? 0 : raw_size / 2};

  // The name is built in the FileName field of the file-information block that GetInfo
  // fills afterwards.
  alignas(8) uint8_t info_block[file_info_block_size];
  auto* name = reinterpret_cast<CHAR16*>(info_block + EFI_FILE_INFO_NAME_OFFSET);

  loaded_files files = {0, 0};
  uint32_t position = 0;
  while (find_next_name(options, word, word_bytes, &position)) {
    copy_name(options, &position, name);
    uint32_t failed_total = 0;
    EFI_STATUS status = load_one_file(image, info_block, &files, soft_limit, hard_limit, &failed_total);
    if (status != EFI_SUCCESS) {
      // Whatever was loaded goes back; without an allocation the total is 0.
      release_page_span(failed_total, files.address);
      return status;
    }
  }
  *address = files.total == 0 ? 0 : files.address;
  *size = files.total;
  return files.total == 0 ? EFI_NOT_READY : EFI_SUCCESS;
}
