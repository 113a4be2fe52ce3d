// Report hook "ttb": the 16 KiB first-level table that the image's section-map enable leaves
// directly below the kernel address (the entry address here), compared with the identity map
// it must hold. Also the MMU registers as the image left them.
//
//   zarvo-sample: ttb.table=0x... ttb.map=identity|none ttb.attributes=0x1e|0x0e
//                 ttb.window=0x... ttb.window-end=0x... ttb.code-section=0x... ttb.mismatches=N
//                 ttb.ttbr0=0x... ttb.dacr=0x...
//
// The map: section i maps i MiB to itself with AP 0b11, domain 0; sections in the RAM window
// [W, W + 256 MiB) (W = the table rounded down to 256 KiB; the window stops at 4 GiB) carry the
// RAM attributes (0x1e, or 0x0e under the CPUID scheme), all others 0x10 (uncached; XN under
// the CPUID scheme). Two consecutive sections outside the window, those of the image's own
// start-up code, also carry the RAM attributes: the first such pair is reported as the code
// section, any other difference counts as a mismatch.
#include "sample-kernel/sample.h"

#pragma GCC visibility push(hidden)
extern "C" {
uint32_t read_ttbr0();
uint32_t read_dacr();
void report_translation_table(const sample_boot& boot);
}
#pragma GCC visibility pop

namespace {

constexpr uint32_t table_size = 0x4000;

uint32_t entry_value(uint32_t i, bool cached, uint32_t attributes) {
  return (i << 20) | 0xc02 | (cached ? attributes : 0x10);
}

// Differences from the identity map with these attributes; code receives the first pair of
// out-of-window sections that carry the RAM attributes (0xffffffff when there is none).
uint32_t count_mismatches(const volatile uint32_t* table, uint32_t window, uint32_t attributes, uint32_t& code) {
  uint64_t window_end = uint64_t{window} + 0x10000000u;
  uint32_t mismatches = 0;
  code = 0xffffffffu;
  for (uint32_t i = 0; i < 4096; ++i) {
    uint64_t base = uint64_t{i} << 20;
    bool in_window = base >= window && base < window_end;
    uint32_t got = table[i];
    if (got == entry_value(i, in_window, attributes)) continue;
    if (!in_window && got == entry_value(i, true, attributes)) {
      if (code == 0xffffffffu && i + 1 < 4096 && table[i + 1] == entry_value(i + 1, true, attributes)) {
        code = i;
        ++i;  // the pair
        continue;
      }
      if (code != 0xffffffffu && i == code + 1) continue;
    }
    ++mismatches;
  }
  return mismatches;
}

}  // namespace

extern "C" void report_translation_table(const sample_boot& boot) {
  uint32_t kernel = boot.registers.entry;
  uint32_t table = (kernel - table_size) & ~(table_size - 1);
  uint32_t window = table & ~0x3ffffu;
  const volatile uint32_t* entries = reinterpret_cast<const volatile uint32_t*>(table);

  uint32_t best_attributes = 0x1e, best_code = 0, best = 0xffffffffu;
  const uint32_t attribute_sets[] = {0x1e, 0x0e};
  for (uint32_t attributes : attribute_sets) {
    uint32_t code = 0;
    uint32_t n = count_mismatches(entries, window, attributes, code);
    if (n < best) {
      best = n;
      best_attributes = attributes;
      best_code = code;
    }
  }
  uint64_t window_end = uint64_t{window} + 0x10000000u;
  report_begin();
  report_field("ttb.table", table);
  report_field_text("ttb.map", best == 0 ? "identity" : "none");
  report_field("ttb.attributes", best_attributes);
  report_field("ttb.window", window);
  report_field("ttb.window-end", window_end > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(window_end - 1));
  report_field("ttb.code-section", best_code == 0xffffffffu ? 0xffffffffu : best_code << 20);
  report_field("ttb.mismatches", best);
  report_end();

  // TTBR0 and DACR exist on every processor with an MMU; with a protection unit the same
  // encodings read the cacheable and bufferable bits, which the report shows all the same.
  report_begin();
  report_field("ttb.ttbr0", read_ttbr0());
  report_field("ttb.dacr", read_dacr());
  report_end();
}

SAMPLE_REPORT_HOOK(40, report_translation_table);
