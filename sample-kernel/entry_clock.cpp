// Report hook: the generic timer's virtual count at the kernel's first instructions and the
// timer's frequency, so that a run can tell how long the road to the kernel took.
//   zarvo-sample: clock.entry-count=0x<16 hex digits> clock.frequency=0x...
// Under QEMU with -icount shift=0 one instruction is one nanosecond of virtual time, so
// entry-count * 1e9 / frequency is the number of instructions run before the kernel.
// Nothing is printed where entry.S could not read the count.
#include "sample-kernel/sample.h"

namespace {

uint32_t read_cntfrq() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c14, c0, 0" : "=r"(value));
  return value;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void report_entry_clock(const sample_boot& boot) {
  const uint32_t high = boot.registers.entry_count_high;
  const uint32_t low = boot.registers.entry_count_low;
  if (high == 0 && low == 0) return;
  char text[19] = "0x";
  for (int i = 0; i < 16; ++i) {
    uint32_t word = i < 8 ? high : low;
    text[2 + i] = "0123456789abcdef"[(word >> (28 - 4 * (i % 8))) & 0xf];
  }
  text[18] = '\0';
  report_begin();
  report_field_text("clock.entry-count", text);
  report_field("clock.frequency", read_cntfrq());
  report_end();
}

SAMPLE_REPORT_HOOK(05, report_entry_clock);
