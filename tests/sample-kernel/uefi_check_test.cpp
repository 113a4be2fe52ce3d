// The sample kernel's check of a UEFI hand-off, run on hand-offs laid out in a buffer that
// stands for physical memory: a sound one passes, and each kind of damage that the check is
// there to catch is named as the first failure.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sample-kernel/uefi_check.h"

namespace {

// Physical layout of the fake hand-off.
constexpr uint64_t P = 0x5c000000;              // start of the buffer
// The memory map built in fake_handoff describes this page as runtime data, so a firmware that
// moved its runtime regions may refer to it by a virtual address of 0x20000000 onward.
constexpr uint64_t system_table = P;            // runtime data page: system table, tables
constexpr uint64_t tables = P + 0x100;
constexpr uint64_t memreserve = P + 0x1000;     // loader data page: the stub's pool records
constexpr uint64_t cpu_state = P + 0x1100;
constexpr uint64_t rt_properties = P + 0x1200;
constexpr uint64_t memmap_record = P + 0x2000;  // ACPI reclaim pages
// The map gives the tree 0x200 pages, which is 2 MiB, but the buffer backs just the first 0x8000
// bytes of them. The tree written here has to fit in that part.
constexpr uint64_t tree_at = P + 0x8000;        // the 2 MiB tree allocation
constexpr uint32_t buffer_size = 0x10000;
constexpr uint64_t runtime = 1ull << 63;

// How the two runtime regions get their virtual_start: the new addresses from 0x20000000 up, a
// copy of the physical address, all bits set, or the two new addresses swapped so that the order
// no longer matches the physical one.
enum class vamap { moved, identity, all_ones, out_of_order };

// The defaults describe a sound hand-off. A test changes the fields it is about and leaves the
// rest, so a reported error can be traced to that change.
struct handoff_spec {
  std::string bootargs = "console=ttyAMA0 root=/dev/vda";
  bool bootargs_terminated = true;
  bool has_system_table_property = true;
  // Number of low-order bytes kept from the 8-byte big-endian address. With 4 the property holds
  // 5c 00 20 18 and has the wrong length, although the value would still fit.
  uint32_t mmap_start_length = 8;
  bool placeholder_left = false;
  uint32_t desc_size = 48;
  uint32_t desc_version = 1;
  bool overlap = false;
  // Goes into the map size of both /chosen and the record, so the two still agree and the size
  // itself is what is wrong. record_map_size_delta changes the record alone.
  uint32_t map_size_extra = 0;
  uint32_t entry = 0x40008000;
  uint32_t kernel_region_type = 2;
  uint64_t signature = 0x5453595320494249ull;
  bool memreserve_table = true;
  uint8_t memreserve_byte = 0;
  uint32_t exit_cpsr = 0x600001d3;
  uint32_t record_map_size_delta = 0;
  uint32_t record_pool_type = 9;
  vamap addresses = vamap::moved;
  bool virtual_tables_pointer = true;  // the firmware converted ConfigurationTable
  bool rt_properties_table = false;
  // Written to the buffer just when rt_properties_table is set; otherwise this value has no
  // effect.
  uint32_t rt_supported = 0x3fff;
  int tree_reservations = 0;
  uint32_t tree_region_type = 2;
};

// One memory map entry in host form. The constructor writes it member by member at fixed offsets,
// because the distance between entries is desc_size and not the size of this struct.
struct desc {
  uint32_t type;
  uint64_t physical, virtual_start, pages, attribute;
};

// Takes a physical address, not a buffer offset, and does no range check, so `at` must lie inside
// the buffer. The value 0x1234 is stored as 34 12 00 00.
void le32(std::vector<uint8_t>& m, uint64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at - P + i] = static_cast<uint8_t>(v >> (8 * i));
}
void le64(std::vector<uint8_t>& m, uint64_t at, uint64_t v) {
  le32(m, at, static_cast<uint32_t>(v));
  le32(m, at + 4, static_cast<uint32_t>(v >> 32));
}
// Device tree values are big-endian, unlike the tables in memory. For n = 4 the value 0x30 becomes
// 00 00 00 30; bits above the low n bytes are dropped.
void be_bytes(uint8_t* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}
// Writes the mixed order of a GUID in memory: the first three parts little-endian, the last eight
// bytes exactly as listed. The 16 bytes must end before the pointer that follows them in a table
// entry.
void guid(std::vector<uint8_t>& m, uint64_t at, uint32_t a, uint16_t b, uint16_t c, std::initializer_list<uint8_t> d) {
  le32(m, at, a);
  m[at - P + 4] = static_cast<uint8_t>(b);
  m[at - P + 5] = static_cast<uint8_t>(b >> 8);
  m[at - P + 6] = static_cast<uint8_t>(c);
  m[at - P + 7] = static_cast<uint8_t>(c >> 8);
  int i = 8;
  for (uint8_t x : d) m[at - P + i++] = x;
}

