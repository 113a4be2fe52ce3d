// libFuzzer target: any bytes as the tree a boot loader hands the RAM-start check, with its
// total size cut to the input's length (a loader's tree lies in readable memory). The check
// must finish (the fuzzer's timeout catches a loop), read nothing outside the tree
// (AddressSanitizer), answer the candidate or a 2 MiB boundary, and answer the candidate for
// every tree whose structure block it refuses. On a tree it accepts, libfdt's own step from
// tag to tag (what every libfdt walk is made of) must advance each time and reach the end
// token without an error: the check and libfdt read the block alike. Behind a header that
// libfdt accepts, libfdt must also count the reservation entries to an end and read the name
// of every property: the check ends the block and bounds names where libfdt does.
#include <libfdt.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "decompress/ram_start.h"
#include "lib/tree_check.h"

extern "C" uint32_t read_main_id() { return 0x410fc0f1; }  // Cortex-A15: libfdt runs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr uint32_t candidate = 0x40000000;
  if (size < 8 || size > (1u << 20)) return 0;
  // A buffer of exactly the input's size, on a fresh (aligned) heap block.
  std::unique_ptr<uint8_t[]> tree(new uint8_t[size]);
  std::memcpy(tree.get(), data, size);
  uint32_t total = uint32_t{tree[4]} << 24 | uint32_t{tree[5]} << 16 | uint32_t{tree[6]} << 8 | tree[7];
  if (total > size) {
    tree[4] = static_cast<uint8_t>(size >> 24);
    tree[5] = static_cast<uint8_t>(size >> 16);
    tree[6] = static_cast<uint8_t>(size >> 8);
    tree[7] = static_cast<uint8_t>(size);
  }
  uint32_t result = ram_start_from_device_tree(candidate, tree.get());
  if (result != candidate && (result & 0x1fffff) != 0) std::abort();
  if (!tree_structure_sound(tree.get(), tree_read_in_place)) {
    if (result != candidate) std::abort();
    return 0;
  }
  for (int offset = 0;;) {
    int next = 0;
    uint32_t tag = fdt_next_tag(tree.get(), offset, &next);
    if (next <= offset) std::abort();
    if (tag == FDT_END) break;
    offset = next;
  }
  const void* fdt = tree.get();
  if (fdt_check_header(fdt) != 0) return 0;
  if (fdt_num_mem_rsv(fdt) < 0) std::abort();
  for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
    int prop = 0;
    fdt_for_each_property_offset(prop, fdt, node) {
      const char* name = nullptr;
      if (fdt_getprop_by_offset(fdt, prop, &name, nullptr) == nullptr) std::abort();
    }
  }
  return 0;
}
