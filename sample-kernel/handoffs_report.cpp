// Report hook for kernels started through the EFI stub: what the initrd, random-seed and
// TPM-log hand-offs left for the kernel.
//   zarvo-sample: initrd.chosen=none|0x...-0x... initrd.table=found|none [initrd.address=
//                 initrd.size= initrd.crc=]
//   zarvo-sample: seed.table=found|none [seed.count= seed.all-zero=yes|no]
//   zarvo-sample: tpmlog.table=found|none [tpmlog.size= tpmlog.final= tpmlog.format=
//                 tpmlog.tail=ok|bad tpmlog.spec-id=ok|bad tpmlog.events= tpmlog.walk=ok|bad
//                 tpmlog.pcr9=]
// It runs only when r1 = 0xffffffff and "/chosen" of the tree at r2 carries
// "zarvo,uefi-system-table". The records are configuration tables of that system table. Its
// ConfigurationTable pointer may already be a virtual address (after SetVirtualAddressMap);
// the memory map named in "/chosen" turns it back into a physical one.
#include "sample-kernel/sample.h"

namespace {

struct guid_bytes {
  uint8_t b[16];
};
// In the UEFI byte order: first three fields little-endian.
constexpr guid_bytes initrd_guid = {{0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f, 0xac, 0x74, 0xca, 0x55,
                                     0x52, 0x31, 0xcc, 0x68}};
constexpr guid_bytes seed_guid = {{0xbc, 0xe5, 0xe1, 0x1c, 0xeb, 0x7c, 0xf2, 0x42, 0x81, 0xe5, 0x8a, 0xad,
                                   0xf1, 0x80, 0xf5, 0x7b}};
constexpr guid_bytes event_log_guid = {{0xb0, 0x9c, 0x79, 0xb7, 0xa2, 0xec, 0x43, 0x49, 0x96, 0x67, 0x1f,
                                        0xae, 0x07, 0xb7, 0x47, 0xfa}};

constexpr uint32_t system_table_signature_low = 0x20494249;   // "IBI "
constexpr uint32_t system_table_signature_high = 0x54535953;  // "SYST"
constexpr uint32_t table_count_offset = 64;                   // 32-bit EFI_SYSTEM_TABLE
constexpr uint32_t table_array_offset = 68;
constexpr uint32_t table_entry_size = 20;  // GUID and a 32-bit pointer
constexpr uint32_t table_count_limit = 256;
constexpr uint64_t memory_runtime = 1ull << 63;

uint64_t read_le64(const uint8_t* p) { return read_le32(p) | (static_cast<uint64_t>(read_le32(p + 4)) << 32); }

uint16_t read_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

const uint8_t* at(uint32_t address) { return reinterpret_cast<const uint8_t*>(address); }

bool same_guid(const uint8_t* p, const guid_bytes& g) {
  for (int i = 0; i < 16; ++i) {
    if (p[i] != g.b[i]) return false;
  }
  return true;
}

uint64_t chosen_u64(const dt_property& prop) {
  return (static_cast<uint64_t>(dt_cell(prop, 0)) << 32) | dt_cell(prop, 1);
}

// The final memory map named in "/chosen".
struct memory_map {
  const uint8_t* descriptors = nullptr;
  uint32_t size = 0;
  uint32_t descriptor_size = 0;
};

// A virtual address of a runtime region back to its physical address; others unchanged.
uint32_t physical_of(const memory_map& map, uint32_t address) {
  if (map.descriptors == nullptr || map.descriptor_size < 40) return address;
  for (uint32_t offset = 0; offset + map.descriptor_size <= map.size; offset += map.descriptor_size) {
    const uint8_t* d = map.descriptors + offset;
    if ((read_le64(d + 32) & memory_runtime) == 0) continue;
    const uint64_t physical = read_le64(d + 8), virt = read_le64(d + 16), pages = read_le64(d + 24);
    if (virt == physical || address < virt || address - virt >= (pages << 12)) continue;
    return static_cast<uint32_t>(physical + (address - virt));
  }
  return address;
}

// The VendorTable of the configuration table under guid, or 0.
uint32_t find_table(const uint8_t* tables, uint32_t count, const guid_bytes& guid) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = tables + i * table_entry_size;
    if (same_guid(entry, guid)) return read_le32(entry + 16);
  }
  return 0;
}

void report_initrd(const sample_boot& boot, const dt_node& chosen, const uint8_t* tables, uint32_t count) {
  report_begin();
  dt_property start, end;
  if (dt_get_property(boot.tree, chosen, "linux,initrd-start", start) &&
      dt_get_property(boot.tree, chosen, "linux,initrd-end", end)) {
    report_field("initrd.chosen-start", dt_cell(start, start.length / 4 - 1));
    report_field("initrd.chosen-end", dt_cell(end, end.length / 4 - 1));
  } else {
    report_field_text("initrd.chosen", "none");
  }
  const uint32_t record = find_table(tables, count, initrd_guid);
  if (record == 0) {
    report_field_text("initrd.table", "none");
  } else {
    const uint32_t address = read_le32(at(record)), size = read_le32(at(record + 4));
    report_field_text("initrd.table", "found");
    report_field("initrd.address", address);
    report_field("initrd.size", size);
    report_field("initrd.crc", crc32_image(at(address), size, reinterpret_cast<uint32_t*>(boot.scratch)));
  }
  report_end();
}

