// The cache probe's checks. Board run: the row that the processor's main ID selects, then
// caches_enable, caches_clean_range and caches_disable as the start-up code calls them, with
// the effects checked and the start-up registers compared. Table run: build_section_map for a
// set of kernel addresses, each table compared entry by entry with the identity-map rule.
#include <stddef.h>
#include <stdint.h>

#pragma GCC visibility push(hidden)
extern "C" {
struct call_frame {
  uint32_t r0, r1, r4, r5, r6, r7, r8, spsr_in;
  uint32_t out_r3, out_r4, out_r6, out_r7, out_r8, out_sp, out_cpsr, out_spsr, sp_before;
};
uint32_t semihost(uint32_t op, const void* argument);
void probe_call(void (*routine)(), call_frame* frame);
int probe_main(uint32_t mode);
void probe_case_end();
void* memset(void* d, int c, size_t n);
void* memcpy(void* d, const void* s, size_t n);

void caches_enable();
void caches_disable();
void caches_clean_range();
void build_section_map();
void section_map_enable();
void section_map_enable_unaligned();
void section_map_enable_full_invalidate();
void section_map_enable_cpuid();
void protection_unit_enable_split();
void protection_unit_enable_unified();
extern const uint32_t processor_cache_table[];
}

void* memset(void* d, int c, size_t n) {
  volatile uint8_t* p = static_cast<uint8_t*>(d);
  while (n--) *p++ = static_cast<uint8_t>(c);
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  volatile uint8_t* p = static_cast<uint8_t*>(d);
  const uint8_t* q = static_cast<const uint8_t*>(s);
  while (n--) *p++ = *q++;
  return d;
}

