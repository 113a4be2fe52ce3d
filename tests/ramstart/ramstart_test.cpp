// The RAM-start check against trees made here with libfdt's sequential-write calls, trees of
// every format version from dtc, damaged trees, and processors with and without Thumb.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "decompress/ram_start.h"
#include "damaged_trees.h"
#include "lib/tree_check.h"
#include "tools/zarvo-image/elf32.h"

// The processor the check runs on, as its main ID register tells it: Cortex-A15 unless a
// test says otherwise.
static uint32_t test_main_id = 0x410fc0f1;
// The RAM-start check asks for its processor through this function, so a test picks the processor
// by changing test_main_id. C linkage keeps the symbol's plain name.
extern "C" uint32_t read_main_id() { return test_main_id; }

namespace {

// Sets the main ID for the lifetime of one object. The destructor puts back 0x410fc0f1, not the
// value before, so nested objects do not restore the outer ID. Give the object a name: an unnamed
// temporary would be destroyed at the end of its statement, before the check runs.
struct running_on {
  explicit running_on(uint32_t id) { test_main_id = id; }
  ~running_on() { test_main_id = 0x410fc0f1; }
};

using bytes = std::vector<uint8_t>;
using cell_list = std::vector<uint32_t>;

// value holds the bytes just as they go into the tree, so cells are already big-endian here and a
// string's NUL is present only if it was put in.
struct property {
  std::string name;
  bytes value;
};

// depth 0 is the root; every further node is a child of the last node one level up.
struct node {
  int depth;
  std::string name;
  std::vector<property> properties;
};

// Writes byte by byte, so p may have any alignment and the host's byte order does not matter:
// 0x88000000 becomes 88 00 00 00.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Each byte is widened to uint32_t before its shift: a plain uint8_t promotes to int, and 0x80
// shifted by 24 would not fit a signed int.
uint32_t get_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Four bytes per value: {1, 2} gives 00 00 00 01 00 00 00 02. An empty list gives a property of
// length 0, which the rows for an empty reg need.
property cells(const std::string& name, const cell_list& values) {
  bytes b(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) put_be32(&b[i * 4], values[i]);
  return {name, b};
}

// The NUL counts towards the property's length, so "memory" takes 7 bytes. The check accepts a
// device_type only with that NUL; use raw for a value that must lack it.
property text(const std::string& name, const std::string& value) {
  bytes b(value.begin(), value.end());
  b.push_back(0);
  return {name, b};
}

// Takes the string's bytes as they are and adds no NUL. A value with zero bytes inside must come
// as a std::string with an explicit length, since a bare literal would end at its first NUL.
property raw(const std::string& name, const std::string& value) { return {name, bytes(value.begin(), value.end())}; }

// Without arguments the root has no cell counts, so the check falls back to one address cell and
// one size cell, and {0x80000000, 0x10000000} is a single bank.
node root(std::vector<property> p = {}) { return {0, "", std::move(p)}; }
node root_cells(uint32_t ac, uint32_t sc) { return root({cells("#address-cells", {ac}), cells("#size-cells", {sc})}); }
// reg is a flat list that the check splits by the root's cell counts: four values are two banks
// with counts 1 and 1, but one bank with 2 and 2. The values must therefore match the root used in
// the same tree.
node memory(const cell_list& reg, int depth = 1) {
  return {depth, "memory", {text("device_type", "memory"), cells("reg", reg)}};
}
// The range is split by the root's cell counts as well: with root_cells(2, 1) one entry takes
// three values, such as {1, 0x0, 0x1000000} for 16 MiB at 4 GiB.
node chosen_range(const cell_list& range) { return {1, "chosen", {cells("zarvo,usable-memory-range", range)}}; }

// The finished tree in a heap buffer of exactly its total size.
bytes make_tree(const std::vector<node>& nodes) {
  // Room to build in, far more than these trees need. A tree that outgrew it would make a libfdt
  // call return an error, which the EXPECT around that call reports.
  bytes work(64 * 1024);
  EXPECT_EQ(fdt_create(work.data(), static_cast<int>(work.size())), 0);
  // libfdt's sequential calls must come in this order: create, close the reservation map, write
  // the nodes, finish. No reservation is added, so the block holds just its ending entry of zeros,
  // which is the one reservation_end finds in these trees.
  EXPECT_EQ(fdt_finish_reservemap(work.data()), 0);
  // The number of nodes begun and not yet ended. A node of depth n may begin only while exactly n
  // are open, its ancestors.
  int open = 0;
  for (const node& n : nodes) {
    // Ends nodes until the new one's parent is the innermost open node. After a node of depth 3
    // four are open, so a next node of depth 1 ends three of them and leaves the root open. A
    // depth that skips a level ends nothing and fails the next EXPECT.
    for (; open > n.depth; --open) EXPECT_EQ(fdt_end_node(work.data()), 0);
    EXPECT_EQ(open, n.depth) << "node " << n.name << " skips a level";
    EXPECT_EQ(fdt_begin_node(work.data(), n.name.c_str()), 0);
    ++open;
    for (const property& p : n.properties) {
      // Properties go in right after their node begins and before any child, because the
      // sequential calls append to whichever point the structure has reached.
      EXPECT_EQ(fdt_property(work.data(), p.name.c_str(), p.value.data(), static_cast<int>(p.value.size())), 0);
    }
  }
  for (; open > 0; --open) EXPECT_EQ(fdt_end_node(work.data()), 0);
  EXPECT_EQ(fdt_finish(work.data()), 0);
  // fdt_finish moves the strings up against the structure block and sets the total size to match,
  // so the size is read after it. The copy drops the rest of the work buffer, and a read past the
  // tree then leaves the heap block, where a sanitizer can see it.
  return bytes(work.begin(), work.begin() + fdt_totalsize(work.data()));
}

// candidate is the RAM start handed to the check, expected its answer. The two are equal both
// where the candidate lies in a usable bank and where the tree offers nothing usable.
struct tree_case {
  const char* what;
  std::vector<node> tree;
  uint32_t candidate;
  uint32_t expected;
};

// A candidate inside a bank is kept unrounded unless a usable range applies; otherwise the lowest
// usable start is rounded up to 2 MiB. 0x60100000 + 0x1fffff, with the low 21 bits cleared, is
// 0x60200000, while 0xffe00001 would round to 4 GiB, which 32 bits cannot hold, so the candidate
// stays. The saturation rows add a size of 2^64 - 1 to 0x80000000: a wrapped sum would be
// 0x7fffffff, an end below the start.
const tree_case tree_cases[] = {
    // Cell counts.
    {"default cells, candidate inside the bank", {root(), memory({0x80000000, 0x10000000})}, 0x80000000, 0x80000000},
    {"default cells, candidate outside the bank", {root(), memory({0x80000000, 0x10000000})}, 0x00000000, 0x80000000},
    {"#address-cells and #size-cells 0", {root_cells(0, 0), memory({})}, 0x40000000, 0x40000000},
    {"#address-cells 0", {root_cells(0, 1), memory({0x80000000})}, 0x40000000, 0x40000000},
    {"#size-cells 0", {root_cells(1, 0), memory({0x80000000})}, 0x40000000, 0x40000000},
    {"#address-cells 3", {root_cells(3, 1), memory({0, 0, 0x80000000, 0x1000000})}, 0x40000000, 0x40000000},
    {"#size-cells 3", {root_cells(1, 3), memory({0x80000000, 0, 0, 0x1000000})}, 0x40000000, 0x40000000},
    {"cell counts shorter than a cell default to 1",
     {root({raw("#address-cells", std::string("\0\0\2", 3)), raw("#size-cells", "")}), memory({0x80000000, 0x1000000})},
     0x40000000, 0x80000000},
    {"only the first cell of a cell count is read",
     {root({cells("#address-cells", {1, 2}), cells("#size-cells", {1, 7})}), memory({0x80000000, 0x1000000})},
     0x40000000, 0x80000000},

    // Banks.
    {"lowest base, rounded up to 2 MiB",
     {root_cells(1, 1), memory({0x80000000, 0x1000000}), memory({0x60100000, 0x1000000})}, 0x40000000, 0x60200000},
    {"candidate inside a later bank", {root(), memory({0x40000000, 0x1000000}), memory({0x80000000, 0x1000000})},
     0x80800000, 0x80800000},
    {"candidate at a bank's last byte", {root(), memory({0x60000000, 0x8000000})}, 0x67ffffff, 0x67ffffff},
    {"candidate at a bank's end is outside it", {root(), memory({0x60000000, 0x8000000})}, 0x68000000, 0x60000000},
    {"a bank at 0", {root(), memory({0x00000000, 0x1000000})}, 0x40000000, 0x00000000},
    {"several entries in one reg", {root(), memory({0x90000000, 0x1000000, 0x70000000, 0x1000000})}, 0, 0x70000000},
    {"entries of size 0 are ignored", {root(), memory({0x20000000, 0, 0x80000000, 0x1000000})}, 0, 0x80000000},
    {"a reg of 12 bytes has one entry", {root(), memory({0x80000000, 0x1000000, 0x20000000})}, 0, 0x80000000},
    {"a reg shorter than one entry", {root(), memory({0x80000000})}, 0x40000000, 0x40000000},
    {"an empty reg", {root(), memory({})}, 0x40000000, 0x40000000},
    {"a memory node without reg", {root(), {1, "memory", {text("device_type", "memory")}}}, 0x40000000, 0x40000000},
    {"no memory node", {root()}, 0x40000000, 0x40000000},
    {"ac = sc = 2: a bank above 4 GiB is ignored",
     {root_cells(2, 2), memory({1, 0, 0, 0x10000000}), memory({0, 0x80000000, 0, 0x1000000})}, 0, 0x80000000},
    {"ac = sc = 2: a 64-bit size reaching past 4 GiB",
     {root_cells(2, 2), memory({0, 0x40000000, 0, 0x1000000}), memory({0, 0x80000000, 1, 0})}, 0xc0000000,
     0xc0000000},
    {"a bank end saturates instead of wrapping",
     {root_cells(1, 2), memory({0x40000000, 0, 0x1000000}), memory({0x80000000, 0xffffffff, 0xffffffff})},
     0x90000000, 0x90000000},
    {"a start that would round past 4 GiB keeps the candidate", {root(), memory({0xffe00001, 0x1000})}, 0x40000000,
     0x40000000},
    {"a start on the last 2 MiB boundary", {root(), memory({0xffe00000, 0x1000})}, 0x40000000, 0xffe00000},

    // Which nodes are memory nodes.
    {"a memory node at any depth under any name",
     {root(), {1, "soc", {}}, {2, "bus", {}}, {3, "dram@70000000", {text("device_type", "memory"),
                                                                    cells("reg", {0x70000000, 0x1000000})}}},
     0x40000000, 0x70000000},
    {"device_type memory-controller is not memory",
     {root(), {1, "memory", {text("device_type", "memory-controller"), cells("reg", {0x80000000, 0x1000000})}}},
     0x40000000, 0x40000000},
    {"device_type memor is not memory",
     {root(), {1, "memory", {text("device_type", "memor"), cells("reg", {0x80000000, 0x1000000})}}}, 0x40000000,
     0x40000000},
    {"a node named memory without device_type",
     {root(), {1, "memory", {cells("reg", {0x80000000, 0x1000000})}}}, 0x40000000, 0x40000000},
    {"device_type without its terminating NUL is not memory",
     {root(), {1, "memory", {raw("device_type", "memory"), cells("reg", {0x80000000, 0x1000000})}}}, 0x40000000,
     0x40000000},
    {"device_type as a string list starting with memory",
     {root(), {1, "memory", {raw("device_type", std::string("memory\0other", 12)),
                             cells("reg", {0x80000000, 0x1000000})}}},
     0x40000000, 0x80000000},

    // zarvo,usable-memory on a node.
    {"zarvo,usable-memory takes the place of reg",
     {root(), {1, "memory", {text("device_type", "memory"), cells("reg", {0x80000000, 0x10000000}),
                             cells("zarvo,usable-memory", {0x88000000, 0x1000000})}}},
     0x80000000, 0x88000000},
    {"a short zarvo,usable-memory skips the node, its reg is not read",
     {root(), {1, "memory", {text("device_type", "memory"), cells("zarvo,usable-memory", {0x1}),
                             cells("reg", {0x80000000, 0x10000000})}}},
     0x40000000, 0x40000000},

    // zarvo,usable-memory-range in /chosen.
    {"a usable range moves a candidate that lies in a bank",
     {root(), chosen_range({0x88000000, 0x8000000}), memory({0x80000000, 0x20000000})}, 0x80000000, 0x88000000},
    {"a usable range: the lowest overlap over all banks",
     {root(), chosen_range({0x48000000, 0x40000000}), memory({0x80000000, 0x10000000}),
      memory({0x40000000, 0x10000000})},
     0x40000000, 0x48000000},
    {"a usable range overlapping no bank", {root(), chosen_range({0x90000000, 0x1000000}), memory({0x80000000, 0x1000000})},
     0x40000000, 0x40000000},
    {"a usable range that only touches a bank's end",
     {root(), chosen_range({0x81000000, 0x1000000}), memory({0x80000000, 0x1000000})}, 0x40000000, 0x40000000},
    {"a usable range of size 0", {root(), chosen_range({0x88000000, 0}), memory({0x80000000, 0x20000000})}, 0x40000000,
     0x40000000},
    {"a usable range above 4 GiB",
     {root_cells(2, 1), chosen_range({1, 0x0, 0x1000000}), memory({0, 0x80000000, 0x20000000})}, 0x40000000,
     0x40000000},
    {"a usable range shorter than one entry is no range",
     {root(), chosen_range({0x88000000}), memory({0x80000000, 0x20000000})}, 0x80000000, 0x80000000},
    {"only the first entry of a usable range counts",
     {root(), chosen_range({0x88000000, 0x1000000, 0x80000000, 0x1000000}), memory({0x80000000, 0x20000000})},
     0x80000000, 0x88000000},
    {"a usable range end saturates instead of wrapping",
     {root_cells(1, 2), chosen_range({0x80000000, 0xffffffff, 0xffffffff}), memory({0x90000000, 0, 0x1000000})},
     0x40000000, 0x90000000},
    {"a usable range with 64-bit cells",
     {root_cells(2, 2), chosen_range({0, 0x88000000, 0, 0x8000000}), memory({0, 0x80000000, 0, 0x20000000})},
     0x80000000, 0x88000000},
};

TEST(RamStart, TableOfTrees) {
  for (const tree_case& c : tree_cases) {
    SCOPED_TRACE(c.what);
    bytes tree = make_tree(c.tree);
    // Many rows expect the candidate back, which is also the answer to a refused tree. A header
    // that passes rules out that such a row succeeds merely because make_tree built a bad one.
    ASSERT_EQ(fdt_check_header(tree.data()), 0);
    EXPECT_EQ(ram_start_from_device_tree(c.candidate, tree.data()), c.expected);
  }
}

TEST(RamStart, NoTreeKeepsTheCandidate) {
  EXPECT_EQ(ram_start_from_device_tree(0x40000000, nullptr), 0x40000000u);
  // A tag list as versatilepb passes it: ATAG_CORE, ATAG_MEM at 0, ATAG_NONE.
  const uint32_t tags[] = {5, 0x54410001, 0, 0, 0, 4, 0x54410002, 0x08000000, 0, 0, 0};
  // The list's first word is 5 and not a device tree's magic, so nothing behind it may be taken
  // for a header field. The answer also shows that the bank at 0 in the list is not used: it would
  // give 0.
  EXPECT_EQ(ram_start_from_device_tree(0x40000000, tags), 0x40000000u);
}

// Damage to a tree whose undamaged answer differs from the candidate.
struct damage_case {
  const char* what;
  // Edits the tree in place and may change its length, as the truncating row does.
  std::function<void(bytes&)> damage;
};

// The offset counts bytes from the tree's start. Header words sit at fixed places, such as total
// size at 4 and structure offset at 8, but rows also pass reg_length_offset to reach a word in the
// structure block. The four bytes must lie inside the tree, as operator[] checks no bound.
void set_header_word(bytes& tree, size_t offset, uint32_t value) { put_be32(&tree[offset], value); }

// The offset of the first "reg" property's length word, found by its name offset.
size_t reg_length_offset(const bytes& tree) {
  const uint8_t* fdt = tree.data();
  // Without a /memory node this is a negative error code; fdt_first_property_offset then returns
  // an error too, the loop does not run and the failure below is reported.
  int memory = fdt_path_offset(fdt, "/memory");
  int prop = fdt_first_property_offset(fdt, memory);
  for (; prop >= 0; prop = fdt_next_property_offset(fdt, prop)) {
    const char* name = nullptr;
    fdt_getprop_by_offset(fdt, prop, &name, nullptr);
    // prop counts from the start of the structure block and points at the property's token. The
    // length word follows that token, hence the 4, and adding the block's own offset gives a place
    // in the whole tree.
    if (std::strcmp(name, "reg") == 0) return fdt_off_dt_struct(fdt) + static_cast<size_t>(prop) + 4;
  }
  // An ASSERT cannot be used in a function that returns a value. Offset 0 is the magic, so a row
  // that goes on to write there still gets the candidate back; this failure is what makes the test
  // fail.
  ADD_FAILURE() << "no reg";
  return 0;
}

// The rows rely on a version-17 header, which has both block sizes (words 32 and 36), and the last
// three on a /memory node with reg. In the last row the distance from the property's token to the
// next one, 12 + 0xfffffff8, is 4 in 32-bit arithmetic: a wrapped sum would pass for a short step
// forward.
const damage_case damage_cases[] = {
    {"magic alone, zeros behind it", [](bytes& t) { std::fill(t.begin() + 4, t.end(), 0); }},
    {"version below the first supported", [](bytes& t) { set_header_word(t, 20, 1); }},
    {"last compatible version too new", [](bytes& t) { set_header_word(t, 24, 18); }},
    {"total size shorter than the header", [](bytes& t) { set_header_word(t, 4, 16); }},
    {"truncated: the tree cut short with its total size",
     [](bytes& t) {
       // Leaves the root's begin token and its padded empty name, 4 bytes each. The total size is
       // set from the shortened vector, so it agrees with the buffer while the structure block's
       // declared size now reaches past it.
       t.resize(fdt_off_dt_struct(t.data()) + 8);
       set_header_word(t, 4, static_cast<uint32_t>(t.size()));
     }},
    {"structure block beyond the total size", [](bytes& t) { set_header_word(t, 8, get_be32(&t[4]) + 8); }},
    {"structure size beyond the total size", [](bytes& t) { set_header_word(t, 36, 0x10000000); }},
    {"strings block beyond the total size", [](bytes& t) { set_header_word(t, 32, 0x7fffffff); }},
    {"reservation map beyond the total size", [](bytes& t) { set_header_word(t, 16, get_be32(&t[4]) + 64); }},
    {"structure block ends inside the memory node",
     [](bytes& t) {
       // The length word's offset, less the block's offset and the 4 bytes of the token, is where
       // reg's token starts. The block therefore ends between device_type and reg, with the memory
       // node and the root still open.
       uint32_t struct_size = static_cast<uint32_t>(reg_length_offset(t) - fdt_off_dt_struct(t.data()) - 4);
       set_header_word(t, 36, struct_size);
     }},
    {"reg length running past the structure block",
     [](bytes& t) { set_header_word(t, reg_length_offset(t), 0x7ffffff0); }},
    {"reg length near 4 GiB", [](bytes& t) { set_header_word(t, reg_length_offset(t), 0xfffffff8); }},
};

TEST(RamStart, DamagedTreesKeepTheCandidate) {
  const bytes good = make_tree({root(), chosen_range({0x88000000, 0x8000000}), memory({0x80000000, 0x20000000})});
  // The range 0x88000000 to 0x90000000 lies inside the bank 0x80000000 to 0xa0000000, so a tree
  // that is read gives 0x88000000. Getting 0x40000000 below thus means that the damage made the
  // check give up.
  ASSERT_EQ(ram_start_from_device_tree(0x40000000, good.data()), 0x88000000u);
  for (const damage_case& c : damage_cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so that damage does not add up from row to row.
    bytes tree = good;
    c.damage(tree);
    EXPECT_EQ(ram_start_from_device_tree(0x40000000, tree.data()), 0x40000000u);
  }
}

// Damage behind a sound header: libfdt would walk these structure blocks without a bound,
// one of them (the wrapping length) for ever.
TEST(RamStart, DamagedStructureBlocksKeepTheCandidate) {
  // The root has cell counts here so that the first property in the block is the root's, as the
  // shared damage rows expect.
  const bytes good = make_tree({root_cells(1, 1), chosen_range({0x88000000, 0x8000000}), memory({0x80000000, 0x20000000})});
  // If the undamaged tree were refused, the EXPECT_FALSE below would hold for every row and prove
  // nothing.
  ASSERT_TRUE(tree_structure_sound(good.data(), tree_read_in_place));
  ASSERT_EQ(ram_start_from_device_tree(0x40000000, good.data()), 0x88000000u);
  for (const damaged_trees::damage& d : damaged_trees::structure_damages()) {
    SCOPED_TRACE(d.what);
    bytes tree = good;
    d.apply(tree);
    // Keeps the refusal tied to the structure or reservation block: were the header bad, the
    // candidate would come back without those being looked at. In the first row, 12 + 0xfffffff4
    // is 0 in 32-bit arithmetic, so a step to the next tag would stay where it is.
    ASSERT_EQ(fdt_check_header(tree.data()), 0) << "the header must still pass";
    EXPECT_FALSE(tree_structure_sound(tree.data(), tree_read_in_place));
    EXPECT_EQ(ram_start_from_device_tree(0x40000000, tree.data()), 0x40000000u);
  }
}

// dtc's output in each format version that libfdt reads (fixtures of this directory's build):
// old trees align long values to 8 bytes and give no block sizes; all are read.
TEST(RamStart, TreesOfEveryVersionAreRead) {
  for (const char* version : {"2", "3", "16", "17"}) {
    SCOPED_TRACE(std::string("version ") + version);
    std::ifstream in(std::string(ZARVO_RAMSTART_FIXTURES) + "/version-" + version + ".dtb", std::ios::binary);
    // Ends the test before a missing file is read as an empty vector, which has no header to
    // check.
    ASSERT_TRUE(in) << "fixture missing";
    // The extra parentheses round the first iterator keep this from being parsed as a function
    // declaration.
    bytes tree((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(fdt_check_header(tree.data()), 0);
    // Proves that the fixture really has the version its file name gives; otherwise a format
    // version could go untested unnoticed.
    EXPECT_EQ(fdt_version(tree.data()), static_cast<uint32_t>(std::atoi(version)));
    EXPECT_TRUE(tree_structure_sound(tree.data(), tree_read_in_place));
    EXPECT_TRUE(tree_structure_sound(tree.data(), tree_copied_by_open_into));
    EXPECT_EQ(ram_start_from_device_tree(0x40000000, tree.data()), 0x60200000u);
  }
}

// How many properties, over all nodes, have a name that libfdt cannot read.
int unreadable_names(const void* fdt) {
  int unreadable = 0;
  // Starting from -1 gives the root first. The walk ends at any negative offset, the end of the
  // tree and an error alike, so the count speaks for the nodes reached.
  for (int node = fdt_next_node(fdt, -1, nullptr); node >= 0; node = fdt_next_node(fdt, node, nullptr)) {
    int prop = 0;
    fdt_for_each_property_offset(prop, fdt, node) {
      const char* name = nullptr;
      // The name itself is not used, but passing &name makes libfdt look it up and return null
      // when it cannot. With a null pointer there, a bad name offset would go unnoticed.
      if (fdt_getprop_by_offset(fdt, prop, &name, nullptr) == nullptr) ++unreadable;
    }
  }
  return unreadable;
}

// What a reader does with libfdt: count and read the reservations, and name every property
// of every node. In a buffer of exactly the tree's size the sanitizer sees a read past it.
void read_all_with_libfdt(const bytes& tree) {
  const void* fdt = tree.data();
  ASSERT_EQ(fdt_check_header(fdt), 0);
  int count = fdt_num_mem_rsv(fdt);
  // A negative count means that libfdt found no ending entry inside the tree. The ASSERT leaves
  // this helper only; the calling test goes on with its next lines.
  ASSERT_GE(count, 0);
  // The count leaves out the ending entry, so a tree straight from make_tree has 0 and the loop
  // does not run.
  for (int i = 0; i < count; ++i) {
    uint64_t address = 0, size = 0;
    EXPECT_EQ(fdt_get_mem_rsv(fdt, i, &address, &size), 0);
  }
  EXPECT_EQ(unreadable_names(fdt), 0);
}

// Damage that libfdt reads safely is not refused: the RAM-start check answers as for the
// undamaged tree.
TEST(RamStart, HarmlessDamageIsRead) {
  const bytes good = make_tree({root_cells(1, 1), chosen_range({0x88000000, 0x8000000}), memory({0x80000000, 0x20000000})});
  // A copy, because the shared list is constant and this test adds a row. The added one stays out
  // of the shared list as it is harmless only to a reader in place; a check made for copying
  // refuses it, as the TreeCheck test shows.
  std::vector<damaged_trees::damage> rows = damaged_trees::harmless_damages();
  rows.push_back({"version 16, the last name past the declared strings",
                  damaged_trees::last_name_past_declared_strings});
  for (const damaged_trees::damage& d : rows) {
    SCOPED_TRACE(d.what);
    bytes tree = good;
    d.apply(tree);
    EXPECT_TRUE(tree_structure_sound(tree.data(), tree_read_in_place));
    read_all_with_libfdt(tree);
    // 0x88000000 and not the candidate: the check read the damaged tree through to the range and
    // the bank.
    EXPECT_EQ(ram_start_from_device_tree(0x40000000, tree.data()), 0x88000000u);
  }
}

// fdt_open_into copies a version-16 tree into a version-17 one that keeps the declared
// strings size: a name read past it in the source cannot be read in the copy. So such a tree
// passes when libfdt reads it in place, and is refused when it is to be copied.
TEST(TreeCheck, NamesPastTheDeclaredStringsPassOnlyWhereLibfdtReadsThem) {
  // Four property names, each used once. The cut needs at least two, as
  // last_name_past_declared_strings throws when the strings block holds a single name.
  bytes tree = make_tree({root_cells(1, 1), memory({0x80000000, 0x20000000})});
  damaged_trees::last_name_past_declared_strings(tree);
  EXPECT_TRUE(tree_structure_sound(tree.data(), tree_read_in_place));
  EXPECT_FALSE(tree_structure_sound(tree.data(), tree_copied_by_open_into));

  // Spare room for the version-17 layout. With too little, fdt_open_into returns an error and the
  // ASSERT below ends the test.
  bytes copy(tree.size() + 256);
  ASSERT_EQ(fdt_open_into(tree.data(), copy.data(), static_cast<int>(copy.size())), 0);
  EXPECT_EQ(unreadable_names(tree.data()), 0);
  // One name was cut off and one property uses it, so exactly one becomes unreadable.
  EXPECT_EQ(unreadable_names(copy.data()), 1)
      << "if libfdt now keeps the name in its copy, the stub may bound names as in place";
}

// libfdt loads the tokens a word at a time: a structure block off a word boundary is refused,
// one on any word boundary accepted.
TEST(RamStart, StructureBlockMustStartOnAWord) {
  const bytes good = make_tree({root(), memory({0x80000000, 0x10000000})});
  for (size_t shift : {size_t{1}, size_t{2}, size_t{4}}) {
    // Eight spare bytes cover the largest shift, 4. The vector's own storage is word-aligned and
    // so is the structure block's offset within the tree, which leaves the shift alone to decide
    // the alignment.
    bytes buffer(good.size() + 8);
    std::memcpy(buffer.data() + shift, good.data(), good.size());
    EXPECT_EQ(tree_structure_sound(buffer.data() + shift, tree_read_in_place), shift % 4 == 0)
        << "shifted by " << shift;
  }
}

// libfdt returns with bx: on a processor without Thumb the tree is not read at all.
TEST(RamStart, ProcessorsWithoutThumbKeepTheCandidate) {
  // The candidate 0x40000000 lies outside this bank, so the answer tells the two outcomes apart:
  // 0x80000000 if the tree was read, the candidate if not.
  const bytes tree = make_tree({root(), memory({0x80000000, 0x10000000})});
  const struct {
    uint32_t main_id;
    const char* processor;
    bool reads;
  } cases[] = {
      {0x4401a11b, "SA-1100", false}, {0x6901b119, "SA-1110", false},   {0x66015261, "FA526", false},
      {0x41007700, "ARM7 without T", false}, {0x41560600, "ARM610", false}, {0x54029252, "TI925T", true},
      {0x41807202, "ARM720T", true}, {0x41069265, "ARM926EJ-S", true},   {0x410fc0f1, "Cortex-A15", true},
      {0x510f04d0, "Krait", true},   {0x420f00f2, "Brahma-B15", true},
  };
  for (const auto& c : cases) {
    running_on processor(c.main_id);
    EXPECT_EQ(ram_start_from_device_tree(0x40000000, tree.data()), c.reads ? 0x80000000u : 0x40000000u)
        << c.processor;
  }
}

// The bx rule on main IDs of real processors, each checked to land on its row of the
// processor table as the linked image holds it, so that every row is covered.
TEST(RamStart, ThumbRuleOverTheProcessorTable) {
  const char* path = std::getenv("ZARVO_TEST_ELF");
  ASSERT_NE(path, nullptr) << "ZARVO_TEST_ELF names the linked image";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  elf_image image;
  std::string error;
  ASSERT_TRUE(image.parse(data, error)) << error;
  ASSERT_TRUE(image.has_symbol("processor_cache_table"));
  // Must equal the number of rows in the image's table. When the table grows, raise this and add a
  // processor for the new row, or that row goes untested.
  constexpr int rows = 19;
  uint32_t id[rows], mask[rows];
  for (int i = 0; i < rows; ++i) {
    // Rows are 20 bytes apart: the ID pattern is the first word and the mask the second. The other
    // 12 bytes are not needed here.
    uint32_t at = image.symbol("processor_cache_table") + 20 * static_cast<uint32_t>(i);
    ASSERT_TRUE(image.word_at(at, id[i]) && image.word_at(at + 4, mask[i]));
  }
  // Numbers rows from 1 and returns 0 for no match. An ID matches when it agrees with the pattern
  // in each bit the mask sets. The first match wins, so the result depends on the table's order
  // where patterns overlap.
  auto row_of = [&](uint32_t midr) {
    for (int i = 0; i < rows; ++i)
      if (((id[i] ^ midr) & mask[i]) == 0) return i + 1;
    return 0;
  };
  // row and bx are separate expectations, because a row does not settle the bx answer: 0x41807100
  // and 0x41007700 both land on row 7, yet only the first, with bit 23 set, can return with bx.
  // Row 19 holds both answers too.
  const struct {
    uint32_t main_id;
    int row;
    bool bx;
    const char* processor;
  } cases[] = {
      {0x41560600, 1, false, "ARM610: pre-ARM7 layout"},
      {0x00000000, 19, false, "a main ID of 0: pre-ARM7 layout"},
      {0x41007100, 2, false, "ARM710: ARM7 layout, bit 23 clear"},
      {0x41807100, 7, true, "ARM710T: ARM7 layout, bit 23 set"},
      {0x41807202, 3, true, "ARM720T"},
      {0x41807400, 4, true, "ARM740T"},
      {0x41129400, 5, true, "ARM940T"},
      {0x41059461, 5, true, "ARM946E-S"},
      {0x41069265, 6, true, "ARM926EJ-S"},
      {0x41007700, 7, false, "ARM7 part 0x770 without T"},
      {0x4401a102, 8, false, "SA-110: ARMv4"},
      {0x4401a11b, 8, false, "SA-1100: ARMv4"},
      {0x6901b119, 9, false, "SA-1110: ARMv4"},
      {0x56056930, 10, true, "Marvell part 0x693"},
      {0x56158130, 11, true, "Marvell variant 1"},
      {0x56251310, 12, true, "other Marvell ARMv5TE"},
      {0x66015261, 13, false, "FA526: ARMv4"},
      {0x66015262, 19, false, "FA526 with an even revision: no row, still ARMv4"},
      {0x41129200, 14, true, "ARM920T"},
      {0x54029252, 14, true, "TI925T"},
      {0x69052100, 15, true, "PXA250"},
      {0x4106a262, 16, true, "ARM1026EJ-S"},
      {0x4107b362, 17, true, "ARM1136 with the old ID"},
      {0x410fb767, 18, true, "ARM1176"},
      {0x410fc0f1, 18, true, "Cortex-A15"},
      // Other makers' ARMv7 parts, numbered below 0x100: their bits 15:12 = 0 (or 7) is no
      // older layout, only ARM's own IDs have those.
      {0x510f00f2, 18, true, "Scorpion"},
      {0x510f02d2, 18, true, "Scorpion, part 0x02d"},
      {0x510f04d0, 18, true, "Krait"},
      {0x512f06f0, 18, true, "Krait, part 0x06f"},
      {0x420f00f2, 18, true, "Brahma-B15"},
      {0x510f7000, 7, true, "another maker's part 0x700: no ARM7 layout, the CPUID scheme"},
      {0x41041230, 19, true, "ARMv5T without a row of its own"},
  };
  // One element more than there are rows, so that row numbers index it directly; element 0 takes
  // an ID that matched nothing and is not checked below.
  bool covered[rows + 1] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processor);
    EXPECT_EQ(row_of(c.main_id), c.row);
    EXPECT_EQ(main_id_can_return_with_bx(c.main_id), c.bx);
    covered[row_of(c.main_id)] = true;
  }
  for (int i = 1; i <= rows; ++i) EXPECT_TRUE(covered[i]) << "no processor of row " << i;
}

// Every byte of a tree with a usable range and two memory nodes, set in turn to a few values:
// the routine must finish without reading outside the tree (the sanitizer watches our reads)
// and answer the candidate or a 2 MiB boundary.
TEST(RamStart, EveryByteDamagedInTurn) {
  // The second memory node is a single byte at 0x90000000, just where the usable range ends. It
  // touches the range without overlapping it, so the undamaged answer stays 0x88000000.
  const bytes good = make_tree({root_cells(1, 1), chosen_range({0x88000000, 0x8000000}),
                                memory({0x80000000, 0x20000000}), {1, "soc", {}},
                                {2, "ram", {text("device_type", "memory"), cells("zarvo,usable-memory", {0x90000000, 1})}}});
  ASSERT_EQ(ram_start_from_device_tree(0x40000000, good.data()), 0x88000000u);
  for (size_t at = 0; at < good.size(); ++at) {
    // The values make fields small, large or, with 0xff in a top byte, near 4 GiB. One that equals
    // the byte already there leaves the tree whole; its answer 0x88000000 passes the test below as
    // well.
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0x7f}, uint8_t{0xff}}) {
      bytes tree = good;
      tree[at] = value;
      uint32_t result = ram_start_from_device_tree(0x40000000, tree.data());
      // The mask is 2 MiB - 1. A start returned without rounding, such as 0x60100000, would leave
      // 0x100000 and fail.
      EXPECT_TRUE(result == 0x40000000 || (result & 0x1fffff) == 0)
          << "byte " << at << " set to " << int{value} << " gave " << std::hex << result;
    }
  }
}

