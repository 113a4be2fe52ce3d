// Graphics output: the choice of the output device and of its mode by the command line's
// request, and the display-information record that describes the frame buffer to the kernel.
//
// Every failure here is silent towards the boot (the kernel only loses its display
// description); the mode choice prints its own complaints and keeps the current mode.
#include "stub/graphics.h"

#include "lib/string.h"
#include "stub/log.h"

namespace {

constexpr uint32_t key_wait_microseconds = 10000000;

// The fields of a mode that the choice looks at.
struct mode_snapshot {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  EFI_PIXEL_BITMASK masks;
};

bool format_is_usable(uint32_t pixel_format) { return static_cast<int32_t>(pixel_format) <= 2; }

bool info_is_readable(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info, UINTN size) {
  return info != nullptr && size >= sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
}

mode_snapshot snapshot_of(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info) {
  return {info.HorizontalResolution, info.VerticalResolution, static_cast<uint32_t>(info.PixelFormat),
          info.PixelInformation};
}

// A device whose mode record can be read and whose current mode is usable. A record that
// contradicts itself (no modes, or a current mode past the last) counts as unusable.
bool device_is_usable(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
  if (mode == nullptr || !info_is_readable(mode->Info, mode->SizeOfInfo)) return false;
  if (mode->MaxMode == 0 || mode->Mode >= mode->MaxMode) return false;
  return format_is_usable(static_cast<uint32_t>(mode->Info->PixelFormat));
}

uint32_t mode_count(const EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const uint32_t count = gop->Mode->MaxMode;
  return count < graphics_mode_limit ? count : graphics_mode_limit;
}

// QueryMode, copied and released at once. A short information block counts as a failure.
EFI_STATUS query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, uint32_t number, mode_snapshot* out) {
  UINTN size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* info = nullptr;
  EFI_STATUS status = gop->QueryMode(gop, number, &size, &info);
  if (status != EFI_SUCCESS) return status;
  if (info == nullptr) return EFI_DEVICE_ERROR;
  const bool readable = info_is_readable(info, size);
  if (readable) *out = snapshot_of(*info);
  efi_boot_services()->FreePool(info);
  return readable ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

bool resolution_matches(const display_request& request, const mode_snapshot& mode) {
  return mode.width == request.mode_or_width && mode.height == request.height &&
         (request.pixel_format == -1 || static_cast<uint32_t>(request.pixel_format) == mode.pixel_format) &&
         (request.depth == 0 || request.depth == pixel_format_bit_depth(mode.pixel_format, mode.masks));
}

uint32_t choose_mode_number(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, const display_request& request) {
  const uint32_t current = gop->Mode->Mode;
  const uint32_t count = mode_count(gop);
  mode_snapshot mode{};
  const uint32_t wanted = request.mode_or_width;
  if (wanted == current) return current;
  if (wanted >= count) {
    stub_log(STUB_ERR "ERROR: Requested mode is invalid\n");
    return current;
  }
  if (query_mode(gop, wanted, &mode) != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!format_is_usable(mode.pixel_format)) {
    stub_log(STUB_ERR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

uint32_t choose_resolution(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, const display_request& request) {
  const uint32_t current = gop->Mode->Mode;
  if (resolution_matches(request, snapshot_of(*gop->Mode->Info))) return current;
  const uint32_t count = mode_count(gop);
  for (uint32_t number = 0; number < count; ++number) {
    mode_snapshot mode{};
    if (number == current || query_mode(gop, number, &mode) != EFI_SUCCESS) continue;
    if (format_is_usable(mode.pixel_format) && resolution_matches(request, mode)) return number;
  }
  stub_log(STUB_ERR "ERROR: Couldn't find requested mode\n");
  return current;
}

// The largest area, then the largest depth; ties keep the earlier candidate.
uint32_t choose_largest(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const uint32_t current = gop->Mode->Mode;
  const mode_snapshot now = snapshot_of(*gop->Mode->Info);
  uint32_t best = current;
  uint32_t best_area = now.width * now.height;
  uint32_t best_depth = pixel_format_bit_depth(now.pixel_format, now.masks);
  const uint32_t count = mode_count(gop);
  for (uint32_t number = 0; number < count; ++number) {
    mode_snapshot mode{};
    if (number == current || query_mode(gop, number, &mode) != EFI_SUCCESS) continue;
    if (!format_is_usable(mode.pixel_format)) continue;
    const uint32_t area = mode.width * mode.height;
    const uint32_t depth = pixel_format_bit_depth(mode.pixel_format, mode.masks);
    if (area > best_area || (area == best_area && depth > best_depth)) {
      best = number;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

const char* format_name(uint32_t pixel_format) {
  switch (pixel_format) {
    case PixelRedGreenBlueReserved8BitPerColor: return "rgb";
    case PixelBlueGreenRedReserved8BitPerColor: return "bgr";
    case PixelBitMask: return "";
    case PixelBltOnly: return "blt";
    default: return "xxx";
  }
}

void list_modes_and_wait(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop) {
  const uint32_t current = gop->Mode->Mode;
  const uint32_t count = mode_count(gop);
  stub_log("Available graphics modes are 0-%u\n", count - 1);
  console_write_utf8("  * = current mode\n  - = unusable mode\n");
  for (uint32_t number = 0; number < count; ++number) {
    mode_snapshot mode{};
    if (query_mode(gop, number, &mode) != EFI_SUCCESS) continue;
    const uint32_t depth =
        mode.pixel_format == PixelBitMask ? pixel_format_bit_depth(mode.pixel_format, mode.masks) : 0;
    stub_log("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", number, number == current ? '*' : ' ',
             format_is_usable(mode.pixel_format) ? ' ' : '-', mode.width, mode.height,
             format_name(mode.pixel_format), depth);
  }
  console_write_utf8("\nPress any key to continue (or wait 10 seconds)\n");
  EFI_INPUT_KEY key{};
  const EFI_STATUS status = read_key_or_timeout(key_wait_microseconds, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    stub_log(STUB_ERR "ERROR: Unable to read key, continuing in 10 seconds\n");
    efi_boot_services()->Stall(key_wait_microseconds);
  }
}

uint32_t choose_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* gop, const display_request& request) {
  switch (request.kind) {
    case display_request_mode: return choose_mode_number(gop, request);
    case display_request_resolution: return choose_resolution(gop, request);
    case display_request_auto: return choose_largest(gop);
    case display_request_list: list_modes_and_wait(gop); return gop->Mode->Mode;
    default: return gop->Mode->Mode;
  }
}

void fill_record(display_info_record* record, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION& info,
                 uint64_t frame_buffer_base) {
  record->display_type = display_type_frame_buffer;
  record->width = static_cast<uint16_t>(info.HorizontalResolution);
  record->height = static_cast<uint16_t>(info.VerticalResolution);
  record->frame_buffer_base_low = static_cast<uint32_t>(frame_buffer_base);
  record->frame_buffer_base_high = static_cast<uint32_t>(frame_buffer_base >> 32);
  uint32_t flags = record->frame_buffer_base_high != 0 ? display_flag_base_above_4g : 0;
  record->constant_one = 1;
  if (info.PixelFormat == PixelBitMask) {
    const EFI_PIXEL_BITMASK& m = info.PixelInformation;
    mask_to_position_and_width(m.RedMask, &record->red_position, &record->red_width);
    mask_to_position_and_width(m.GreenMask, &record->green_position, &record->green_width);
    mask_to_position_and_width(m.BlueMask, &record->blue_position, &record->blue_width);
    mask_to_position_and_width(m.ReservedMask, &record->reserved_position, &record->reserved_width);
    const uint32_t bits = uint32_t(record->red_width) + record->green_width + record->blue_width +
                          record->reserved_width;
    record->bits_per_pixel = static_cast<uint16_t>(bits);
    record->line_length = static_cast<uint16_t>((uint64_t(info.PixelsPerScanLine) * bits) >> 3);
  } else {
    const bool rgb = info.PixelFormat == PixelRedGreenBlueReserved8BitPerColor;
    record->red_width = record->green_width = record->blue_width = record->reserved_width = 8;
    record->red_position = rgb ? 0 : 16;
    record->green_position = 8;
    record->blue_position = rgb ? 16 : 0;
    record->reserved_position = 24;
    record->bits_per_pixel = 32;
    record->line_length = static_cast<uint16_t>(uint64_t(info.PixelsPerScanLine) * 4);
  }
  // Both factors are 16-bit values, so the 32-bit product cannot wrap.
  record->frame_buffer_size = uint32_t(record->line_length) * record->height;
  record->flags = flags | display_flag_valid;
}

// The console-output device among the usable ones, else the first usable one, else null.
EFI_GRAPHICS_OUTPUT_PROTOCOL* choose_device(const EFI_HANDLE* handles, UINTN count, const EFI_GUID* protocol) {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  const EFI_GUID console_out_guid = EFI_CONSOLE_OUT_DEVICE_GUID;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* first = nullptr;
  for (UINTN i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (bs->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS || interface == nullptr) continue;
    auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(interface);
    if (!device_is_usable(gop)) continue;
    void* console = nullptr;
    if (bs->HandleProtocol(handles[i], &console_out_guid, &console) == EFI_SUCCESS) return gop;
    if (first == nullptr) first = gop;
  }
  return first;
}

EFI_STATUS configure_with_handles(display_info_record* record, const EFI_HANDLE* handles, UINTN count,
                                  const EFI_GUID* protocol) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* gop = choose_device(handles, count, protocol);
  if (gop == nullptr) return EFI_NOT_FOUND;

  const uint32_t chosen = choose_mode(gop, display_request_record);
  if (chosen != gop->Mode->Mode && gop->SetMode(gop, chosen) != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to set requested mode\n");
  }
  // Read again: a set mode (or a failed attempt) may have replaced the information.
  const EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* mode = gop->Mode;
  if (mode == nullptr || !info_is_readable(mode->Info, mode->SizeOfInfo)) return EFI_NOT_FOUND;
  fill_record(record, *mode->Info, mode->FrameBufferBase);
  return EFI_SUCCESS;
}

}  // namespace

uint32_t pixel_format_bit_depth(uint32_t pixel_format, const EFI_PIXEL_BITMASK& masks) {
  if (pixel_format != PixelBitMask) return 32;
  const uint32_t all = masks.RedMask | masks.GreenMask | masks.BlueMask | masks.ReservedMask;
  if (all == 0) return 0;
  return uint32_t(31 - __builtin_clz(all)) - uint32_t(__builtin_ctz(all)) + 1;
}

void mask_to_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width) {
  if (mask == 0) {
    *position = 0;
    *width = 0;
    return;
  }
  const uint32_t low = uint32_t(__builtin_ctz(mask));
  *position = static_cast<uint8_t>(low);
  *width = static_cast<uint8_t>(uint32_t(31 - __builtin_clz(mask)) - low + 1);
}

EFI_STATUS read_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key) {
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in = firmware_system_table->ConIn;
  if (con_in == nullptr) return EFI_UNSUPPORTED;
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  EFI_EVENT timer = nullptr;
  EFI_STATUS status = bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  status = bs->SetTimer(timer, TimerRelative, uint64_t(microseconds) * 10);
  if (status == EFI_SUCCESS) {
    EFI_EVENT events[2] = {con_in->WaitForKey, timer};
    UINTN index = 0;
    status = bs->WaitForEvent(2, events, &index);
    if (status == EFI_SUCCESS) status = index == 1 ? EFI_TIMEOUT : con_in->ReadKeyStroke(con_in, key);
  }
  bs->CloseEvent(timer);
  return status;
}

display_info_record* display_info_table_alloc() {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  void* block = nullptr;
  if (bs->AllocatePool(EfiACPIReclaimMemory, sizeof(display_info_record), &block) != EFI_SUCCESS) return nullptr;
  memset(block, 0, sizeof(display_info_record));
  const EFI_GUID guid = display_info_handoff_guid;
  if (bs->InstallConfigurationTable(&guid, block) != EFI_SUCCESS) {
    bs->FreePool(block);
    return nullptr;
  }
  return static_cast<display_info_record*>(block);
}

void display_info_table_free(display_info_record* record) {
  if (record == nullptr) return;
  const EFI_GUID guid = display_info_handoff_guid;
  efi_boot_services()->InstallConfigurationTable(&guid, nullptr);
  efi_boot_services()->FreePool(record);
}

EFI_STATUS configure_display_from_gop(display_info_record* record, const EFI_GUID* protocol,
                                      UINTN handle_buffer_size) {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  void* buffer = nullptr;
  EFI_STATUS status = bs->AllocatePool(EfiLoaderData, handle_buffer_size, &buffer);
  if (status != EFI_SUCCESS) return status;
  UINTN size = handle_buffer_size;
  status = bs->LocateHandle(ByProtocol, protocol, nullptr, &size, static_cast<EFI_HANDLE*>(buffer));
  if (status == EFI_SUCCESS) {
    // Never more handles than the buffer holds, whatever size the firmware reports back.
    if (size > handle_buffer_size) size = handle_buffer_size;
    status = configure_with_handles(record, static_cast<EFI_HANDLE*>(buffer), size / sizeof(EFI_HANDLE),
                                    protocol);
  }
  bs->FreePool(buffer);
  return status;
}