void report_seed(const uint8_t* tables, uint32_t count) {
  report_begin();
  const uint32_t record = find_table(tables, count, seed_guid);
  if (record == 0) {
    report_field_text("seed.table", "none");
  } else {
    const uint32_t seed_count = read_le32(at(record));
    bool all_zero = true;
    for (uint32_t i = 0; i < seed_count && i < 4096; ++i) all_zero = all_zero && at(record + 4)[i] == 0;
    report_field_text("seed.table", "found");
    report_field("seed.count", seed_count);
    report_field_text("seed.all-zero", all_zero ? "yes" : "no");
  }
  report_end();
}

// Walks a crypto-agile log of size bytes: the Spec ID event, then TCG_PCR_EVENT2 records.
// Counts the events (the Spec ID event included) and those of PCR 9; true when the walk ends
// exactly at the end of the log.
bool walk_crypto_agile(const uint8_t* log, uint32_t size, bool* spec_id, uint32_t* events, uint32_t* pcr9) {
  static const char signature[] = "Spec ID Event03";
  *spec_id = false;
  *events = 0;
  *pcr9 = 0;
  if (size < 60) return false;
  for (int i = 0; i < 16; ++i) {
    if (log[32 + i] != static_cast<uint8_t>(signature[i])) return false;
  }
  const uint32_t algorithms = read_le32(log + 56);
  const uint32_t first_size = 32 + read_le32(log + 28);
  if (algorithms == 0 || algorithms > 16 || 60 + 4 * algorithms > size || first_size > size) return false;
  *spec_id = true;
  *events = 1;
  uint32_t offset = first_size;
  while (offset < size) {
    if (size - offset < 12) return false;
    const uint8_t* e = log + offset;
    const uint32_t digests = read_le32(e + 8);
    if (digests != algorithms) return false;
    uint32_t cursor = offset + 12;
    for (uint32_t i = 0; i < digests; ++i) {
      if (size - cursor < 2) return false;
      const uint16_t id = read_le16(log + cursor);
      uint32_t digest_size = 0xffffffffu;
      for (uint32_t k = 0; k < algorithms; ++k) {
        if (read_le16(log + 60 + 4 * k) == id) {
          digest_size = read_le16(log + 62 + 4 * k);
          break;
        }
      }
      if (digest_size == 0xffffffffu || size - cursor - 2 < digest_size) return false;
      cursor += 2 + digest_size;
    }
    if (size - cursor < 4) return false;
    const uint32_t event_size = read_le32(log + cursor);
    if (size - cursor - 4 < event_size) return false;
    if (read_le32(e) == 9) ++*pcr9;
    ++*events;
    offset = cursor + 4 + event_size;
  }
  return offset == size;
}

void report_tpm_log(const uint8_t* tables, uint32_t count) {
  report_begin();
  const uint32_t record = find_table(tables, count, event_log_guid);
  if (record == 0) {
    report_field_text("tpmlog.table", "none");
    report_end();
    return;
  }
  const uint32_t size = read_le32(at(record)), final_size = read_le32(at(record + 4));
  const uint8_t format = at(record)[8];
  const uint8_t* log = at(record + 9);
  report_field_text("tpmlog.table", "found");
  report_field("tpmlog.size", size);
  report_field("tpmlog.final", final_size);
  report_field("tpmlog.format", format);
  report_field_text("tpmlog.tail", log[size] == 0 && log[size + 1] == 0 && log[size + 2] == 0 ? "ok" : "bad");
  if (format == 2) {
    bool spec_id = false;
    uint32_t events = 0, pcr9 = 0;
    const bool whole = walk_crypto_agile(log, size, &spec_id, &events, &pcr9);
    report_field_text("tpmlog.spec-id", spec_id ? "ok" : "bad");
    report_field("tpmlog.events", events);
    report_field_text("tpmlog.walk", whole ? "ok" : "bad");
    report_field("tpmlog.pcr9", pcr9);
  }
  report_end();
}

}  // namespace

extern "C" void report_handoffs(const sample_boot& boot) {
  if (boot.registers.r1 != 0xffffffffu || !boot.has_tree) return;
  dt_node chosen;
  dt_property system_table;
  if (!dt_find_node(boot.tree, "/chosen", 7, chosen) ||
      !dt_get_property(boot.tree, chosen, "zarvo,uefi-system-table", system_table) || system_table.length != 8) {
    return;
  }
  const uint64_t table_address = chosen_u64(system_table);
  if (table_address == 0 || table_address > 0xffffffffu) return;
  const uint8_t* st = at(static_cast<uint32_t>(table_address));
  if (read_le32(st) != system_table_signature_low || read_le32(st + 4) != system_table_signature_high) {
    report_line_text("handoffs.system-table", "bad");
    return;
  }
  memory_map map;
  dt_property start, size, descriptor_size;
  if (dt_get_property(boot.tree, chosen, "zarvo,uefi-mmap-start", start) && start.length == 8 &&
      dt_get_property(boot.tree, chosen, "zarvo,uefi-mmap-size", size) &&
      dt_get_property(boot.tree, chosen, "zarvo,uefi-mmap-desc-size", descriptor_size) &&
      chosen_u64(start) <= 0xffffffffu) {
    map.descriptors = at(static_cast<uint32_t>(chosen_u64(start)));
    map.size = dt_cell(size, 0);
    map.descriptor_size = dt_cell(descriptor_size, 0);
  }
  uint32_t count = read_le32(st + table_count_offset);
  if (count > table_count_limit) count = table_count_limit;
  const uint8_t* tables = at(physical_of(map, read_le32(st + table_array_offset)));
  report_initrd(boot, chosen, tables, count);
  report_seed(tables, count);
  report_tpm_log(tables, count);
}

SAMPLE_REPORT_HOOK(60, report_handoffs);
