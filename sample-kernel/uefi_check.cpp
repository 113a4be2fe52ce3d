// The check of a UEFI hand-off (see uefi_check.h). Every value comes from the firmware or the
// stub and is checked before it is followed: addresses are read only through the reader,
// descriptor walks step by the reported descriptor size and stay inside the reported map.
#include "sample-kernel/uefi_check.h"

namespace {

constexpr uint32_t mode_mask = 0x1f, mode_svc = 0x13, mode_hyp = 0x1a;

// Kernel placement: the kernel runs 0x8000 above a 2 MiB boundary; 32 MiB from 0x3000 above
// that boundary are held for it as loader data.
constexpr uint32_t kernel_entry_offset = 0x8000;
constexpr uint32_t kernel_base_alignment = 0x200000;
constexpr uint32_t reservation_offset = 0x3000;
constexpr uint64_t reservation_size = 0x2000000;

// Memory map.
constexpr uint32_t descriptor_minimum = 40;  // EFI_MEMORY_DESCRIPTOR
constexpr uint32_t descriptor_version = 1;
constexpr uint32_t descriptor_limit = 4096;  // far more than any firmware reports here
constexpr uint64_t page_size = 4096;
constexpr uint64_t attribute_runtime = 1ull << 63;
constexpr uint32_t type_loader_data = 2;
constexpr uint32_t type_acpi_reclaim = 9;
constexpr uint32_t type_last_standard = 15;
constexpr uint32_t type_first_vendor = 0x70000000;
constexpr uint64_t runtime_virtual_base = 0x20000000;
constexpr uint64_t virtual_small_alignment = 0x10000;
constexpr uint64_t virtual_large_alignment = 0x200000;
constexpr uint64_t no_virtual_address = ~0ull;

// The 32-bit EFI system table.
constexpr uint64_t system_table_signature = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint32_t system_table_entries_offset = 64;
constexpr uint32_t system_table_tables_offset = 68;
constexpr uint32_t system_table_size = 72;
constexpr uint32_t table_entry_size = 20;  // GUID, pointer
constexpr uint32_t table_limit = 256;

// Records published by the stub.
constexpr uint32_t memory_map_header_size = 24;
constexpr uint32_t memreserve_record_size = 16;
constexpr uint32_t cpu_state_record_size = 16;
constexpr uint32_t rt_properties_size = 8;
constexpr uint32_t rt_set_virtual_address_map = 0x0080;
constexpr uint32_t rt_all_services = 0x3fff;

struct guid {
  uint32_t a;
  uint16_t b, c;
  uint8_t d[8];
};
constexpr guid memreserve_guid = {0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2}};
constexpr guid cpu_state_guid = {0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2}};
constexpr guid memory_map_guid = {0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
constexpr guid rt_properties_guid = {0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9}};

struct descriptor {
  uint32_t type;
  uint64_t physical;
  uint64_t virtual_start;
  uint64_t pages;
  uint64_t attribute;
};

uint64_t read_le64(const uint8_t* p) { return uint64_t{read_le32(p)} | uint64_t{read_le32(p + 4)} << 32; }
uint64_t read_be64(const uint8_t* p) { return uint64_t{read_be32(p)} << 32 | read_be32(p + 4); }

bool guid_at(const uint8_t* p, const guid& g) {
  if (read_le32(p) != g.a) return false;
  if ((p[4] | p[5] << 8) != g.b || (p[6] | p[7] << 8) != g.c) return false;
  for (int i = 0; i < 8; ++i) {
    if (p[8 + i] != g.d[i]) return false;
  }
  return true;
}

struct checker {
  const uefi_check_input& in;
  uefi_check_result& out;
  const uint8_t* map = nullptr;  // the descriptors, out.mmap_size bytes

  void fail(const char* what) {
    if (out.error == nullptr) out.error = what;
  }

  const uint8_t* read(uint64_t address, uint32_t length) {
    if (address == 0) return nullptr;
    return in.memory.map(in.memory.context, address, length);
  }

  descriptor at(uint32_t index) const {
    const uint8_t* p = map + index * out.desc_size;
    return {read_le32(p), read_le64(p + 8), read_le64(p + 16), read_le64(p + 24), read_le64(p + 32)};
  }

  static uint64_t end_of(const descriptor& d) { return d.physical + d.pages * page_size; }

