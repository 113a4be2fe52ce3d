// The report's output: a PL011 serial port, polled, never initialised (the loader or the
// emulator has it running) and never read.
#include "sample-kernel/sample.h"

namespace {
constexpr uint32_t pl011_data = 0x00;
constexpr uint32_t pl011_flags = 0x18;
constexpr uint32_t pl011_tx_full = 1u << 5;
// Bounded wait: a port that never drains must not hang the report for ever.
constexpr uint32_t tx_wait_limit = 1u << 20;
}  // namespace

extern "C" {

// Set once by sample_main before the first character; 0 drops everything.
uint32_t console_base;

void console_put(char c) {
  if (console_base == 0) return;
  volatile uint32_t* port = reinterpret_cast<volatile uint32_t*>(console_base);
  for (uint32_t i = 0; i < tx_wait_limit && (port[pl011_flags / 4] & pl011_tx_full) != 0; ++i) {
  }
  port[pl011_data / 4] = static_cast<uint8_t>(c);
}

void console_write(const char* text) {
  while (*text != '\0') console_put(*text++);
}

static void write_hex(uint32_t value) {
  console_write("0x");
  for (int shift = 28; shift >= 0; shift -= 4) console_put("0123456789abcdef"[(value >> shift) & 0xf]);
}

void report_begin() { console_write("zarvo-sample:"); }

void report_field(const char* key, uint32_t value) {
  console_put(' ');
  console_write(key);
  console_put('=');
  write_hex(value);
}

void report_field_text(const char* key, const char* value) {
  console_put(' ');
  console_write(key);
  console_put('=');
  console_write(value);
}

void report_field_bytes(const char* key, const uint8_t* text, uint32_t length) {
  console_put(' ');
  console_write(key);
  console_put('=');
  for (uint32_t i = 0; i < length && text[i] != 0; ++i) {
    uint8_t c = text[i];
    // Keep the line one token: no spaces, nothing unprintable.
    console_put(c > ' ' && c < 0x7f ? static_cast<char>(c) : '?');
  }
}

void report_end() { console_put('\n'); }

void report_line(const char* key, uint32_t value) {
  report_begin();
  report_field(key, value);
  report_end();
}

void report_line_text(const char* key, const char* value) {
  report_begin();
  report_field_text(key, value);
  report_end();
}
}
