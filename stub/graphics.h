// The graphics step: the "video=efifb:" request of the command line, the choice of the output
// device and mode, and the display-information record handed to the kernel.
#ifndef ZARVO_STUB_GRAPHICS_H
#define ZARVO_STUB_GRAPHICS_H

#include <cstdint>

#include "stub/efi.h"
#include "stub/stub.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// ---- The request (video_request.cpp) --------------------------------------------------------

constexpr uint32_t display_request_none = 0;  // keep the current mode
constexpr uint32_t display_request_mode = 1;
constexpr uint32_t display_request_resolution = 2;
constexpr uint32_t display_request_auto = 3;
constexpr uint32_t display_request_list = 4;

struct display_request {
  uint32_t kind;
  uint32_t mode_or_width;  // kind 1: mode number; kind 2: width in pixels
  uint32_t height;         // kind 2
  int32_t pixel_format;    // kind 2: -1 any, 0 "rgb", 1 "bgr"
  uint8_t depth;           // kind 2: bits per pixel wanted, 0 any
};

// Written while the options are applied, read once by the graphics step. All zero at load.
extern display_request display_request_record;

// True when text begins with the bytes of prefix (case-sensitive).
bool begins_with(const char* text, const char* prefix);

// ---- The record for the kernel (graphics.cpp) -----------------------------------------------

// 64 bytes, little-endian, no gaps; bytes named reserved stay 0.
struct __attribute__((packed)) display_info_record {
  uint8_t reserved_00[15];
  uint8_t display_type;  // 0x70
  uint8_t reserved_10[2];
  uint16_t width;
  uint16_t height;
  uint16_t bits_per_pixel;
  uint32_t frame_buffer_base_low;
  uint32_t frame_buffer_size;  // line_length * height
  uint8_t reserved_20[4];
  uint16_t line_length;  // bytes
  uint8_t red_width;
  uint8_t red_position;
  uint8_t green_width;
  uint8_t green_position;
  uint8_t blue_width;
  uint8_t blue_position;
  uint8_t reserved_width;
  uint8_t reserved_position;
  uint8_t reserved_2e[4];
  uint16_t constant_one;  // 1
  uint8_t reserved_34[2];
  uint32_t flags;  // display_flag_*
  uint32_t frame_buffer_base_high;
  uint8_t reserved_3e[2];
};
static_assert(sizeof(display_info_record) == 64);

constexpr uint8_t display_type_frame_buffer = 0x70;
constexpr uint32_t display_flag_valid = 1u << 0;
constexpr uint32_t display_flag_base_above_4g = 1u << 1;

// Modes beyond this many are never examined: a device reporting more is treated as having
// exactly this many, so a corrupt MaxMode cannot stall the boot with billions of queries.
constexpr uint32_t graphics_mode_limit = 1024;

// Span of the OR of the four masks for PixelBitMask (0 when all are 0), else 32.
uint32_t pixel_format_bit_depth(uint32_t pixel_format, const EFI_PIXEL_BITMASK& masks);
// Position of the lowest set bit and the distance to the highest plus one; 0 and 0 for 0.
void mask_to_position_and_width(uint32_t mask, uint8_t* position, uint8_t* width);
// A key or the time running out first (EFI_TIMEOUT); EFI_UNSUPPORTED without ConIn.
EFI_STATUS read_key_or_timeout(uint32_t microseconds, EFI_INPUT_KEY* key);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