  // The type of the descriptor that holds address, or -1 when none does.
  int64_t type_at(uint64_t address) const {
    if (map == nullptr) return -1;
    for (uint32_t i = 0; i < out.count; ++i) {
      descriptor d = at(i);
      if (address >= d.physical && address < end_of(d)) return d.type;
    }
    return -1;
  }

  // True when descriptors of type cover [start, end) without a gap.
  bool covered(uint64_t start, uint64_t end, uint32_t type) const {
    while (start < end) {
      bool advanced = false;
      for (uint32_t i = 0; i < out.count && !advanced; ++i) {
        descriptor d = at(i);
        if (d.type == type && start >= d.physical && start < end_of(d)) {
          start = end_of(d);
          advanced = true;
        }
      }
      if (!advanced) return false;
    }
    return true;
  }

  // A firmware pointer: after SetVirtualAddressMap the system table's pointers may be virtual
  // addresses of runtime regions; those are turned back into physical ones.
  uint64_t to_physical(uint64_t address) const {
    if (map == nullptr || out.vamap != uefi_vamap_virtual) return address;
    for (uint32_t i = 0; i < out.count; ++i) {
      descriptor d = at(i);
      if ((d.attribute & attribute_runtime) == 0) continue;
      if (address >= d.virtual_start && address - d.virtual_start < d.pages * page_size) {
        return d.physical + (address - d.virtual_start);
      }
    }
    return address;
  }

  void check_chosen();
  void check_memory_map();
  void classify_runtime();
  void check_kernel_region();
  void check_system_table();
  void check_tree_itself();
};

bool property(const dt_tree& tree, const dt_node& node, const char* name, uint32_t length, dt_property& prop) {
  return dt_get_property(tree, node, name, prop) && prop.length == length;
}

// "efi=" items are separated by commas; any "efi=" word of the line counts.
bool names_novamap(const uint8_t* text, uint32_t length) {
  static constexpr char word[] = "novamap";
  for (uint32_t i = 0; i < length;) {
    while (i < length && text[i] == ' ') ++i;
    uint32_t start = i;
    while (i < length && text[i] != ' ' && text[i] != 0) ++i;
    if (i - start > 4 && text[start] == 'e' && text[start + 1] == 'f' && text[start + 2] == 'i' &&
        text[start + 3] == '=') {
      for (uint32_t k = start + 4; k < i;) {
        uint32_t item = k;
        while (k < i && text[k] != ',') ++k;
        bool same = k - item == sizeof(word) - 1;
        for (uint32_t j = 0; same && j < k - item; ++j) same = text[item + j] == static_cast<uint8_t>(word[j]);
        if (same) return true;
        ++k;
      }
    }
    if (i < length && text[i] == 0) break;
  }
  return false;
}

void checker::check_chosen() {
  const dt_tree& tree = *in.tree;
  dt_node chosen;
  dt_property prop;
  if (!dt_find_node(tree, "/chosen", 7, chosen)) return;
  if (!dt_get_property(tree, chosen, "zarvo,uefi-system-table", prop)) return;
  out.is_handoff = true;

  bool ok = prop.length == 8;
  if (ok) out.system_table = read_be64(prop.value);
  if (dt_get_property(tree, chosen, "bootargs", prop)) {
    // The command line with its NUL, nothing behind it.
    bool terminated = prop.length > 0 && prop.value[prop.length - 1] == 0;
    for (uint32_t i = 0; terminated && i + 1 < prop.length; ++i) terminated = prop.value[i] != 0;
    ok = ok && terminated;
    out.bootargs = prop.value;
    out.bootargs_length = prop.length;
    out.novamap_requested = names_novamap(prop.value, prop.length);
  }
  uint64_t start = 0;
  if (property(tree, chosen, "zarvo,uefi-mmap-start", 8, prop)) {
    out.mmap_start = start = read_be64(prop.value);
  } else {
    ok = false;
  }
  bool placeholder = start == ~0ull;
  auto word = [&](const char* name, uint32_t& value) {
    if (property(tree, chosen, name, 4, prop)) {
      value = read_be32(prop.value);
      placeholder = placeholder || value == 0xffffffffu;
    } else {
      ok = false;
    }
  };
  word("zarvo,uefi-mmap-size", out.mmap_size);
  word("zarvo,uefi-mmap-desc-size", out.desc_size);
  word("zarvo,uefi-mmap-desc-ver", out.desc_version);
  // Every address the kernel follows lies below 4 GiB; the placeholders must be gone.
  if (!ok || placeholder || out.system_table >> 32 != 0 || start >> 32 != 0) fail("chosen");
}

