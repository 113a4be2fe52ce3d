// A small, bounded reader of flattened device trees. The tree comes from whoever loaded us and
// may be damaged: every read is checked against the blocks that the header declares, and
// the header against the tree's total size.
#include "sample-kernel/sample.h"

namespace {

constexpr uint32_t fdt_magic = 0xd00dfeed;
constexpr uint32_t fdt_header_size = 40;
constexpr uint32_t fdt_max_size = 64u << 20;  // far more than any tree we are handed
constexpr uint32_t fdt_begin_node = 1;
constexpr uint32_t fdt_end_node = 2;
constexpr uint32_t fdt_prop = 3;
constexpr uint32_t fdt_nop = 4;
constexpr uint32_t max_depth = 16;
constexpr uint32_t max_components = 8;

struct token {
  uint32_t kind;
  uint32_t next;     // offset of the following token
  const char* name;  // node name or property name
  dt_property prop;
};

uint32_t align4(uint32_t v) { return (v + 3) & ~uint32_t{3}; }

// Length of the NUL-terminated text at [offset, end), or false when it is not terminated.
bool bounded_text(const uint8_t* base, uint32_t offset, uint32_t end, uint32_t& length) {
  for (uint32_t i = offset; i < end; ++i) {
    if (base[i] == 0) {
      length = i - offset;
      return true;
    }
  }
  return false;
}

// Reads the token at offset; false at FDT_END, past the structure block or on damage.
bool read_token(const dt_tree& t, uint32_t offset, token& tok) {
  if (offset > t.struct_end || t.struct_end - offset < 4) return false;
  tok.kind = read_be32(t.base + offset);
  tok.name = nullptr;
  tok.prop = {nullptr, 0};
  uint32_t length = 0;
  switch (tok.kind) {
    case fdt_begin_node:
      if (!bounded_text(t.base, offset + 4, t.struct_end, length)) return false;
      tok.name = reinterpret_cast<const char*>(t.base + offset + 4);
      tok.next = align4(offset + 4 + length + 1);
      return true;
    case fdt_end_node:
    case fdt_nop:
      tok.next = offset + 4;
      return true;
    case fdt_prop: {
      if (t.struct_end - offset < 12) return false;
      uint32_t value_length = read_be32(t.base + offset + 4);
      uint32_t name_offset = read_be32(t.base + offset + 8);
      if (value_length > t.struct_end - (offset + 12)) return false;
      if (name_offset >= t.strings_end - t.strings_offset) return false;
      if (!bounded_text(t.base, t.strings_offset + name_offset, t.strings_end, length)) return false;
      tok.name = reinterpret_cast<const char*>(t.base + t.strings_offset + name_offset);
      tok.prop = {t.base + offset + 12, value_length};
      tok.next = align4(offset + 12 + value_length);
      return true;
    }
    default:  // FDT_END or damage
      return false;
  }
}

bool component_matches(const char* component, uint32_t length, const char* name) {
  bool has_unit = false;
  for (uint32_t i = 0; i < length; ++i) {
    if (component[i] == '@') has_unit = true;
    if (name[i] != component[i]) return false;  // also stops at the name's NUL
  }
  return name[length] == '\0' || (!has_unit && name[length] == '@');
}

}  // namespace

