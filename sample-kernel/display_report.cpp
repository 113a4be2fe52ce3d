// Report hook for kernels started through the EFI stub: the display-information record found
// among the UEFI system table's configuration tables.
//   zarvo-sample: display.record=found display.type=0x70 display.width=... display.height=...
//                 display.bpp=... display.base=... display.base-high=... display.size=...
//                 display.line=... display.red=... display.green=... display.blue=...
//                 display.reserved=... display.one=... display.flags=...
//   zarvo-sample: display.record=none
// A colour field prints as 0x0000WWPP: width WW, position PP. Nothing is printed without the
// "zarvo,uefi-system-table" property in /chosen (not a UEFI boot).
//
// The system table's ConfigurationTable pointer may have been given its virtual address by
// SetVirtualAddressMap; it is taken back to its physical address through the memory map that
// /chosen describes (the descriptors carry the VirtualStart values the stub assigned).
#include "sample-kernel/sample.h"

namespace {

constexpr uint32_t system_table_entries_offset = 64;  // NumberOfTableEntries, then the array
constexpr uint32_t configuration_entry_size = 20;     // GUID and a 32-bit pointer
constexpr uint32_t entries_limit = 256;

// e03fc20a-85dc-406e-b90e-4ab502371d95 as it lies in memory.
constexpr uint8_t display_guid_bytes[16] = {0x0a, 0xc2, 0x3f, 0xe0, 0xdc, 0x85, 0x6e, 0x40,
                                            0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95};

const uint8_t* address(uint32_t value) { return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(value)); }

uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

bool property_cells(const sample_boot& boot, const dt_node& chosen, const char* name, uint32_t* low,
                    uint32_t* high = nullptr) {
  dt_property prop;
  if (!dt_get_property(boot.tree, chosen, name, prop)) return false;
  if (prop.length == 8) {
    if (high) *high = dt_cell(prop, 0);
    *low = dt_cell(prop, 1);
    return true;
  }
  if (prop.length == 4) {
    if (high) *high = 0;
    *low = dt_cell(prop, 0);
    return true;
  }
  return false;
}

// A virtual address of a runtime region back to its physical one; other addresses as given.
uint32_t physical_of(const sample_boot& boot, const dt_node& chosen, uint32_t pointer) {
  uint32_t map = 0, map_high = 0, map_size = 0, stride = 0;
  if (!property_cells(boot, chosen, "zarvo,uefi-mmap-start", &map, &map_high) || map_high != 0 ||
      !property_cells(boot, chosen, "zarvo,uefi-mmap-size", &map_size) ||
      !property_cells(boot, chosen, "zarvo,uefi-mmap-desc-size", &stride) || stride < 40 || map == 0) {
    return pointer;
  }
  for (uint32_t offset = 0; offset + stride <= map_size; offset += stride) {
    const uint8_t* d = address(map + offset);
    const uint32_t physical = read_le32(d + 8), virtual_start = read_le32(d + 16);
    const uint32_t pages = read_le32(d + 24);
    if (read_le32(d + 12) != 0 || read_le32(d + 20) != 0) continue;
    if (virtual_start == physical) continue;
    if (pointer >= virtual_start && pointer - virtual_start < pages * 4096u) return physical + (pointer - virtual_start);
  }
  return pointer;
}

uint32_t colour_field(const uint8_t* record, uint32_t offset) {
  return uint32_t(record[offset]) << 8 | record[offset + 1];
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void report_display(const sample_boot& boot) {
  if (!boot.has_tree) return;
  dt_node chosen;
  if (!dt_find_node(boot.tree, "/chosen", 7, chosen)) return;
  uint32_t table = 0, table_high = 0;
  if (!property_cells(boot, chosen, "zarvo,uefi-system-table", &table, &table_high) || table_high != 0 ||
      table == 0) {
    return;
  }
  const uint8_t* system_table = address(table);
  const uint32_t count = read_le32(system_table + system_table_entries_offset);
  const uint32_t entries = physical_of(boot, chosen, read_le32(system_table + system_table_entries_offset + 4));
  const uint8_t* record = nullptr;
  for (uint32_t i = 0; i < count && i < entries_limit && entries != 0; ++i) {
    const uint8_t* entry = address(entries + i * configuration_entry_size);
    bool same = true;
    for (uint32_t b = 0; b < 16; ++b) same = same && entry[b] == display_guid_bytes[b];
    if (same) {
      record = address(read_le32(entry + 16));
      break;
    }
  }
  report_begin();
  if (record == nullptr) {
    report_field_text("display.record", "none");
    report_end();
    return;
  }
  report_field_text("display.record", "found");
  report_field("display.type", record[0x0f]);
  report_field("display.width", le16(record + 0x12));
  report_field("display.height", le16(record + 0x14));
  report_field("display.bpp", le16(record + 0x16));
  report_field("display.base", read_le32(record + 0x18));
  report_field("display.base-high", read_le32(record + 0x3a));
  report_field("display.size", read_le32(record + 0x1c));
  report_field("display.line", le16(record + 0x24));
  report_field("display.red", colour_field(record, 0x26));
  report_field("display.green", colour_field(record, 0x28));
  report_field("display.blue", colour_field(record, 0x2a));
  report_field("display.reserved", colour_field(record, 0x2c));
  report_field("display.one", le16(record + 0x32));
  report_field("display.flags", read_le32(record + 0x36));
  uint32_t reserved_nonzero = 0;
  const uint32_t reserved[][2] = {{0x00, 15}, {0x10, 2}, {0x20, 4}, {0x2e, 4}, {0x34, 2}, {0x3e, 2}};
  for (const auto& range : reserved)
    for (uint32_t i = 0; i < range[1]; ++i) reserved_nonzero |= record[range[0] + i];
  report_field("display.reserved-bytes", reserved_nonzero);
  report_end();
}

SAMPLE_REPORT_HOOK(40, report_display);