void checker::check_memory_map() {
  if (out.desc_size < descriptor_minimum || out.desc_version != descriptor_version ||
      out.mmap_size % out.desc_size != 0) {
    fail("memmap");
    return;
  }
  out.count = out.mmap_size / out.desc_size;
  if (out.count == 0 || out.count > descriptor_limit) {
    fail("memmap");
    return;
  }
  map = read(out.mmap_start, out.mmap_size);
  if (map == nullptr) {
    out.count = 0;
    fail("memmap");
    return;
  }
  bool ok = true;
  for (uint32_t i = 0; i < out.count && ok; ++i) {
    descriptor d = at(i);
    ok = (d.type <= type_last_standard || d.type >= type_first_vendor) && d.physical % page_size == 0 &&
         d.pages != 0 && d.pages <= (~0ull - d.physical) / page_size;
    // No two descriptors describe the same byte.
    for (uint32_t k = 0; k < i && ok; ++k) {
      descriptor e = at(k);
      ok = end_of(d) <= e.physical || end_of(e) <= d.physical;
    }
  }
  if (!ok) {
    fail("memmap");
    map = nullptr;
  }
}

void checker::classify_runtime() {
  if (map == nullptr) return;
  uint32_t identity = 0, failed = 0, placed = 0;
  uint64_t cursor = runtime_virtual_base;
  for (uint32_t i = 0; i < out.count; ++i) {
    descriptor d = at(i);
    if ((d.attribute & attribute_runtime) == 0) continue;
    ++out.runtime_count;
    if (d.virtual_start == no_virtual_address) {
      ++failed;
      continue;
    }
    if (d.virtual_start == d.physical) ++identity;
    // Moved regions lie one after another from 512 MiB up in map order, keep their offset in
    // their 64 KiB block, and a 2 MiB region on a 2 MiB boundary stays 2 MiB aligned.
    uint64_t base = d.virtual_start & ~(virtual_small_alignment - 1);
    uint64_t span = end_of(d) - (d.physical & ~(virtual_small_alignment - 1));
    bool large = span >= virtual_large_alignment && d.physical % virtual_large_alignment == 0;
    if (d.virtual_start >= cursor && (d.virtual_start & 0xffff) == (d.physical & 0xffff) &&
        (!large || d.virtual_start % virtual_large_alignment == 0)) {
      ++placed;
      cursor = base + span;
    }
  }
  if (out.runtime_count == 0) {
    out.vamap = uefi_vamap_none;
  } else if (identity == out.runtime_count) {
    out.vamap = uefi_vamap_identity;
  } else if (failed == out.runtime_count) {
    out.vamap = uefi_vamap_failed;
  } else if (placed == out.runtime_count) {
    out.vamap = uefi_vamap_virtual;
  } else {
    out.vamap = uefi_vamap_broken;
  }
}

void checker::check_kernel_region() {
  out.kernel_base = in.entry - kernel_entry_offset;
  if (in.entry < kernel_entry_offset || out.kernel_base % kernel_base_alignment != 0) {
    fail("kernel-region");
    return;
  }
  // The reservation holds the kernel with everything behind it, and the map shows it as the
  // stub's loader data.
  uint64_t start = uint64_t{out.kernel_base} + reservation_offset;
  uint64_t end = start + reservation_size;
  if (in.kernel_end > end || map == nullptr || !covered(start, end, type_loader_data)) {
    fail("kernel-region");
  }
}