extern "C" {

bool dt_open(dt_tree& tree, const void* p) {
  const uint8_t* h = static_cast<const uint8_t*>(p);
  if (read_be32(h) != fdt_magic) return false;
  uint32_t total = read_be32(h + 4);
  if (total < fdt_header_size || total > fdt_max_size) return false;
  if (reinterpret_cast<uintptr_t>(h) > UINTPTR_MAX - total) return false;  // would wrap
  uint32_t version = read_be32(h + 20);
  if (version < 16) return false;
  uint32_t struct_offset = read_be32(h + 8);
  uint32_t strings_offset = read_be32(h + 12);
  uint32_t strings_size = read_be32(h + 32);
  if ((struct_offset & 3) != 0 || struct_offset < fdt_header_size || struct_offset > total) return false;
  if (strings_offset > total || strings_size > total - strings_offset) return false;
  uint32_t struct_size = total - struct_offset;
  if (version >= 17) {
    struct_size = read_be32(h + 36);
    if (struct_size > total - struct_offset) return false;
  }
  tree = {h, total, struct_offset, struct_offset + struct_size, strings_offset, strings_offset + strings_size};
  return true;
}

bool dt_find_node(const dt_tree& tree, const char* path, uint32_t path_length, dt_node& node) {
  if (path_length == 0 || path[0] != '/') return false;
  // Split the path into its components.
  const char* component[max_components];
  uint32_t component_length[max_components];
  uint32_t components = 0;
  for (uint32_t i = 1; i < path_length;) {
    uint32_t start = i;
    while (i < path_length && path[i] != '/') ++i;
    if (i > start) {
      if (components == max_components) return false;
      component[components] = path + start;
      component_length[components] = i - start;
      ++components;
    }
    ++i;
  }

  uint32_t address_cells[max_depth];
  uint32_t size_cells[max_depth];
  bool ranges[max_depth];
  int32_t depth = -1;
  uint32_t matched = 0;  // components matched by the open nodes
  token tok;
  for (uint32_t offset = tree.struct_offset; read_token(tree, offset, tok); offset = tok.next) {
    if (tok.kind == fdt_begin_node) {
      ++depth;
      if (static_cast<uint32_t>(depth) >= max_depth) return false;
      address_cells[depth] = 2;
      size_cells[depth] = 1;
      ranges[depth] = false;
      bool found = false;
      if (depth == 0) {
        found = components == 0;
      } else if (matched == static_cast<uint32_t>(depth) - 1 &&
                 component_matches(component[depth - 1], component_length[depth - 1], tok.name)) {
        matched = static_cast<uint32_t>(depth);
        found = matched == components;
      }
      if (found) {
        node.offset = offset;
        node.address_cells = depth > 0 ? address_cells[depth - 1] : 2;
        node.size_cells = depth > 0 ? size_cells[depth - 1] : 1;
        node.translated = false;
        for (int32_t d = 1; d < depth; ++d) node.translated = node.translated || ranges[d];
        return true;
      }
    } else if (tok.kind == fdt_end_node) {
      if (depth < 0) return false;
      if (matched == static_cast<uint32_t>(depth) && depth > 0) --matched;
      --depth;
    } else if (tok.kind == fdt_prop && depth >= 0) {
      if (text_equal(tok.name, "#address-cells") && tok.prop.length >= 4) {
        address_cells[depth] = read_be32(tok.prop.value);
      } else if (text_equal(tok.name, "#size-cells") && tok.prop.length >= 4) {
        size_cells[depth] = read_be32(tok.prop.value);
      } else if (text_equal(tok.name, "ranges") && tok.prop.length > 0) {
        ranges[depth] = true;
      }
    }
  }
  return false;
}

bool dt_get_property(const dt_tree& tree, const dt_node& node, const char* name, dt_property& prop) {
  token tok;
  if (!read_token(tree, node.offset, tok) || tok.kind != fdt_begin_node) return false;
  for (uint32_t offset = tok.next; read_token(tree, offset, tok); offset = tok.next) {
    if (tok.kind == fdt_nop) continue;
    if (tok.kind != fdt_prop) return false;  // properties come before subnodes
    if (text_equal(tok.name, name)) {
      prop = tok.prop;
      return true;
    }
  }
  return false;
}

bool dt_property_has_string(const dt_property& prop, const char* text) {
  uint32_t length = text_length(text);
  for (uint32_t i = 0; i < prop.length;) {
    uint32_t n = 0;
    while (i + n < prop.length && prop.value[i + n] != 0) ++n;
    if (n == length) {
      bool same = true;
      for (uint32_t k = 0; k < n && same; ++k) same = prop.value[i + k] == static_cast<uint8_t>(text[k]);
      if (same) return true;
    }
    i += n + 1;
  }
  return false;
}

uint32_t dt_cell(const dt_property& prop, uint32_t index) {
  if (index >= prop.length / 4) return 0;
  return read_be32(prop.value + index * 4);
}

bool dt_count_reservations(const dt_tree& tree, uint32_t& count) {
  constexpr uint32_t entry_size = 16;
  uint32_t offset = read_be32(tree.base + 16);
  if ((offset & 7) != 0 || offset < fdt_header_size) return false;
  for (uint32_t n = 0; offset <= tree.total_size && tree.total_size - offset >= entry_size; ++n) {
    bool empty = true;
    for (uint32_t i = 0; i < entry_size && empty; ++i) empty = tree.base[offset + i] == 0;
    if (empty) {
      count = n;
      return true;
    }
    offset += entry_size;
  }
  return false;
}

void dt_walk(const dt_tree& tree, dt_visit fn, void* context) {
  const char* names[max_depth];
  int32_t depth = -1;
  token tok;
  for (uint32_t offset = tree.struct_offset; read_token(tree, offset, tok); offset = tok.next) {
    if (tok.kind == fdt_begin_node) {
      ++depth;
      if (static_cast<uint32_t>(depth) >= max_depth) return;
      names[depth] = tok.name;
    } else if (tok.kind == fdt_end_node) {
      if (depth < 0) return;
      --depth;
    } else if (tok.kind == fdt_prop && depth >= 0) {
      if (!fn(context, static_cast<uint32_t>(depth), names[depth], tok.name, tok.prop)) return;
    }
  }
}
}