namespace {

#define READ_CP15(name, crn, crm, opc2)                                  \
  uint32_t name() {                                                      \
    uint32_t v;                                                          \
    asm volatile("mrc p15, 0, %0, " #crn ", " #crm ", " #opc2 : "=r"(v)); \
    return v;                                                            \
  }
READ_CP15(read_midr, c0, c0, 0)
READ_CP15(read_ctr, c0, c0, 1)
READ_CP15(read_id_mmfr0, c0, c1, 4)
READ_CP15(read_sctlr, c1, c0, 0)
READ_CP15(read_ttbr0, c2, c0, 0)
READ_CP15(read_ttbcr, c2, c0, 2)
READ_CP15(read_dacr, c3, c0, 0)
READ_CP15(read_pu_cacheable, c2, c0, 0)
READ_CP15(read_pu_bufferable, c3, c0, 0)
READ_CP15(read_pu_access, c5, c0, 0)
READ_CP15(read_pu_region7, c6, c7, 0)

int failures;

void put(const char* s) { semihost(0x04, s); }
void put_hex(uint32_t v) {
  char buf[11];
  buf[0] = ' ';
  for (int i = 0; i < 8; ++i) buf[1 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
  buf[9] = 0;
  put(buf);
}
void line(const char* label, uint32_t v) {
  put(label);
  put_hex(v);
  put("\n");
}
void check(bool ok, const char* what, uint32_t got = 0, uint32_t want = 0) {
  if (ok) return;
  ++failures;
  put("FAIL ");
  put(what);
  put_hex(got);
  put_hex(want);
  put("\n");
}

uint32_t address_of(void (*f)()) { return reinterpret_cast<uintptr_t>(f); }

// Runs a routine with the start-up registers set to recognisable values and checks that they
// come back unchanged. Returns r3 as the routine left it.
uint32_t run(void (*routine)(), uint32_t kernel_word, uint32_t r0 = 0, uint32_t r1 = 0, uint32_t r5 = 0) {
  call_frame f;
  memset(&f, 0, sizeof f);
  f.r0 = r0;
  f.r1 = r1;
  f.r4 = kernel_word;
  f.r5 = r5;
  f.r6 = 0x66600006;
  f.r7 = 0x77700007;
  f.r8 = 0x88800008;
  f.spsr_in = 0x600001d3;  // SVC with flags: stands for boot_mode_record
  uint32_t cpsr_before;
  asm volatile("mrs %0, cpsr" : "=r"(cpsr_before));
  probe_call(routine, &f);
  check(f.out_r4 == kernel_word, "kernel-address word", f.out_r4, kernel_word);
  check(f.out_r6 == 0x66600006, "relocation offset", f.out_r6, 0x66600006);
  check(f.out_r7 == 0x77700007, "machine type", f.out_r7, 0x77700007);
  check(f.out_r8 == 0x88800008, "device-tree pointer", f.out_r8, 0x88800008);
  check(f.out_sp == f.sp_before, "stack pointer", f.out_sp, f.sp_before);
  check((f.out_cpsr & 0x1df) == (cpsr_before & 0x1df), "mode and masks", f.out_cpsr, cpsr_before);
  check(f.out_spsr == 0x600001d3, "boot_mode_record", f.out_spsr, 0x600001d3);
  return f.out_r3;
}

// The identity map's entry for section i, with the window saturated at 4 GiB and the two code
// sections cacheable.
uint32_t expected_entry(uint32_t kernel, uint32_t attributes, uint32_t code_mib, uint32_t i) {
  uint32_t t = (kernel - 0x4000) & ~0x3fffu;
  uint64_t w = t & ~0x3ffffu;
  uint64_t e = w + 0x10000000u;
  uint64_t b = uint64_t{i} << 20;
  bool cached = (w <= b && b < e) || i == code_mib || i == code_mib + 1;
  return static_cast<uint32_t>(b) | 0xc02 | (cached ? attributes : 0x10);
}

// Compares the table at T with the rule; returns the number of entries that differ.
int compare_table(uint32_t kernel, uint32_t attributes) {
  uint32_t t = (kernel - 0x4000) & ~0x3fffu;
  const volatile uint32_t* table = reinterpret_cast<const volatile uint32_t*>(t);
  uint32_t code = address_of(build_section_map) >> 20;
  int bad = 0;
  for (uint32_t i = 0; i < 4096; ++i) {
    uint32_t want = expected_entry(kernel, attributes, code, i);
    if (table[i] != want) {
      if (bad < 4) check(false, "table entry", table[i], want);
      ++bad;
    }
  }
  return bad;
}

uint32_t table_entry(uint32_t kernel, uint32_t mib) {
  uint32_t t = (kernel - 0x4000) & ~0x3fffu;
  return reinterpret_cast<const volatile uint32_t*>(t)[mib];
}

// The row that the dispatch will take, by the same first-match walk, and its enable routine.
int matching_row(uint32_t midr, uint32_t& enable_target) {
  for (int row = 0;; ++row) {
    const uint32_t* r = processor_cache_table + 5 * row;
    if (((r[0] ^ midr) & r[1]) != 0) continue;
    uint32_t slot = reinterpret_cast<uintptr_t>(r + 2), insn = r[2];
    enable_target = (insn >> 24) == 0xea ? slot + 8 + (static_cast<uint32_t>(static_cast<int32_t>(insn << 8) >> 6)) : 0;
    return row + 1;
  }
}

int board_run() {
  uint32_t midr = read_midr(), sctlr_entry = read_sctlr();
  uint32_t enable = 0;
  int row = matching_row(midr, enable);
  line("midr", midr);
  line("row", static_cast<uint32_t>(row));
  line("sctlr-entry", sctlr_entry);
  line("ctr", read_ctr());

  const char* family = "return";
  if (enable == address_of(section_map_enable)) family = "section";
  if (enable == address_of(section_map_enable_unaligned)) family = "section-unaligned";
  if (enable == address_of(section_map_enable_full_invalidate)) family = "section-full-invalidate";
  if (enable == address_of(section_map_enable_cpuid)) family = "cpuid";
  if (enable == address_of(protection_unit_enable_split)) family = "pu-split";
  if (enable == address_of(protection_unit_enable_unified)) family = "pu-unified";
  put("family ");
  put(family);
  put("\n");
  auto is = [&](const char* f) {
    const char* a = family;
    while (*a && *a == *f) ++a, ++f;
    return *a == *f;
  };
  bool section = is("section") || is("section-unaligned") || is("section-full-invalidate");
  bool vmsa = is("cpuid") && (read_id_mmfr0() & 0xf) != 0;
  bool pu = is("pu-split") || is("pu-unified");

  // The kernel address 2 MiB above this MiB: the code sections lie outside the window.
  uint32_t here = address_of(build_section_map) & 0xfff00000;
  uint32_t kernel = here + 0x208000, table = kernel - 0x4000;
  volatile uint32_t* t = reinterpret_cast<volatile uint32_t*>(table);
  for (int i = 0; i < 4096; ++i) t[i] = 0xdeadbeef;

  run(caches_enable, kernel);
  uint32_t sctlr_on = read_sctlr();
  line("sctlr-enabled", sctlr_on);
  if (section || vmsa) {
    int bad = compare_table(kernel, vmsa ? 0x0e : 0x1e);
    line("table-differences", static_cast<uint32_t>(bad));
    line("ttbr0", read_ttbr0());
    line("dacr", read_dacr());
    check((sctlr_on & 0x1005) == 0x1005, "MMU, D and I caches on", sctlr_on, 0x1005);
    check(read_ttbr0() == table, "TTBR0", read_ttbr0(), table);
    check(read_dacr() == (vmsa ? 0xfffffffdu : 0xffffffffu), "DACR", read_dacr(), 0);
    if (vmsa) check((read_ttbcr() & 0x80000017) == 0, "TTBCR", read_ttbcr(), 0);
    if (is("section")) check((sctlr_on & 0x503d) == 0x503d, "SCTLR | 0x503d", sctlr_on, 0x503d);
    if (is("section-unaligned")) check((sctlr_on & 0x400002) == 0x400000, "U set, A clear", sctlr_on, 0x400000);
  } else if (is("cpuid")) {
    // No table, no TTBR0, DACR or TTBCR (a PMSA processor has none to touch), and M as it was.
    check(t[0] == 0xdeadbeef, "no table without VMSA", t[0], 0xdeadbeef);
    check((sctlr_on & 0x1004) == 0x1004, "caches on without MMU", sctlr_on, 0x1004);
    check((sctlr_on & 1) == (sctlr_entry & 1), "M unchanged without VMSA", sctlr_on, sctlr_entry);
  } else if (pu) {
    line("pu-region7", read_pu_region7());
    line("pu-cacheable", read_pu_cacheable());
    line("pu-bufferable", read_pu_bufferable());
    line("pu-access", read_pu_access());
    check(read_pu_region7() == 0x3f, "region 7 over all memory", read_pu_region7(), 0x3f);
    check(read_pu_cacheable() == 0x80 && read_pu_bufferable() == 0x80, "region 7 cacheable", read_pu_cacheable(), 0x80);
    // QEMU reads the protection unit's enable bit as 0 on some models: only the caches are checked.
    check((sctlr_on & 0x4) == 0x4, "cache on", sctlr_on, 0x4);
    if (is("pu-split")) check((sctlr_on & 0x1000) == 0x1000, "I cache on", sctlr_on, 0x1000);
  } else {
    check(sctlr_on == sctlr_entry, "return row leaves SCTLR", sctlr_on, sctlr_entry);
  }
  if (is("cpuid")) {
    check((sctlr_on & 0x10000002) == 0, "TRE and A clear", sctlr_on, 0);
    check((sctlr_on & 0x40503c) == 0x40503c, "U, RR, I, CP15BEN and bits 2-4 set", sctlr_on, 0x40503c);
  }

  // Stand-in for the decompressed kernel: written through the caches, cleaned, read back
  // after the caches are off.
  volatile uint32_t* k = reinterpret_cast<volatile uint32_t*>(kernel);
  const uint32_t words = 0x4000;
  for (uint32_t i = 0; i < words; ++i) k[i] = i * 0x9e3779b9u;
  run(caches_clean_range, kernel, kernel, kernel + words * 4);
  run(caches_disable, kernel);
  uint32_t sctlr_off = read_sctlr();
  line("sctlr-disabled", sctlr_off);
  if (section || pu) {
    check((sctlr_off & 0xd) == 0, "MMU, D cache and write buffer off", sctlr_off, 0);
  } else if (is("cpuid")) {
    check((sctlr_off & 0x5) == 0, "MMU and D cache off", sctlr_off, 0);
  } else {
    check(sctlr_off == sctlr_entry, "return row leaves SCTLR", sctlr_off, sctlr_entry);
  }
  check((sctlr_off & 0x1000) == (sctlr_on & 0x1000), "I cache as the enable left it", sctlr_off, sctlr_on);
  uint32_t bad = 0;
  for (uint32_t i = 0; i < words; ++i) bad += k[i] != i * 0x9e3779b9u;
  line("kernel-differences", bad);
  check(bad == 0, "kernel intact", bad, 0);

  // With caches_off_flag set the clean still keeps every start-up register.
  run(caches_clean_range, kernel | 1, kernel, kernel + 64);
  if (is("cpuid")) check((read_sctlr() & 0x20) != 0, "CP15BEN set", read_sctlr(), 0x20);

  // A boot loader that leaves its own identity map and the data cache on: here a map 4 MiB
  // higher stands in for the loader's. The enable then builds its table with the MMU on,
  // cleans it out and switches TTBR0 over to it.
  if (section || vmsa) {
    uint32_t loader_kernel = kernel + 0x400000;
    run(caches_enable, loader_kernel);
    check(read_ttbr0() == loader_kernel - 0x4000, "loader's map on", read_ttbr0(), loader_kernel - 0x4000);
    for (int i = 0; i < 4096; ++i) t[i] = 0xdeadbeef;
    run(caches_enable, kernel);
    uint32_t sctlr = read_sctlr();
    line("sctlr-after-loader-map", sctlr);
    check((sctlr & 0x1005) == 0x1005, "MMU and caches on over the loader's map", sctlr, 0x1005);
    check(read_ttbr0() == table, "TTBR0 switched from the loader's map", read_ttbr0(), table);
    int bad = compare_table(kernel, vmsa ? 0x0e : 0x1e);
    line("table-differences-after-loader-map", static_cast<uint32_t>(bad));
    run(caches_disable, kernel);
    check((read_sctlr() & 0x5) == 0, "off again", read_sctlr(), 0);
  }
  return 0;
}

// build_section_map for the kernel addresses worth a look, both attribute sets.
int table_run() {
  uint32_t code = address_of(build_section_map) >> 20;
  line("code-mib", code);
  const uint32_t kernels[] = {0x60008000, 0x60048000, 0xf8008000, 0x40008000, 0xfff08000, 0x00208000};
  const uint32_t attribute_sets[] = {0x1e, 0x0e};
  for (uint32_t attributes : attribute_sets) {
    for (uint32_t kernel : kernels) {
      uint32_t t = run(build_section_map, kernel, 0, 0, attributes);
      check(t == ((kernel - 0x4000) & ~0x3fffu), "returned table address", t, kernel - 0x4000);
      int bad = compare_table(kernel, attributes);
      put("kernel");
      put_hex(kernel);
      put(" attributes");
      put_hex(attributes);
      put(" differences");
      put_hex(static_cast<uint32_t>(bad));
      put("\n");
      uint32_t in = 0xc00 | attributes;
      if (kernel == 0x60008000) {
        check(table_entry(kernel, 0x5ff) == 0x5ff00c12, "0x5ff00000 outside", table_entry(kernel, 0x5ff), 0x5ff00c12);
        check(table_entry(kernel, 0x600) == (0x60000000 | in), "0x60000000 inside", table_entry(kernel, 0x600), 0);
        check(table_entry(kernel, 0x6ff) == (0x6ff00000 | in), "0x6ff00000 inside", table_entry(kernel, 0x6ff), 0);
        check(table_entry(kernel, 0x700) == 0x70000c12, "0x70000000 outside", table_entry(kernel, 0x700), 0x70000c12);
      }
      if (kernel == 0x60048000 && code != 0x600 && code + 1 != 0x600) {
        check(table_entry(kernel, 0x600) == 0x60000c12, "0x60000000 below W", table_entry(kernel, 0x600), 0);
        check(table_entry(kernel, 0x700) == (0x70000000 | in), "0x70000000 inside", table_entry(kernel, 0x700), 0);
      }
      if (kernel == 0xf8008000) {  // saturated at 4 GiB, not wrapped below W
        check(table_entry(kernel, 0xf80) == (0xf8000000 | in), "0xf8000000 inside", table_entry(kernel, 0xf80), 0);
        check(table_entry(kernel, 0xfff) == (0xfff00000 | in), "0xfff00000 inside", table_entry(kernel, 0xfff), 0);
        check(table_entry(kernel, 0x07f) == 0x07f00c12, "no wrap to 0x07f00000", table_entry(kernel, 0x07f), 0);
        check(table_entry(kernel, 0xf7f) == 0xf7f00c12, "0xf7f00000 below W", table_entry(kernel, 0xf7f), 0);
      }
      if (kernel == 0x40008000 && code == 0x3f0) {
        check(table_entry(kernel, 0x3f0) == (0x3f000000 | in), "code section", table_entry(kernel, 0x3f0), 0);
        check(table_entry(kernel, 0x3f1) == (0x3f100000 | in), "code section + 1", table_entry(kernel, 0x3f1), 0);
        check(table_entry(kernel, 0x3f2) == 0x3f200c12, "above the code", table_entry(kernel, 0x3f2), 0);
      }
      check(bad == 0, "table differs from the rule", static_cast<uint32_t>(bad), 0);
    }
  }
  return 0;
}

// caches_clean_range over ranges worth a look, with the MMU as QEMU started it. A debugger
// traces the maintenance operations; probe_case_end separates the cases.
int clean_run() {
  struct {
    uint32_t start, end, flag;
  } cases[] = {
      {0x80000010, 0x80000041, 0},  // two lines
      {0x7ffffff0, 0x80000010, 0},  // across 2 GiB
      {0x80000040, 0x80000040, 0},  // empty, line-aligned start
      {0x80000041, 0x80000042, 0},  // one byte
      {0xffffff80, 0xfffffff0, 0},  // up to the top line of the address space
      {0x80000010, 0x80000041, 1},  // caches_off_flag set
  };
  uint32_t kernel = address_of(build_section_map) & 0xfff00000;
  for (const auto& c : cases) {
    run(caches_clean_range, kernel + 0x208000 + c.flag, c.start, c.end);
    probe_case_end();
  }
  return 0;
}

}  // namespace

int probe_main(uint32_t mode) {
  put(mode == 0 ? "cache probe: board run\n" : mode == 1 ? "cache probe: table run\n" : "cache probe: clean run\n");
  if (mode == 0)
    board_run();
  else if (mode == 1)
    table_run();
  else
    clean_run();
  put(failures == 0 ? "PASS\n" : "FAILED\n");
  return failures;
}