void checker::check_system_table() {
  const uint8_t* table = read(out.system_table, system_table_size);
  if (table == nullptr || read_le64(table) != system_table_signature) {
    fail("system-table");
    return;
  }
  out.table_count = read_le32(table + system_table_entries_offset);
  uint64_t tables = to_physical(read_le32(table + system_table_tables_offset));
  const uint8_t* entries = out.table_count <= table_limit ? read(tables, out.table_count * table_entry_size) : nullptr;
  if (entries == nullptr) {
    fail("system-table");
    return;
  }

  bool memreserve = false, cpu_state = false, memory_map = false;
  bool memreserve_ok = false, cpu_state_ok = false, memory_map_ok = false;
  for (uint32_t i = 0; i < out.table_count; ++i) {
    const uint8_t* entry = entries + i * table_entry_size;
    uint64_t address = read_le32(entry + 16);
    if (guid_at(entry, memreserve_guid) && !memreserve) {
      memreserve = true;
      // An empty reservation entry: sixteen zero bytes of loader data.
      const uint8_t* r = read(address, memreserve_record_size);
      memreserve_ok = r != nullptr && type_at(address) == type_loader_data;
      for (uint32_t k = 0; memreserve_ok && k < memreserve_record_size; ++k) memreserve_ok = r[k] == 0;
    } else if (guid_at(entry, cpu_state_guid) && !cpu_state) {
      cpu_state = true;
      const uint8_t* r = read(address, cpu_state_record_size);
      if (r != nullptr) {
        for (int k = 0; k < 4; ++k) out.cpu_state[k] = read_le32(r + 4 * k);
      }
      // Both halves were written, in the mode in which the firmware ran the stub, and the
      // kernel was entered in SVC mode unless that was HYP.
      uint32_t entry_mode = out.cpu_state[0] & mode_mask, exit_mode = out.cpu_state[2] & mode_mask;
      cpu_state_ok = r != nullptr && type_at(address) == type_loader_data &&
                     (entry_mode == mode_svc || entry_mode == mode_hyp) && exit_mode == entry_mode &&
                     (in.kernel_mode == mode_svc || in.kernel_mode == entry_mode);
    } else if (guid_at(entry, memory_map_guid) && !memory_map) {
      memory_map = true;
      // The published map is the one "/chosen" points at, with the header in front of it.
      const uint8_t* r = read(address, memory_map_header_size);
      memory_map_ok = r != nullptr && address + memory_map_header_size == out.mmap_start &&
                      read_le32(r) == out.mmap_size && read_le32(r + 4) == out.desc_size &&
                      read_le32(r + 8) == out.desc_version && read_le32(r + 16) >= out.mmap_size &&
                      read_le32(r + 16) >= 32 * out.desc_size && type_at(address) == type_acpi_reclaim;
    } else if (guid_at(entry, rt_properties_guid) && !out.rt_properties_table) {
      const uint8_t* r = read(to_physical(address), rt_properties_size);
      if (r != nullptr) {
        out.rt_properties_table = true;
        out.rt_supported = read_le32(r + 4);
      }
    }
  }
  if (!memreserve || !memreserve_ok) fail("memreserve-record");
  if (!cpu_state || !cpu_state_ok) fail("cpu-state-record");
  if (!memory_map || !memory_map_ok) fail("memmap-record");

  // Virtual addresses are given unless "novamap" asked otherwise or the firmware cannot take
  // them; a refused SetVirtualAddressMap shows as all ones.
  uint32_t supported = out.rt_properties_table ? out.rt_supported & rt_all_services : rt_all_services;
  out.vamap_expected_identity = out.novamap_requested || (supported & rt_set_virtual_address_map) == 0;
  bool vamap_ok = out.vamap == uefi_vamap_none || out.vamap == uefi_vamap_failed ||
                  out.vamap == (out.vamap_expected_identity ? uefi_vamap_identity : uefi_vamap_virtual);
  if (map != nullptr && !vamap_ok) fail("vamap");
}

void checker::check_tree_itself() {
  const dt_tree& tree = *in.tree;
  // The stub hands the tree on without memory reservations, in its own loader-data pages.
  if (!dt_count_reservations(tree, out.reservations)) {
    fail("tree");
  } else if (out.reservations != 0) {
    fail("reservations");
  }
  uint64_t tree_end = uint64_t{in.tree_address} + tree.total_size;
  if (map != nullptr && !covered(in.tree_address, tree_end, type_loader_data)) fail("tree-memory");
  dt_node root;
  dt_property model;
  if (dt_find_node(tree, "/", 1, root) && dt_get_property(tree, root, "model", model)) {
    out.model = model.value;
    out.model_length = model.length;
  }
}

}  // namespace

extern "C" {

bool uefi_check_handoff(const uefi_check_input& input, uefi_check_result& result) {
  result = uefi_check_result{};
  checker c{input, result};
  c.check_chosen();
  if (!result.is_handoff) return false;
  if (result.error == nullptr) {
    c.check_memory_map();
    c.classify_runtime();
  }
  c.check_kernel_region();
  if (result.error == nullptr || result.system_table != 0) c.check_system_table();
  c.check_tree_itself();
  return true;
}

const char* uefi_vamap_name(uefi_vamap_kind kind) {
  switch (kind) {
    case uefi_vamap_none: return "none";
    case uefi_vamap_virtual: return "virtual";
    case uefi_vamap_identity: return "identity";
    case uefi_vamap_failed: return "failed";
    default: return "broken";
  }
}
}