TEST(RamStart, RootCellCount) {
  // Covers a value of one cell, one shorter than a cell, one of two cells and one of five bytes.
  // In the last, 00 00 00 05 is the first cell and the trailing 01 must not count.
  const bytes tree = make_tree({root({cells("#address-cells", {2}), raw("#size-cells", std::string("\0\0\0", 3)),
                                      cells("long", {7, 9}), raw("five", std::string("\0\0\0\5\1", 5))})});
  EXPECT_EQ(root_cell_count(tree.data(), "#address-cells"), 2u);
  EXPECT_EQ(root_cell_count(tree.data(), "#size-cells"), 1u) << "3 bytes are shorter than a cell";
  EXPECT_EQ(root_cell_count(tree.data(), "absent"), 1u);
  EXPECT_EQ(root_cell_count(tree.data(), "long"), 7u);
  EXPECT_EQ(root_cell_count(tree.data(), "five"), 5u);
  const bytes zero = make_tree({root({cells("#size-cells", {0})})});
  // A 0 that the tree states is returned as it is and not replaced by the default 1, so the caller
  // has to cope with it; the table's rows with cell counts of 0 expect the candidate.
  EXPECT_EQ(root_cell_count(zero.data(), "#size-cells"), 0u);
}

TEST(RamStart, ReadCellsAtAnyAlignment) {
  // The forced alignment makes buffer + 1 certain to be off a word boundary. The 0xff bytes on
  // both sides would show up in the result if a read started at the wrong byte.
  alignas(4) uint8_t buffer[12] = {0xff, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0xff, 0xff, 0xff};
  // One byte in: the cells 0x12345678 and 0x9abcdef0 start at an odd address.
  const auto* cells_at_1 = reinterpret_cast<const uint32_t*>(buffer + 1);
  // The first cell is the high half: 0x12345678 shifted left by 32, or'ed with 0x9abcdef0.
  EXPECT_EQ(read_cells_u64(cells_at_1, 2), 0x123456789abcdef0u);
  EXPECT_EQ(read_cells_u64(cells_at_1, 1), 0x12345678u);
  EXPECT_EQ(read_cells_u64(cells_at_1, 0), 0x12345678u) << "any other count reads the first cell";
  EXPECT_EQ(read_cells_u64(cells_at_1, 3), 0x12345678u);
}

}  // namespace
