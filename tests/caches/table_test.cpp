// Reads processor_cache_table and the cache routines out of a linked image and checks them:
// the rows against the processor list, the first-match walk on main-ID values, the placement
// of the pieces, and the register and instruction discipline of every routine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/elf32.h"

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    error = "cannot open " + path;
    return false;
  }
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

namespace {

struct row {
  uint32_t id, mask;
  std::string enable, disable, clean;
};

// The processor list, in walk order.
const std::vector<row> expected_rows = {
    {0x41000000, 0xff00f000, "return", "return", "return"},
    {0x41007000, 0xfff8fe00, "return", "return", "return"},
    {0x41807200, 0xffffff00, "section_map_enable", "section_map_disable", "return"},
    {0x41007400, 0xff00ff00, "protection_unit_enable_unified", "protection_unit_disable_unified", "invalidate_whole_cache"},
    {0x41009400, 0xff00ff00, "protection_unit_enable_split", "protection_unit_disable_split", "clean_by_segment_index"},
    {0x41069260, 0xff0ffff0, "section_map_enable", "section_map_disable", "clean_by_test_loop"},
    {0x00007000, 0x0000f000, "return", "return", "return"},
    {0x4401a100, 0xffffffe0, "section_map_enable", "section_map_disable", "clean_by_eviction_reads"},
    {0x6901b110, 0xfffffff0, "section_map_enable", "section_map_disable", "clean_by_eviction_reads"},
    {0x56056900, 0xffffff00, "section_map_enable", "section_map_disable", "clean_by_eviction_reads"},
    {0x56158000, 0xfffff000, "section_map_enable", "section_map_disable", "clean_by_test_loop"},
    {0x56050000, 0xff0f0000, "section_map_enable", "section_map_disable", "clean_by_test_loop"},
    {0x66015261, 0xff01fff1, "section_map_enable_full_invalidate", "section_map_disable", "clean_whole_dcache"},
    {0x00020000, 0x000f0000, "section_map_enable", "section_map_disable", "clean_by_eviction_reads"},
    {0x00050000, 0x000f0000, "section_map_enable", "section_map_disable", "clean_by_eviction_reads"},
    {0x00060000, 0x000f0000, "section_map_enable", "section_map_disable", "clean_by_test_loop"},
    {0x0007b000, 0x000ff000, "section_map_enable_unaligned", "section_map_disable", "clean_whole_dcache_and_unified"},
    {0x000f0000, 0x000f0000, "section_map_enable_cpuid", "section_map_disable_cpuid", "clean_by_line_range"},
    {0x00000000, 0x00000000, "return", "return", "return"},
};

const char* const cache_routines[] = {
    "caches_enable", "section_map_enable_unaligned", "section_map_enable", "section_map_enable_full_invalidate",
    "section_map_enable_cpuid", "protection_unit_enable_split", "protection_unit_enable_unified",
    "build_section_map", "mmu_switch_on", "dispatch_cache_op", "caches_disable",
    "protection_unit_disable_split", "protection_unit_disable_unified", "section_map_disable",
    "section_map_disable_cpuid", "caches_clean_range", "clean_by_segment_index", "clean_whole_dcache",
    "clean_whole_dcache_and_unified", "clean_by_line_range", "clean_by_test_loop", "clean_by_eviction_reads",
    "invalidate_whole_cache",
};

constexpr uint32_t return_instruction = 0xe1a0f00e;  // mov pc, lr

class cache_table : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* path = std::getenv("ZARVO_CACHES_TEST_ELF");
    ASSERT_NE(path, nullptr) << "ZARVO_CACHES_TEST_ELF names the linked image";
    std::vector<uint8_t> data;
    std::string error;
    ASSERT_TRUE(read_file(path, data, error)) << error;
    image = new elf_image;
    ASSERT_TRUE(image->parse(data, error)) << error;
    for (const auto& [name, addr] : image->symbols)
      if (!name.empty() && name[0] != '$') by_address[addr].insert(name);
  }
  static void TearDownTestSuite() {
    delete image;
    image = nullptr;
  }

  static uint32_t word(uint32_t addr) {
    uint32_t w = 0;
    EXPECT_TRUE(image->word_at(addr, w)) << std::hex << addr;
    return w;
  }
  static uint32_t symbol(const std::string& name) {
    EXPECT_TRUE(image->has_symbol(name)) << name;
    return image->symbol(name);
  }
  static uint32_t symbol_size(const std::string& name) {
    // Routine sizes come from the next routine's start: the pieces lie back to back.
    uint32_t start = symbol(name);
    auto it = by_address.upper_bound(start);
    return it == by_address.end() ? 0 : it->first - start;
  }

  // A slot's instruction as "return" or the routine its branch reaches.
  static std::string slot_target(uint32_t addr) {
    uint32_t insn = word(addr);
    if (insn == return_instruction) return "return";
    if ((insn & 0xff000000) != 0xea000000) return "not a branch or return";
    int32_t offset = static_cast<int32_t>(insn << 8) >> 6;
    uint32_t target = addr + 8 + static_cast<uint32_t>(offset);
    auto it = by_address.find(target);
    if (it == by_address.end()) return "no symbol";
    for (const auto& expected : expected_rows)
      for (const std::string* n : {&expected.enable, &expected.disable, &expected.clean})
        if (it->second.count(*n)) return *n;
    return *it->second.begin();
  }

  static std::vector<row> decoded_rows() {
    std::vector<row> rows;
    uint32_t table = symbol("processor_cache_table");
    for (size_t i = 0; i < expected_rows.size(); ++i) {
      uint32_t r = table + 20 * static_cast<uint32_t>(i);
      rows.push_back({word(r), word(r + 4), slot_target(r + 8), slot_target(r + 12), slot_target(r + 16)});
    }
    return rows;
  }

  static elf_image* image;
  static std::map<uint32_t, std::set<std::string>> by_address;
};