// The buffer starts zeroed, so whatever the constructor leaves out reads as zero; the memreserve
// record relies on this. `input` keeps the address of `tree` and of the object itself, so an
// instance must stay where it was constructed.
struct fake_handoff {
  std::vector<uint8_t> memory = std::vector<uint8_t>(buffer_size);
  dt_tree tree{};
  uefi_check_input input{};

  // Compares by subtraction so that a large address or length cannot wrap round. At P + 0xfff0 a
  // length of 0x10 is accepted and 0x11 gives null. Regions that exist just in the map, such as
  // the kernel's at 0x40003000, give null as well.
  static const uint8_t* map(void* context, uint64_t address, uint32_t length) {
    auto* self = static_cast<fake_handoff*>(context);
    if (address < P || address - P > buffer_size || length > buffer_size - (address - P)) return nullptr;
    return self->memory.data() + (address - P);
  }

  explicit fake_handoff(const handoff_spec& s) {
    // The final memory map, in map order; runtime regions moved from 512 MiB up.
    std::vector<desc> d = {
        {7, 0x40000000, 0, 3, 0xf},
        {s.kernel_region_type, 0x40003000, 0, 0x2000, 0xf},
        {7, 0x42003000, 0, 0x19ffd, 0xf},
        {6, P, 0x20000000, 1, 0xf | runtime},
        {2, P + 0x1000, 0, 1, 0xf},
        {s.record_pool_type, P + 0x2000, 0, 2, 0xf},
        {s.tree_region_type, P + 0x8000, 0, 0x200, 0xf},
        {5, P + 0x300000, 0x20010000, 16, 0xf | runtime},
    };
    // The kernel region runs from 0x40003000 for 0x2000 pages, to 0x42003000, so this page falls
    // inside it. It is appended last, which keeps the indices 3 and 7 used below valid.
    if (s.overlap) d.push_back({4, 0x41000000, 0, 1, 0xf});
    for (auto& e : d) {
      // Entries without the runtime attribute keep a virtual address of zero in all variants.
      if ((e.attribute & runtime) == 0) continue;
      if (s.addresses == vamap::identity) e.virtual_start = e.physical;
      if (s.addresses == vamap::all_ones) e.virtual_start = ~0ull;
    }
    // Afterwards the region at P has 0x20010000 and the higher one, at P + 0x300000, has
    // 0x20000000.
    if (s.addresses == vamap::out_of_order) std::swap(d[3].virtual_start, d[7].virtual_start);
    const bool moved = s.addresses == vamap::moved || s.addresses == vamap::out_of_order;

    // Eight entries of 48 bytes give 384. An extra 8 gives 392, which 48 does not divide.
    const uint32_t map_size = static_cast<uint32_t>(d.size()) * s.desc_size + s.map_size_extra;
    // The record's five 32-bit words take 20 bytes, and the descriptors start at 24, where their
    // 64-bit members are aligned. /chosen has to point here and not at the record.
    const uint64_t first = memmap_record + 24;
    le32(memory, memmap_record, map_size + s.record_map_size_delta);
    le32(memory, memmap_record + 4, s.desc_size);
    le32(memory, memmap_record + 8, s.desc_version);
    le32(memory, memmap_record + 12, 0x1234);
    le32(memory, memmap_record + 16, map_size + 32 * s.desc_size);
    for (size_t i = 0; i < d.size(); ++i) {
      uint64_t at = first + i * s.desc_size;
      le32(memory, at, d[i].type);
      le64(memory, at + 8, d[i].physical);
      le64(memory, at + 16, d[i].virtual_start);
      le64(memory, at + 24, d[i].pages);
      le64(memory, at + 32, d[i].attribute);
    }

    // The system table and its configuration tables.
    le64(memory, system_table, s.signature);
    uint32_t n = 0;
    // Appends one 20-byte entry: 16 bytes for the GUID, then a 32-bit pointer. It stores the
    // pointer, advances n and returns the address where the caller's guid() writes. The second
    // entry lies at tables + 20 with its pointer at tables + 36.
    auto entry = [&](uint64_t record) {
      le32(memory, tables + n * 20 + 16, static_cast<uint32_t>(record));
      return tables + (n++) * 20;
    };
    // This entry points past the end of the buffer at 0x5c010000, so map() returns null for its
    // target.
    guid(memory, entry(0x5d000000), 0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0});
    guid(memory, entry(cpu_state), 0xef79e4aa, 0x3c3d, 0x4989, {0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2});
    if (s.memreserve_table) {
      guid(memory, entry(memreserve), 0x888eb0c6, 0x8ede, 0x4ff5, {0xa8, 0xf0, 0x9a, 0xee, 0x5c, 0xb9, 0x77, 0xc2});
    }
    guid(memory, entry(memmap_record), 0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4});
    if (s.rt_properties_table) {
      guid(memory, entry(rt_properties), 0xeb66918a, 0x7eef, 0x402a, {0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9});
      le32(memory, rt_properties, 0x00080001);
      le32(memory, rt_properties + 4, s.rt_supported);
    }
    // The count can be written once the optional entries have been decided: 4 by default, 3
    // without the memreserve table, 5 with the runtime properties.
    le32(memory, system_table + 64, n);
    // P is mapped to 0x20000000 when the regions are moved, so the converted pointer is
    // 0x20000100; the physical one is 0x5c000100.
    le32(memory, system_table + 68,
         static_cast<uint32_t>(moved && s.virtual_tables_pointer ? tables - P + 0x20000000 : tables));
    memory[memreserve - P + 5] = s.memreserve_byte;
    const uint32_t cpu[] = {0x600001d3, 0x00c5187d, s.exit_cpsr, 0x00c5187d};
    for (int i = 0; i < 4; ++i) le32(memory, cpu_state + 4 * i, cpu[i]);

    // The hand-off tree.
    void* t = memory.data() + (tree_at - P);
    const int room = static_cast<int>(buffer_size - (tree_at - P));
    // libfdt's sequential writer accepts calls in one order: create, reservations, end of the
    // reservations, nodes and properties, finish. Moving a reservation below the first node would
    // make that call fail.
    EXPECT_EQ(fdt_create(t, room), 0);
    for (int i = 0; i < s.tree_reservations; ++i) fdt_add_reservemap_entry(t, 0x5e000000 + i * 0x10000, 0x1000);
    fdt_finish_reservemap(t);
    fdt_begin_node(t, "");
    fdt_property_string(t, "model", "fake-board");
    fdt_begin_node(t, "chosen");
    std::string args = s.bootargs;
    // The length is passed by hand so that the terminating NUL can be left out;
    // fdt_property_string would include it.
    fdt_property(t, "bootargs", args.c_str(), static_cast<int>(args.size() + (s.bootargs_terminated ? 1 : 0)));
    uint8_t b[8];
    be_bytes(b, system_table, 8);
    if (s.has_system_table_property) fdt_property(t, "zarvo,uefi-system-table", b, 8);
    be_bytes(b, first, 8);
    fdt_property(t, "zarvo,uefi-mmap-start", b + 8 - s.mmap_start_length, static_cast<int>(s.mmap_start_length));
    be_bytes(b, s.placeholder_left ? 0xffffffffu : map_size, 4);
    fdt_property(t, "zarvo,uefi-mmap-size", b, 4);
    be_bytes(b, s.desc_size, 4);
    fdt_property(t, "zarvo,uefi-mmap-desc-size", b, 4);
    be_bytes(b, s.desc_version, 4);
    fdt_property(t, "zarvo,uefi-mmap-desc-ver", b, 4);
    fdt_end_node(t);
    fdt_end_node(t);
    EXPECT_EQ(fdt_finish(t), 0);
    EXPECT_TRUE(dt_open(tree, t));

    // The callback context is `this`, which is why check() builds the object on the heap and hands
    // over the pointer.
    input = {&tree, static_cast<uint32_t>(tree_at), s.entry, s.entry + 0x100000, 0x13, {map, this}};
  }
};

