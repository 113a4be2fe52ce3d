// What every part of the EFI stub shares: the firmware's system table, the records handed to
// the kernel, the stub's options and the steps of the boot sequence.
//
// State: every variable of the stub lives in ".data" with its initial value in the file
// (STUB_DATA). The bss belongs to the decompressor, whose start-up tail clears it, and the link
// refuses any growth of it. Code is position independent: every access is relative to the pc.
#ifndef ZARVO_STUB_STUB_H
#define ZARVO_STUB_STUB_H

#include <cstdint>

#include "stub/efi.h"

// Puts a stub variable in ".data" even when its initial value is zero.
#define STUB_DATA __attribute__((section(".data")))

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// ---- The firmware -------------------------------------------------------------------------

// The system table the firmware passed to the entry; null until the entry stores it.
extern EFI_SYSTEM_TABLE* firmware_system_table;

inline EFI_BOOT_SERVICES* efi_boot_services() { return firmware_system_table->BootServices; }
inline EFI_RUNTIME_SERVICES* efi_runtime_services() {
  return firmware_system_table->RuntimeServices;
}

// VendorTable of the first configuration table under `guid`, or null. Scans afresh each call.
void* find_configuration_table(EFI_GUID guid);

// ---- Records handed to the kernel, by GUID ------------------------------------------------

#define cpu_state_handoff_guid \
  EFI_GUID_OF(0xef79e4aa, 0x3c3d, 0x4989, 0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2)
#define display_info_handoff_guid \
  EFI_GUID_OF(0xe03fc20a, 0x85dc, 0x406e, 0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95)
#define event_log_handoff_guid \
  EFI_GUID_OF(0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa)
#define ZARVO_EFI_INITRD_MEDIA_GUID \
  EFI_GUID_OF(0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68)
#define seed_handoff_guid \
  EFI_GUID_OF(0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b)
#define memreserve_handoff_guid \
  EFI_GUID_OF(0x888eb0c6, 0x8ede, 0x4ff5, 0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2)
#define memory_map_handoff_guid \
  EFI_GUID_OF(0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4)
#define mok_vendor_guid \
  EFI_GUID_OF(0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23)

// The empty memory-reservation entry the boot sequence publishes.
struct memreserve_record {
  uint32_t first_word;
  uint32_t second_word;
  uint64_t third_field;
};
static_assert(sizeof(memreserve_record) == 16);

struct display_info_record;  // graphics output
struct initrd_record;        // initrd hand-off

// ---- Options (set once from the command line) ---------------------------------------------

struct option_flags {
  uint8_t kaslr_disabled;
  uint8_t spare_option_flag;
  uint8_t initrd_disabled;
  uint8_t nochunk_requested;
  uint8_t skip_virtual_map;
  uint8_t pci_dma_stop_requested;
};
constexpr option_flags initial_option_flags = {1, 0, 0, 0, 0, 0};
constexpr int32_t initial_message_threshold = 7;

extern option_flags stub_option_flags;
extern int32_t message_threshold;

// Applies the stub's own options of a NUL-terminated UTF-8 line (null: nothing). Fails only
// when its private copy cannot be allocated; prints nothing.
EFI_STATUS apply_command_line_options(const char* line);
// Cuts the argument at `text` in place; returns the start of the next one. `*value` is null
// when the argument has no '='.
char* split_argument_in_place(char* text, char** parameter, char** value);
int option_list_contains(const char* list, const char* word);
char* advance_past_blanks(char* text);
const char* advance_past_blanks(const char* text);
uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base);
int32_t parse_signed_number(const char* text, const char** end, unsigned base);
int next_list_integer(const char** position, int32_t* value);
const char* parse_integer_list(const char* text, int32_t count, int32_t* slots);
uint64_t parse_size_with_suffix(const char* text, const char** end);
int spare_flag_is_clear();

// ---- Command line -------------------------------------------------------------------------

// Byte classes of every Latin-1 byte, for the stub's parsers.
extern const uint8_t character_class_table[256];
constexpr uint8_t CLASS_UPPER = 0x01;
constexpr uint8_t CLASS_LOWER = 0x02;
constexpr uint8_t CLASS_DIGIT = 0x04;
constexpr uint8_t CLASS_CONTROL = 0x08;
constexpr uint8_t CLASS_PUNCT = 0x10;
constexpr uint8_t CLASS_BLANK = 0x20;
constexpr uint8_t CLASS_HEX_LETTER = 0x40;
constexpr uint8_t CLASS_HARD_SPACE = 0x80;

constexpr uint32_t command_line_limit = 1023;  // bytes before the NUL

// The command line built into the stub, applied when the load options give an empty line.
extern const char preset_command_line[];

// Reads the load options into the UTF-8 command line (EfiLoaderData pool, never freed) and
// applies the options. Prints its own failures.
EFI_STATUS fetch_and_apply_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, char** command_line);
// Measures the raw options and converts them; null when the buffer cannot be allocated.
char* load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size);
// Hook on the load options before the file loader searches them; changes nothing.
void adjust_load_options(void** options, uint32_t* size);

// ---- Measurement --------------------------------------------------------------------------

struct tagged_event_descriptor {
  uint32_t pcr_index;
  uint32_t event_id;
  uint32_t description_length;  // with its NUL
  char description[52];
};
extern const tagged_event_descriptor tagged_event_descriptor_table[2];
constexpr uint32_t tagged_event_initrd = 0;
constexpr uint32_t tagged_event_load_options = 1;

// Extends PCR 9 (or the matching measurement register) with the data and logs the row's
// tagged event. EFI_UNSUPPORTED, silently, when no measurement protocol exists.
EFI_STATUS extend_pcr_with_tagged_event(uintptr_t address, uint32_t size, uint32_t row);

// ---- The boot ------------------------------------------------------------------------------

extern "C" EFI_STATUS stub_image_entry(EFI_HANDLE image_handle, EFI_SYSTEM_TABLE* system_table);

constexpr uint32_t kernel_reservation_size = 32u << 20;

// Hard limit for the initrd: 512 MiB above the 4 MiB boundary at or below the kernel image,
// held at the top of the 32-bit space.
uint32_t initrd_hard_limit(uint32_t kernel_image_address);

EFI_STATUS stub_boot_sequence(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                              uint32_t kernel_image_address, const char* command_line);

// Steps of the sequence, each owned by the file named in stub/README-steps.md.
EFI_STATUS reserve_kernel_region(uint32_t* kernel_image_address, uint32_t* reserve_addr,
                                 uint32_t* reserve_size);
void release_page_span(uint32_t size, uint32_t address);
EFI_STATUS record_entry_cpu_state();
display_info_record* display_info_table_alloc();
display_info_record* display_info_table_alloc_thunk();
EFI_STATUS configure_display_from_gop(display_info_record* record, const EFI_GUID* protocol,
                                      UINTN handle_buffer_size);
void display_info_table_free(display_info_record* record);
EFI_STATUS find_tpm_event_log();
EFI_STATUS prepare_initrd(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t soft_limit,
                          uint32_t hard_limit, initrd_record** record);
EFI_STATUS publish_random_seed();
EFI_STATUS complete_boot_handoff(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                                 uint32_t kernel_image_address, const char* command_line);
void parse_video_request(const char* items);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
