#include "tree_helpers.h"

#include <stdexcept>

namespace road {

std::vector<uint8_t> make_tree(const TreeSpec& spec) {
  std::vector<uint8_t> tree(spec.padding + 0x10000);
  void* t = tree.data();
  auto check = [](int r) {
    if (r < 0) throw std::runtime_error(fdt_strerror(r));
    return r;
  };
  check(fdt_create_empty_tree(t, static_cast<int>(tree.size())));
  for (int i = 0; i < spec.reservations; ++i) check(fdt_add_mem_rsv(t, 0x48000000ull + i * 0x100000, 0x1000));
  check(fdt_setprop_u32(t, 0, "#address-cells", 2));
  check(fdt_setprop_u32(t, 0, "#size-cells", 2));
  check(fdt_setprop_string(t, 0, "model", spec.marker.c_str()));
  int memory = check(fdt_add_subnode(t, 0, "memory@40000000"));
  check(fdt_setprop_string(t, memory, "device_type", "memory"));
  if (spec.padding) {
    std::vector<uint8_t> pad(spec.padding, 0x5a);
    check(fdt_setprop(t, 0, "pad", pad.data(), static_cast<int>(pad.size())));
  }
  if (spec.chosen) {
    int chosen = check(fdt_add_subnode(t, 0, "chosen"));
    check(fdt_setprop_string(t, chosen, "stdout-path", "/pl011@9000000"));
    if (spec.bootargs) check(fdt_setprop_string(t, chosen, "bootargs", spec.bootargs->c_str()));
  }
  check(fdt_pack(t));
  tree.resize(fdt_totalsize(t));
  return tree;
}

std::map<std::string, std::vector<uint8_t>> node_properties(const void* tree, const char* path) {
  std::map<std::string, std::vector<uint8_t>> out;
  int node = fdt_path_offset(tree, path);
  if (node < 0) return out;
  int prop;
  fdt_for_each_property_offset(prop, tree, node) {
    const char* name = nullptr;
    int length = 0;
    auto* value = static_cast<const uint8_t*>(fdt_getprop_by_offset(tree, prop, &name, &length));
    out[name] = std::vector<uint8_t>(value, value + length);
  }
  return out;
}

std::vector<std::string> subnode_names(const void* tree, const char* path) {
  std::vector<std::string> out;
  int node = fdt_path_offset(tree, path);
  int child;
  fdt_for_each_subnode(child, tree, node) out.push_back(fdt_get_name(tree, child, nullptr));
  return out;
}

uint64_t be64(const std::vector<uint8_t>& b) {
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return b.size() == 8 ? v : ~0ull;
}

uint32_t be32(const std::vector<uint8_t>& b) {
  uint32_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return b.size() == 4 ? v : ~0u;
}

}  // namespace road
