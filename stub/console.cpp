// Console output and the levelled log.
#include <cstdint>

#include "stub/log.h"
#include "stub/stub.h"

// Returns 0 to 7 for a format that starts with byte 1 and such a digit, else -1. Testing format[0]
// first keeps an empty string from being read past its NUL.
int32_t level_marker(const char* format) {
  if (format[0] == '\001' && format[1] >= '0' && format[1] <= '7') return format[1] - '0';
  return -1;
}

EFI_STATUS console_write_utf16(const CHAR16* text) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* out = firmware_system_table->ConOut;
  return out->OutputString(out, text);
}

namespace {

bool is_continuation(uint8_t b) { return (b & 0xc0) == 0x80; }

// Length of the valid UTF-8 sequence at `p` with its value, or 0.
uint32_t decode_sequence(const uint8_t* p, uint32_t* value) {
  const uint8_t b = p[0];
  uint32_t n = 0;
  while (n < 8 && (b & (0x80u >> n))) ++n;
  if (n < 2 || n > 4) return 0;
  uint32_t v = b & (0x7fu >> n);
  for (uint32_t i = 1; i < n; ++i) {
    if (!is_continuation(p[i])) return 0;  // a NUL is no continuation: the text ends first
    v = (v << 6) | (p[i] & 0x3f);
  }
  if (v >= 0x110000 || (v >= 0xd800 && v <= 0xdfff)) return 0;
  // Rejects overlong forms: the bytes c0 80 give v = 0, whose shortest form is 1 byte, not 2.
  const uint32_t shortest = 1 + (v > 0x7f) + (v >= 0x800) + (v >= 0x10000);
  if (n != shortest) return 0;
  *value = v;
  return n;
}

}  // namespace

void console_write_utf8(const char* text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  if (*p == 0) return;
  CHAR16 piece[130];
  uint32_t n = 0;
  while (*p != 0) {
    if (*p == '\n') piece[n++] = u'\r';
    uint32_t v;
    const uint32_t length = decode_sequence(p, &v);
    if (length == 0) {
      // ASCII also arrives here, as decode_sequence returns 0 for it; a malformed byte goes out as
      // the unit of the same value.
      piece[n++] = *p++;
    } else if (v < 0x10000) {
      piece[n++] = static_cast<CHAR16>(v);
      p += length;
    } else {
      // U+1F600 becomes d83d de00.
      piece[n++] = static_cast<CHAR16>(0xd800 + ((v - 0x10000) >> 10));
      piece[n++] = static_cast<CHAR16>(0xdc00 + (v & 0x3ff));
      p += length;
    }
    // One round adds at most two units, so n is at most 127 here and the NUL still fits.
    if (n >= 126 || *p == 0) {
      piece[n] = 0;
      console_write_utf16(piece);
      n = 0;
    }
  }
}

int32_t stub_log(const char* format, ...) {
  const int32_t level = level_marker(format);
  if (level >= message_threshold) return 0;
  if (level != -1) console_write_utf8("EFI stub: ");
  const char* text = format;
  // The 'c' marker is skipped like a level, but level_marker gives -1 for it, so its text gets no
  // prefix.
  if (format[0] == '\001' && ((format[1] >= '0' && format[1] <= '7') || format[1] == 'c'))
    text += 2;

  char buffer[256];
  va_list args;
  va_start(args, format);
  const uint32_t n = format_to_buffer_va(buffer, sizeof buffer, text, args);
  va_end(args);
  console_write_utf8(buffer);
  if (n > 255) {
    console_write_utf8("[Message truncated]\n");
    return -1;
  }
  return static_cast<int32_t>(n);
}