// The result points into the hand-off's memory, which lives as long as the outcome.
struct outcome {
  // Moving an outcome moves this pointer and not the hand-off, so the addresses held by `input`
  // and `result` stay valid when check() returns.
  std::unique_ptr<fake_handoff> memory;
  bool handoff;
  uefi_check_result result;
};

outcome check(const handoff_spec& s) {
  outcome o{std::make_unique<fake_handoff>(s), false, {}};
  o.handoff = uefi_check_handoff(o.memory->input, o.result);
  return o;
}

TEST(UefiCheck, ASoundHandoffPasses) {
  handoff_spec s;
  outcome o = check(s);
  ASSERT_TRUE(o.handoff);
  const uefi_check_result& r = o.result;
  EXPECT_EQ(r.error, nullptr) << r.error;
  EXPECT_EQ(r.count, 8u);
  EXPECT_EQ(r.runtime_count, 2u);
  EXPECT_EQ(r.vamap, uefi_vamap_virtual);
  EXPECT_FALSE(r.vamap_expected_identity);
  // The base lies 0x8000 below the entry point 0x40008000.
  EXPECT_EQ(r.kernel_base, 0x40000000u);
  EXPECT_EQ(r.system_table, system_table);
  EXPECT_EQ(r.table_count, 4u);
  EXPECT_EQ(r.cpu_state[2], 0x600001d3u);
  EXPECT_EQ(r.reservations, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.bootargs)), s.bootargs);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.model)), "fake-board");
}