elf_image* cache_table::image = nullptr;
std::map<uint32_t, std::set<std::string>> cache_table::by_address;

TEST_F(cache_table, rows_match_the_processor_list) {
  std::vector<row> rows = decoded_rows();
  ASSERT_EQ(rows.size(), expected_rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_EQ(rows[i].id, expected_rows[i].id);
    EXPECT_EQ(rows[i].mask, expected_rows[i].mask);
    EXPECT_EQ(rows[i].enable, expected_rows[i].enable);
    EXPECT_EQ(rows[i].disable, expected_rows[i].disable);
    EXPECT_EQ(rows[i].clean, expected_rows[i].clean);
  }
  uint32_t table = symbol("processor_cache_table");
  EXPECT_EQ(table % 4, 0u);
  // Nothing but the nineteen rows: the walk ends at the catch-all without a count.
  EXPECT_EQ(symbol("caches_disable") - table, 19u * 20u);
}

TEST_F(cache_table, first_match_walk) {
  std::vector<row> rows = decoded_rows();
  auto walk = [&](uint32_t midr) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (((rows[i].id ^ midr) & rows[i].mask) == 0) return static_cast<int>(i + 1);
    return 0;
  };
  struct {
    uint32_t midr;
    int row;
    const char* processor;
  } cases[] = {
      {0x41069265, 6, "ARM926EJ-S, not the ARMv5TEJ row"},
      {0x410fb767, 18, "ARM1176, CPUID scheme"},
      {0x410fc0f1, 18, "Cortex-A15"},
      {0x410fc090, 18, "Cortex-A9"},
      {0x4107b362, 17, "ARM1136 with the old ID"},
      {0x41007700, 7, "ARM7 part 0x770"},
      {0x41047000, 2, "bits 18:16 are not compared"},
      {0x41807202, 3, "ARM720T"},
      {0x41007202, 7, "ARM7 part 0x720 with bit 23 clear: not row 3"},
      {0x41807400, 4, "ARM740T"},
      {0x41009400, 5, "ARM940T"},
      {0x41059461, 5, "ARM946E-S"},
      {0x4401a11b, 8, "SA-110 / QEMU sa1100"},
      {0x6901b119, 9, "SA-1110"},
      {0x56056930, 10, "Marvell, part 0x693"},
      {0x56158130, 11, "Marvell variant 1"},
      {0x56251310, 12, "other Marvell ARMv5TE"},
      {0x66015261, 13, "FA526 with an odd revision"},
      {0x66015262, 19, "FA526 with bit 0 clear falls through"},
      {0x41129200, 14, "ARM920T"},
      {0x54029252, 14, "TI925T"},
      {0x69052100, 15, "PXA250"},
      {0x4106a262, 16, "ARM1026EJ-S"},
      {0x00000000, 19, "zero matches only the catch-all"},
  };
  for (const auto& c : cases) EXPECT_EQ(walk(c.midr), c.row) << std::hex << c.midr << " " << c.processor;
}

// Pieces in image order: the enable side stays outside the stretch that the UEFI hand-off
// cleans (dispatch_cache_op up to its own end), everything else lies inside it.
TEST_F(cache_table, pieces_lie_in_order) {
  std::vector<std::string> order = {"caches_enable", "section_map_enable", "build_section_map", "mmu_switch_on",
                                    "dispatch_cache_op", "processor_cache_table", "caches_disable",
                                    "section_map_disable_cpuid", "caches_clean_range", "invalidate_whole_cache",
                                    "kernel_launch_vector_table", "uefi_handoff_entry"};
  for (size_t i = 1; i < order.size(); ++i)
    EXPECT_LT(symbol(order[i - 1]), symbol(order[i])) << order[i - 1] << " before " << order[i];
}

// The SCTLR write, its read-back and the return that depends on it start a 32-byte line.
TEST_F(cache_table, mmu_switch_group_starts_a_cache_line) {
  uint32_t start = symbol("mmu_switch_on"), end = start + symbol_size("mmu_switch_on");
  uint32_t write = 0;
  for (uint32_t a = start; a < end; a += 4)
    if (word(a) == 0xee010f10) write = a;  // mcr p15, 0, r0, c1, c0, 0
  ASSERT_NE(write, 0u);
  EXPECT_EQ(write % 32, 0u);
  EXPECT_EQ(word(write + 4), 0xee110f10u);  // mrc p15, 0, r0, c1, c0, 0
  EXPECT_EQ(word(write + 8), 0xe04ef020u);  // sub pc, lr, r0, lsr #32
}

