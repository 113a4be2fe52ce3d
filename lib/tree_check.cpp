// The check before libfdt, written against libfdt 1.6.1. libfdt relies on bounds that it
// does not check everywhere; the check takes each of them before libfdt would rely on it.
// Where libfdt has a bound of its own (what ends the reservation block, where a name may
// end), the check uses that bound and no tighter one, so that it refuses no tree that libfdt
// reads safely for it. When libfdt changes, this file follows it. Two walks:
// - the memory-reservation block, entry by entry from its offset, as fdt_num_mem_rsv counts
//   it. When no entry of size 0 ends it inside the tree, that count is an error code, which
//   fdt_open_into takes for the number of entries: a negative size, a move of about 4 GiB.
//   Where the block sits is left to libfdt: fdt_check_header keeps it out of the header, and
//   fdt_open_into puts blocks out of order (or overlapping) back in order itself.
// - the structure block, token by token the way libfdt steps through it (the same lengths,
//   the same alignment of old trees' values), with every step checked before it is taken.
//   A property's name is bounded as libfdt bounds it: by the strings block's declared size
//   from version 17 on, by the tree's end before that. A tree that fdt_open_into is to copy
//   keeps the declared bound at every version: the copy is a version-17 tree.
#include "lib/tree_check.h"

#include <cstdint>

namespace {

constexpr uint32_t device_tree_magic = 0xd00dfeed;
constexpr uint32_t smallest_header = 40;  // the version-17 header; older ones are shorter
constexpr uint32_t largest_tree = 0x7fffffff;  // libfdt keeps offsets in an int

constexpr uint32_t reservation_entry = 16;  // address and size, 8 bytes each

constexpr uint32_t token_begin_node = 1;
constexpr uint32_t token_end_node = 2;
constexpr uint32_t token_property = 3;
constexpr uint32_t token_nop = 4;
constexpr uint32_t token_end = 9;

uint32_t be32_at(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// A NUL inside [offset, size) of the block.
bool terminated_inside(const uint8_t* block, uint32_t size, uint32_t offset) {
  for (uint32_t i = offset; i < size; ++i) {
    if (block[i] == 0) return true;
  }
  return false;
}

// The reservation block at `offset` ends, as libfdt ends it, at an entry whose size (its
// second 8 bytes) is 0; every entry up to that one lies wholly inside the tree. The address
// of the end entry is not looked at: libfdt does not either.
bool reservations_end_inside(const uint8_t* base, uint32_t total, uint32_t offset) {
  if (offset > total) return false;
  for (uint32_t at = offset; total - at >= reservation_entry; at += reservation_entry) {
    const uint8_t* size = base + at + 8;
    if ((be32_at(size) | be32_at(size + 4)) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" bool tree_structure_sound(const void* tree, tree_use use) {
  const auto* base = static_cast<const uint8_t*>(tree);
  if (be32_at(base) != device_tree_magic) return false;
  const uint32_t total = be32_at(base + 4);
  if (total < smallest_header || total > largest_tree) return false;

  const uint32_t version = be32_at(base + 20);
  const uint32_t struct_offset = be32_at(base + 8);
  const uint32_t strings_offset = be32_at(base + 12);
  if (struct_offset > total || strings_offset > total) return false;
  if (!reservations_end_inside(base, total, be32_at(base + 16))) return false;
  // A block whose size the header does not give (the strings before version 3, the
  // structure before version 17) runs to the tree's end. `names_size` is where a name must
  // end: libfdt reads names of trees before version 17 up to the tree's end.
  uint32_t names_size = total - strings_offset;
  if (version >= 3) {
    const uint32_t declared = be32_at(base + 32);
    if (declared > names_size) return false;
    if (version >= 17 || use == tree_copied_by_open_into) names_size = declared;
  }
  uint32_t struct_size = total - struct_offset;
  if (version >= 17) {
    const uint32_t declared = be32_at(base + 36);
    if (declared > struct_size) return false;
    struct_size = declared;
  }
  const uint8_t* block = base + struct_offset;
  const uint8_t* strings = base + strings_offset;
  // libfdt loads tokens a word at a time; off a word boundary older processors rotate them.
  if ((reinterpret_cast<uintptr_t>(block) & 3) != 0) return false;

  uint32_t at = 0;  // always a multiple of 4, at most struct_size
  uint32_t depth = 0;
  bool root_closed = false;
  for (;;) {
    if (struct_size - at < 4) return false;  // no end token
    const uint32_t token = be32_at(block + at);
    at += 4;
    switch (token) {
      case token_begin_node:
        while (at < struct_size && block[at] != 0) ++at;
        if (at == struct_size) return false;  // the name runs out of the block
        ++at;
        ++depth;
        break;
      case token_end_node:
        if (depth == 0) return false;
        if (--depth == 0) root_closed = true;
        break;
      case token_property: {
        if (depth == 0 || struct_size - at < 8) return false;
        const uint32_t length = be32_at(block + at);
        const uint32_t name = be32_at(block + at + 4);
        at += 8;
        // Before version 16 a value of 8 bytes or more starts on an 8-byte boundary.
        if (version < 16 && length >= 8 && at % 8 != 0) at += 4;
        if (at > struct_size || length > struct_size - at) return false;
        if (name >= names_size || !terminated_inside(strings, names_size, name)) return false;
        at += length;
        break;
      }
      case token_nop:
        break;
      case token_end:
        return root_closed && depth == 0;
      default:
        return false;
    }
    at = (at + 3) & ~uint32_t{3};  // cannot wrap: at <= struct_size <= largest_tree
    if (at > struct_size) return false;
  }
}
