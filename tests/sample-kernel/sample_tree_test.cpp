// The sample kernel's tree reader: lookups on a well-formed tree, and a sweep of damaged trees
// (truncated, bytes changed, header fields out of range) that must never read outside the
// tree's declared size and must always finish.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sample-kernel/sample.h"

namespace {

std::vector<uint8_t> make_tree() {
  std::vector<uint8_t> buf(4096);
  void* t = buf.data();
  EXPECT_EQ(fdt_create(t, static_cast<int>(buf.size())), 0);
  EXPECT_EQ(fdt_finish_reservemap(t), 0);
  EXPECT_EQ(fdt_begin_node(t, ""), 0);
  fdt_property_u32(t, "#address-cells", 2);
  fdt_property_u32(t, "#size-cells", 2);
  EXPECT_EQ(fdt_begin_node(t, "aliases"), 0);
  fdt_property_string(t, "serial0", "/pl011@9000000");
  fdt_end_node(t);
  EXPECT_EQ(fdt_begin_node(t, "chosen"), 0);
  fdt_property_string(t, "stdout-path", "serial0:115200n8");
  fdt_end_node(t);
  EXPECT_EQ(fdt_begin_node(t, "pl011@9000000"), 0);
  const char compatible[] = "arm,pl011\0arm,primecell";
  fdt_property(t, "compatible", compatible, sizeof(compatible));
  const uint32_t reg[] = {cpu_to_fdt32(0), cpu_to_fdt32(0x9000000), cpu_to_fdt32(0), cpu_to_fdt32(0x1000)};
  fdt_property(t, "reg", reg, sizeof(reg));
  fdt_end_node(t);
  EXPECT_EQ(fdt_begin_node(t, "soc"), 0);
  fdt_property_u32(t, "#address-cells", 1);
  fdt_property_u32(t, "#size-cells", 1);
  fdt_property(t, "ranges", nullptr, 0);
  EXPECT_EQ(fdt_begin_node(t, "uart@1c090000"), 0);
  fdt_property_u32(t, "reg", 0x1c090000);
  fdt_end_node(t);
  EXPECT_EQ(fdt_begin_node(t, "bus"), 0);
  const uint32_t ranges[] = {cpu_to_fdt32(0), cpu_to_fdt32(0x10000000), cpu_to_fdt32(0x100000)};
  fdt_property(t, "ranges", ranges, sizeof(ranges));
  EXPECT_EQ(fdt_begin_node(t, "uart@2000"), 0);
  fdt_end_node(t);
  fdt_end_node(t);
  fdt_end_node(t);
  fdt_end_node(t);
  EXPECT_EQ(fdt_finish(t), 0);
  buf.resize(fdt_totalsize(t));
  return buf;
}

bool find(const dt_tree& tree, const char* path, dt_node& node) {
  return dt_find_node(tree, path, static_cast<uint32_t>(std::strlen(path)), node);
}

void set_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

bool visit_all(void* count, uint32_t, const char* node, const char* prop, const dt_property& value) {
  // Touch every byte handed out: the sanitizer checks them.
  uint32_t sum = static_cast<uint32_t>(std::strlen(node) + std::strlen(prop));
  for (uint32_t i = 0; i < value.length; ++i) sum += value.value[i];
  *static_cast<uint32_t*>(count) += 1 + (sum & 0);
  return true;
}

// Every reader call on the tree in data, held in a buffer of exactly data.size() bytes.
// False when the header was refused.
bool exercise(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> exact(data);
  dt_tree tree;
  if (exact.size() < 40 || !dt_open(tree, exact.data())) return false;
  EXPECT_LE(tree.total_size, exact.size());
  for (const char* path : {"/", "/chosen", "/aliases", "/pl011@9000000", "/pl011", "/soc/uart@1c090000",
                           "/soc/bus/uart@2000", "/nothing", "/soc/bus/uart@2000/deeper"}) {
    dt_node node;
    if (!find(tree, path, node)) continue;
    dt_property prop;
    for (const char* name : {"reg", "compatible", "stdout-path", "serial0", "ranges"}) {
      if (dt_get_property(tree, node, name, prop)) {
        dt_property_has_string(prop, "arm,pl011");
        dt_cell(prop, 0);
        dt_cell(prop, 3);
      }
    }
  }
  uint32_t count = 0;
  dt_walk(tree, visit_all, &count);
  return true;
}

uint32_t be32_at(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

TEST(SampleTree, LookupsOnAWellFormedTree) {
  std::vector<uint8_t> data = make_tree();
  dt_tree tree;
  ASSERT_TRUE(dt_open(tree, data.data()));
  EXPECT_EQ(tree.total_size, data.size());

  struct {
    const char* path;
    bool found;
    uint32_t address_cells;
    bool translated;
  } cases[] = {
      {"/", true, 2, false},
      {"/chosen", true, 2, false},
      {"/pl011@9000000", true, 2, false},
      {"/pl011", true, 2, false},            // no unit address given: matches pl011@9000000
      {"/pl011@9000001", false, 0, false},   // a unit address must match exactly
      {"/pl01", false, 0, false},            // a prefix is not a name
      {"/soc/uart@1c090000", true, 1, false},  // empty ranges: the same address space
      {"/soc/bus/uart@2000", true, 2, true},   // below a bus that translates
      {"/uart@1c090000", false, 0, false},   // not at the root
      {"chosen", false, 0, false},           // not an absolute path
      {"//chosen/", true, 2, false},         // empty components are ignored
  };
  for (const auto& c : cases) {
    dt_node node{};
    EXPECT_EQ(find(tree, c.path, node), c.found) << c.path;
    if (!c.found) continue;
    EXPECT_EQ(node.address_cells, c.address_cells) << c.path;
    EXPECT_EQ(node.translated, c.translated) << c.path;
  }

  dt_node uart;
  dt_property prop;
  ASSERT_TRUE(find(tree, "/pl011@9000000", uart));
  ASSERT_TRUE(dt_get_property(tree, uart, "compatible", prop));
  EXPECT_TRUE(dt_property_has_string(prop, "arm,primecell"));
  EXPECT_FALSE(dt_property_has_string(prop, "arm,pl01"));
  ASSERT_TRUE(dt_get_property(tree, uart, "reg", prop));
  EXPECT_EQ(dt_cell(prop, 1), 0x9000000u);
  EXPECT_EQ(dt_cell(prop, 4), 0u);  // past the value
  dt_node root;
  ASSERT_TRUE(find(tree, "/", root));
  EXPECT_FALSE(dt_get_property(tree, root, "stdout-path", prop));  // a subnode's, not the root's
}

TEST(SampleTree, RefusesHeadersOutsideTheTree) {
  const std::vector<uint8_t> good = make_tree();
  const uint32_t size = static_cast<uint32_t>(good.size());
  struct {
    size_t field;
    uint32_t value;
  } cases[] = {
      {0, 0xd00dfeee},       // magic
      {4, 39},               // total size below the header
      {4, 0x7fffffff},       // total size beyond any tree
      {8, size + 4},         // structure block outside
      {8, 42},               // structure block misaligned
      {12, size + 1},        // strings block outside
      {32, size},            // strings block running past the end
      {36, size},            // structure block running past the end
      {20, 15},              // version too old
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bad = good;
    set_be32(bad, c.field, c.value);
    dt_tree tree;
    EXPECT_FALSE(dt_open(tree, bad.data())) << "field " << c.field << " = " << c.value;
  }
}

TEST(SampleTree, TruncatedTreesStayInside) {
  // Cut the tree short and make the header agree with the cut, so that the reader walks blocks
  // that end in the middle of a token, a name or a value.
  const std::vector<uint8_t> good = make_tree();
  const uint32_t struct_offset = be32_at(good, 8), struct_size = be32_at(good, 36);
  const uint32_t strings_offset = be32_at(good, 12), strings_size = be32_at(good, 32);
  int opened = 0;
  for (uint32_t n = 40; n < good.size(); ++n) {
    std::vector<uint8_t> cut(good.begin(), good.begin() + n);
    set_be32(cut, 4, n);
    if (n > struct_offset) set_be32(cut, 36, std::min(struct_size, n - struct_offset));
    if (n > strings_offset) {
      set_be32(cut, 32, std::min(strings_size, n - strings_offset));
    } else {  // cut inside the structure block: an empty strings block at the end
      set_be32(cut, 12, n);
      set_be32(cut, 32, 0);
    }
    opened += exercise(cut) ? 1 : 0;
  }
  EXPECT_GT(opened, 100);
}

TEST(SampleTree, DamagedBytesStayInside) {
  const std::vector<uint8_t> good = make_tree();
  ASSERT_TRUE(exercise(good));
  int opened = 0;
  for (size_t at = 8; at < good.size(); ++at) {
    for (uint8_t value : {uint8_t{0x00}, uint8_t{0xff}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x03}}) {
      std::vector<uint8_t> bad = good;
      bad[at] = value;
      opened += exercise(bad) ? 1 : 0;
    }
  }
  EXPECT_GT(opened, 1000);
}

}  // namespace

