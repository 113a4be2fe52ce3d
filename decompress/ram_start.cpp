#include <cstdint>
#include <libfdt.h>
#include "lib/stack_guard.h"
extern "C" __attribute__((visibility("hidden"))) uint32_t ram_start_from_device_tree(uint32_t candidate, const void* tree) {
  if (tree == nullptr) return candidate;
  bind_stack_guard_slot();
  if (fdt_check_header(tree) != 0) return candidate;
  int n = fdt_path_offset(tree, "/memory");
  return n < 0 ? candidate : candidate;
}