// Registers an A32 instruction may write, for the classes the routines use. Sets `bad` for
// instructions that the routines must not contain at all.
std::set<int> written_registers(uint32_t insn, std::string& bad) {
  std::set<int> out;
  uint32_t cond = insn >> 28;
  int rd = (insn >> 12) & 15, rn = (insn >> 16) & 15;
  if (cond == 0xf) {
    if ((insn & 0xfffffff0) == 0xf57ff060) return out;  // isb: checked separately
    bad = "unconditional-space instruction";
    return out;
  }
  uint32_t op = (insn >> 25) & 7;
  if ((insn & 0x0ff00000) == 0x03000000 || (insn & 0x0ff00000) == 0x03400000) {
    bad = "movw/movt";
  } else if ((insn & 0x0fbf0fff) == 0x010f0000) {  // mrs
    out.insert(rd);
  } else if ((insn & 0x0db0f000) == 0x0120f000) {  // msr
    bad = "msr";
  } else if (op == 0 || op == 1) {
    if ((insn & 0x0e000090) == 0x00000090 && op == 0) {
      bad = "multiply or extra load/store";
    } else {
      uint32_t opcode = (insn >> 21) & 15;
      if (opcode < 8 || opcode > 11) out.insert(rd);  // not tst/teq/cmp/cmn
    }
  } else if (op == 2 || op == 3) {
    bool load = insn & (1 << 20), pre = insn & (1 << 24), wb = insn & (1 << 21);
    if (rn == 13) bad = "stack access";
    if (rn == 15) bad = "load or store relative to the pc";
    if (load) out.insert(rd);
    if (!pre || wb) out.insert(rn);
  } else if (op == 4) {
    if (rn == 13) bad = "stack access";
    if (insn & (1 << 20))
      for (int r = 0; r < 16; ++r)
        if (insn & (1u << r)) out.insert(r);
    if (insn & (1 << 21)) out.insert(rn);
  } else if (op == 5) {
    if (insn & (1 << 24)) out.insert(14);
  } else if (op == 7 && (insn & (1 << 24)) == 0 && (insn & 0x10)) {
    if ((insn & (1 << 20)) && rd != 15) out.insert(rd);  // mrc
  } else {
    bad = "unexpected instruction class";
  }
  return out;
}

// Every cache routine changes only r0-r3, r5, r9-r12 and lr: r4, r6, r7, r8 and sp, the mode and
// the SPSR survive whatever row runs. No stack, no literal loads (so no global_offset_table).
// Only the CPUID-scheme routines use isb, and only they may: the others run on ARMv4 to ARMv6.
TEST_F(cache_table, routines_keep_the_start_up_registers) {
  const std::set<std::string> cpuid = {"section_map_enable_cpuid", "clean_by_line_range"};
  const std::set<int> allowed = {0, 1, 2, 3, 5, 9, 10, 11, 12, 14, 15};
  for (const char* name : cache_routines) {
    uint32_t start = symbol(name), size = symbol_size(name);
    ASSERT_GT(size, 0u) << name;
    ASSERT_LT(size, 0x200u) << name;
    for (uint32_t a = start; a < start + size; a += 4) {
      uint32_t insn = word(a);
      if (insn == 0xe1a00000) continue;  // padding
      std::string bad;
      std::set<int> regs = written_registers(insn, bad);
      EXPECT_EQ(bad, "") << name << " at 0x" << std::hex << a << ": 0x" << insn;
      for (int r : regs) {
        EXPECT_TRUE(allowed.count(r)) << name << " writes r" << r << " at 0x" << std::hex << a;
      }
      if ((insn & 0xfffffff0) == 0xf57ff060) {
        EXPECT_TRUE(cpuid.count(name)) << name << " uses isb";
      }
    }
  }
}

// The clean routines leave r5 and r12 alone: build_section_map runs the clean slot while they
// hold its return address and the caller's.
TEST_F(cache_table, clean_routines_keep_the_enable_side_registers) {
  for (const char* name : {"caches_clean_range", "dispatch_cache_op", "clean_by_segment_index", "clean_whole_dcache",
                           "clean_whole_dcache_and_unified", "clean_by_line_range", "clean_by_test_loop",
                           "clean_by_eviction_reads", "invalidate_whole_cache"}) {
    uint32_t start = symbol(name), size = symbol_size(name);
    for (uint32_t a = start; a < start + size; a += 4) {
      std::string bad;
      for (int r : written_registers(word(a), bad)) {
        EXPECT_NE(r, 5) << name << " at 0x" << std::hex << a;
        EXPECT_NE(r, 12) << name << " at 0x" << std::hex << a;
        if (r == 14) ADD_FAILURE() << name << " calls out at 0x" << std::hex << a;
      }
    }
  }
}

}  // namespace