namespace {

std::vector<uint8_t> tree_with_reservations(int n) {
  std::vector<uint8_t> buf(1024);
  void* t = buf.data();
  EXPECT_EQ(fdt_create(t, static_cast<int>(buf.size())), 0);
  for (int i = 0; i < n; ++i) EXPECT_EQ(fdt_add_reservemap_entry(t, 0x48000000 + 0x10000u * i, 0x1000), 0);
  EXPECT_EQ(fdt_finish_reservemap(t), 0);
  EXPECT_EQ(fdt_begin_node(t, ""), 0);
  EXPECT_EQ(fdt_end_node(t), 0);
  EXPECT_EQ(fdt_finish(t), 0);
  buf.resize(fdt_totalsize(t));
  return buf;
}

}  // namespace

TEST(SampleTree, CountsReservationsInsideTheTree) {
  for (int n : {0, 1, 3}) {
    std::vector<uint8_t> data = tree_with_reservations(n);
    dt_tree tree;
    ASSERT_TRUE(dt_open(tree, data.data()));
    uint32_t count = 99;
    EXPECT_TRUE(dt_count_reservations(tree, count));
    EXPECT_EQ(count, static_cast<uint32_t>(n));
  }

  // A block that starts outside the tree, off its 8-byte alignment, or whose entry would run
  // past the end is refused, in a buffer of exactly the tree's size.
  const std::vector<uint8_t> good = tree_with_reservations(2);
  const uint32_t size = static_cast<uint32_t>(good.size());
  for (uint32_t offset : {size, size - 8, 44u, 0xfffffff0u, 8u}) {
    std::vector<uint8_t> bad = good;
    set_be32(bad, 16, offset);
    dt_tree tree;
    ASSERT_TRUE(dt_open(tree, bad.data()));
    uint32_t count = 0;
    EXPECT_FALSE(dt_count_reservations(tree, count)) << offset;
  }

  // Without its terminating entry the walk goes on through the following blocks, and stops at
  // the tree's end at the latest.
  std::vector<uint8_t> open_ended = good;
  const uint32_t terminator = be32_at(good, 16) + 2 * 16;
  for (uint32_t i = 0; i < 16; ++i) open_ended[terminator + i] = 0xaa;
  dt_tree tree;
  ASSERT_TRUE(dt_open(tree, open_ended.data()));
  uint32_t count = 0;
  if (dt_count_reservations(tree, count)) {
    EXPECT_GT(count, 2u);
  }
}
