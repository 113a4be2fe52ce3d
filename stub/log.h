// The stub's console output, its levelled log and the message formatter.
//
// A message format begins with its level marker: the byte 0x01 and a level digit. Level 3
// messages start "ERROR: ", 4 "WARNING: ", 7 "DEBUG: ", 6 has no word. A levelled message is
// printed, after the prefix "EFI stub: ", only when its level is below message_threshold; text
// without a marker (or with the continuation marker) always prints, without the prefix.
//
//   stub_log(STUB_ERR "ERROR: Failed to get loaded image protocol\n");
//
// Formats know %c %d %i %o %p %s %u %x %X with flags "-0+ #", width and precision (digits or
// '*'), and the qualifiers h, hh, l, ll; "l" means 32 bits, "ll" 64 bits, "%ls" and "%lc" take
// UTF-16 and write UTF-8. Any other conversion ends the output there.
#ifndef ZARVO_STUB_LOG_H
#define ZARVO_STUB_LOG_H

#include <stdarg.h>
#include <cstdint>

#include "stub/efi.h"

#define STUB_MARKER "\001"
#define STUB_ERR STUB_MARKER "3"
#define STUB_WARN STUB_MARKER "4"
#define STUB_INFO STUB_MARKER "6"
#define STUB_DEBUG STUB_MARKER "7"
#define STUB_CONT STUB_MARKER "c"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// Level of a format by its marker: 0 to 7, or -1 for text without a level.
int32_t level_marker(const char* format);

// OutputString through the system table's ConOut; returns its status.
EFI_STATUS console_write_utf16(const CHAR16* text);
// UTF-8 to UTF-16 with CR before every LF, in pieces of at most 127 units. Invalid bytes are
// shown one unit per byte.
void console_write_utf8(const char* text);

// Prints a message when its level is below message_threshold: 0 when filtered, the text's
// length when it fitted 255 bytes, -1 when it was cut ("[Message truncated]" follows).
int32_t stub_log(const char* format, ...);

// Bounded formatter: writes at most `size` bytes, NUL-terminated when size > 0, and returns
// the length of the complete output.
uint32_t format_to_buffer(char* buffer, uint32_t size, const char* format, ...);
uint32_t format_to_buffer_va(char* buffer, uint32_t size, const char* format, va_list args);

// Pieces of the formatter.
int32_t read_field_number(const char** cursor, va_list* args);
void emit_four_digits(char* end, uint32_t value);
uint32_t emit_low_four_digits(char* end, uint32_t value);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
