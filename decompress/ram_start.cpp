// The RAM-start check. The tree comes from a boot loader and may be anything: its structure
// block is checked before libfdt walks it, every length is taken from libfdt and no value is
// read past it.
#include "decompress/ram_start.h"

#include <libfdt.h>

#include "lib/stack_guard.h"
#include "lib/string.h"
#include "lib/tree_check.h"

namespace {

constexpr uint32_t device_tree_magic = 0xd00dfeed;
constexpr uint32_t two_mib_mask = 0x1fffff;
constexpr uint32_t not_found = 0xffffffff;

// A big-endian word read a byte at a time: neither the tree nor a property value need be
// aligned, and older processors rotate unaligned word loads.
uint32_t load_be32(const void* at) {
  const auto* p = static_cast<const uint8_t*>(at);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// base + size, held at the top instead of wrapping: a size near 2^64 still means "to the end".
uint64_t end_of(uint32_t base, uint64_t size) {
  uint64_t end = base + size;
  return end < size ? UINT64_MAX : end;
}

// One entry of a "reg"-like property: ac address cells, then sc size cells.
struct memory_entry {
  bool usable;  // a non-zero size below 4 GiB
  uint32_t base;
  uint64_t end;
};

memory_entry read_entry(const uint32_t* cells, uint32_t ac, uint32_t sc) {
  memory_entry e{false, 0, 0};
  uint64_t size = read_cells_u64(cells + ac, sc);
  if (size == 0) return e;
  if (ac == 2 && load_be32(cells) != 0) return e;  // above 4 GiB
  e.usable = true;
  e.base = load_be32(cells + ac - 1);
  e.end = end_of(e.base, size);
  return e;
}

// "device_type" = "memory", compared as a string that must end inside the value.
bool is_memory_node(const void* tree, int node) {
  int length = 0;
  const auto* value = static_cast<const char*>(fdt_getprop(tree, node, "device_type", &length));
  if (value == nullptr || length <= 0) return false;
  if (strnlen(value, static_cast<size_t>(length)) == static_cast<size_t>(length)) return false;
  return strcmp(value, "memory") == 0;
}

}  // namespace

extern "C" {

#if ZARVO_IMAGE
uint32_t read_main_id() {
  uint32_t id;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(id));
  return id;
}
#endif

// Only ARM's own main IDs (implementer 0x41) come in the two older layouts, told by bits
// 15:12, whose bits 23:16 are no architecture field: pre-ARM7 (0) cores are ARMv3 at most, and
// ARM7 (7) cores have bx only in the Thumb variant that bit 23 marks. Every other ID, whoever
// made the processor, gives the architecture in bits 19:16: 1 is ARMv4, without bx; 0 names
// no architecture; 2 (ARMv4T) and every later code have bx, and 0xf (the CPUID scheme, ARMv6
// and later) always. Other makers number their ARMv7 parts from 0 (Qualcomm's Scorpion and
// Krait, Broadcom's Brahma-B15): bits 15:12 = 0 says nothing about them.
bool main_id_can_return_with_bx(uint32_t id) {
  constexpr uint32_t arm_implementer = 0x41;
  if (id >> 24 == arm_implementer) {
    const uint32_t layout = (id >> 12) & 0xf;
    if (layout == 0) return false;
    if (layout == 7) return (id & (1u << 23)) != 0;
  }
  return ((id >> 16) & 0xf) >= 2;
}

uint64_t read_cells_u64(const uint32_t* cells, uint32_t count) {
  if (count == 2) return uint64_t{load_be32(cells)} << 32 | load_be32(cells + 1);
  return load_be32(cells);
}

uint32_t root_cell_count(const void* tree, const char* name) {
  bind_stack_guard_slot();
  int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int length = 0;
  const void* value = fdt_getprop(tree, root, name, &length);
  if (value == nullptr || length < 4) return 1;
  return load_be32(value);
}

uint32_t ram_start_from_device_tree(uint32_t candidate, const void* tree) {
  if (tree == nullptr || load_be32(tree) != device_tree_magic) return candidate;
  // libfdt returns with bx, which a processor without Thumb cannot execute.
  if (!main_id_can_return_with_bx(read_main_id())) return candidate;
  if (!tree_structure_sound(tree, tree_read_in_place)) return candidate;
  bind_stack_guard_slot();
  if (fdt_check_header(tree) != 0) return candidate;

  uint32_t ac = root_cell_count(tree, "#address-cells");
  uint32_t sc = root_cell_count(tree, "#size-cells");
  if (ac == 0 || ac > 2 || sc == 0 || sc > 2) return candidate;
  const uint32_t entry_cells = ac + sc;

  bool have_range = false;
  uint32_t range_start = 0;
  uint64_t range_end = 0;
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen >= 0) {
    int length = 0;
    const void* range = fdt_getprop(tree, chosen, "zarvo,usable-memory-range", &length);
    if (range != nullptr && length >= 0 && static_cast<uint32_t>(length) >= entry_cells * 4) {
      memory_entry e = read_entry(static_cast<const uint32_t*>(range), ac, sc);
      if (!e.usable) return candidate;  // a size of 0, or a range above 4 GiB
      have_range = true;
      range_start = e.base;
      range_end = e.end;
    }
  }

  uint32_t lowest = not_found;
  for (int node = fdt_next_node(tree, -1, nullptr); node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;
    int length = 0;
    const void* banks = fdt_getprop(tree, node, "zarvo,usable-memory", &length);
    if (banks == nullptr) banks = fdt_getprop(tree, node, "reg", &length);
    if (banks == nullptr || length < 0) continue;

    // Whole entries only: trailing bytes that do not fill one are left alone.
    const auto* cells = static_cast<const uint32_t*>(banks);
    for (uint32_t left = static_cast<uint32_t>(length) / 4; left >= entry_cells;
         left -= entry_cells, cells += entry_cells) {
      memory_entry e = read_entry(cells, ac, sc);
      if (!e.usable) continue;
      if (have_range) {
        uint32_t start = e.base > range_start ? e.base : range_start;
        uint64_t stop = e.end < range_end ? e.end : range_end;
        if (start < stop && start < lowest) lowest = start;
      } else {
        if (e.base <= candidate && candidate < e.end) return candidate;
        if (e.base < lowest) lowest = e.base;
      }
    }
  }

  // Rounded up to 2 MiB; a start in the last 2 MiB below 4 GiB would round to 0.
  if (lowest == not_found || lowest > ~two_mib_mask) return candidate;
  return ((lowest - 1) | two_mib_mask) + 1;
}

}  // extern "C"