// A missing hand-off is told by the return value, while a damaged one returns true and sets
// `error`.
TEST(UefiCheck, ATreeWithoutTheSystemTableIsNoHandoff) {
  handoff_spec s;
  s.has_system_table_property = false;  // QEMU's own loader also enters with r1 = 0xffffffff
  EXPECT_FALSE(check(s).handoff);
}

TEST(UefiCheck, VirtualAddressesFollowTheRequest) {
  // Two rows carry look-alikes, xefi=novamap and efi=novamapx, which must not count as the option.
  // The masks 0x3f7f and 0x3fff differ in bit 7, the UEFI bit for SetVirtualAddressMap: with it
  // clear, identity addresses are accepted without novamap.
  struct {
    const char* what;
    std::string bootargs;
    vamap addresses;
    bool rt_table;
    uint32_t rt_supported;
    uefi_vamap_kind kind;
    const char* error;
  } cases[] = {
      {"moved", "console=ttyAMA0", vamap::moved, false, 0, uefi_vamap_virtual, nullptr},
      {"novamap honoured", "efi=debug,novamap console=ttyAMA0", vamap::identity, false, 0, uefi_vamap_identity,
       nullptr},
      {"novamap ignored", "console=ttyAMA0 efi=novamap", vamap::moved, false, 0, uefi_vamap_virtual, "vamap"},
      {"not asked to skip", "console=ttyAMA0 xefi=novamap efi=novamapx", vamap::identity, false, 0,
       uefi_vamap_identity, "vamap"},
      {"firmware cannot", "console=ttyAMA0", vamap::identity, true, 0x3f7f, uefi_vamap_identity, nullptr},
      {"firmware can", "console=ttyAMA0", vamap::identity, true, 0x3fff, uefi_vamap_identity, "vamap"},
      {"refused", "console=ttyAMA0", vamap::all_ones, false, 0, uefi_vamap_failed, nullptr},
      {"out of order", "console=ttyAMA0", vamap::out_of_order, false, 0, uefi_vamap_broken, "vamap"},
  };
  for (const auto& c : cases) {
    handoff_spec s;
    s.bootargs = c.bootargs;
    s.addresses = c.addresses;
    s.rt_properties_table = c.rt_table;
    s.rt_supported = c.rt_supported;
    s.virtual_tables_pointer = c.addresses != vamap::out_of_order;  // no way back from a broken map
    outcome o = check(s);
    EXPECT_EQ(o.result.vamap, c.kind) << c.what;
    // EXPECT_STREQ treats two null pointers as equal and null as different from a string, so one
    // line covers both passing and failing rows.
    EXPECT_STREQ(o.result.error, c.error) << c.what;
  }
}

TEST(UefiCheck, NamesTheFirstDamage) {
  // The damage functions capture nothing, so they convert to plain function pointers. Each row
  // starts from a fresh sound spec. Where one change could upset several checks, the expected name
  // is the one reported first.
  struct {
    const char* what;
    void (*damage)(handoff_spec&);
    const char* error;
  } cases[] = {
      {"bootargs without NUL", [](handoff_spec& s) { s.bootargs_terminated = false; }, "chosen"},
      {"placeholder left", [](handoff_spec& s) { s.placeholder_left = true; }, "chosen"},
      {"short mmap-start", [](handoff_spec& s) { s.mmap_start_length = 4; }, "chosen"},
      {"descriptor version", [](handoff_spec& s) { s.desc_version = 2; }, "memmap"},
      {"descriptor too small", [](handoff_spec& s) { s.desc_size = 32; }, "memmap"},
      {"size not whole descriptors", [](handoff_spec& s) { s.map_size_extra = 8; }, "memmap"},
      {"overlapping descriptors", [](handoff_spec& s) { s.overlap = true; }, "memmap"},
      {"base not 2 MiB aligned", [](handoff_spec& s) { s.entry = 0x40108000; }, "kernel-region"},
      {"region not loader data", [](handoff_spec& s) { s.kernel_region_type = 7; }, "kernel-region"},
      {"system-table signature", [](handoff_spec& s) { s.signature ^= 1; }, "system-table"},
      {"no memreserve table", [](handoff_spec& s) { s.memreserve_table = false; }, "memreserve-record"},
      {"memreserve not empty", [](handoff_spec& s) { s.memreserve_byte = 1; }, "memreserve-record"},
      {"exit half not written", [](handoff_spec& s) { s.exit_cpsr = 0; }, "cpu-state-record"},
      {"record disagrees with /chosen", [](handoff_spec& s) { s.record_map_size_delta = 48; }, "memmap-record"},
      {"record not ACPI reclaim", [](handoff_spec& s) { s.record_pool_type = 2; }, "memmap-record"},
      {"tree with reservations", [](handoff_spec& s) { s.tree_reservations = 2; }, "reservations"},
      {"tree not in loader data", [](handoff_spec& s) { s.tree_region_type = 4; }, "tree-memory"},
  };
  for (const auto& c : cases) {
    handoff_spec s;
    c.damage(s);
    outcome o = check(s);
    EXPECT_TRUE(o.handoff) << c.what;
    EXPECT_STREQ(o.result.error, c.error) << c.what;
  }
}

TEST(UefiCheck, TablesPointerMayBePhysicalOrVirtual) {
  for (bool converted : {true, false}) {
    handoff_spec s;
    s.virtual_tables_pointer = converted;
    outcome o = check(s);
    EXPECT_EQ(o.result.error, nullptr) << converted;
    // A count of 4 shows that the pointer was resolved to the entries in both forms, beyond the
    // mere absence of an error.
    EXPECT_EQ(o.result.table_count, 4u);
  }
}

}  // namespace
