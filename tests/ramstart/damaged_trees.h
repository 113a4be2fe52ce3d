// Device trees with a damaged structure or memory-reservation block: each row breaks a sound
// version-17 tree in one way that a reader must not trust, behind a header that libfdt
// accepts. Beside them, damage that libfdt reads safely, which the check must let pass. The
// RAM-start check's tests and the UEFI road's tests run the same rows.
#ifndef ZARVO_TESTS_RAMSTART_DAMAGED_TREES_H
#define ZARVO_TESTS_RAMSTART_DAMAGED_TREES_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace damaged_trees {

using bytes = std::vector<uint8_t>;

constexpr uint32_t begin_node = 1, end_node = 2, property = 3, nop = 4, end = 9;

inline uint32_t get(const bytes& t, size_t at) {
  return uint32_t{t.at(at)} << 24 | uint32_t{t.at(at + 1)} << 16 | uint32_t{t.at(at + 2)} << 8 | t.at(at + 3);
}

inline void put(bytes& t, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) t.at(at + i) = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Where each token of a sound tree stands, as an offset into the tree.
struct token_place {
  uint32_t token;
  size_t at;
};

inline std::vector<token_place> tokens(const bytes& t) {
  std::vector<token_place> out;
  size_t at = get(t, 8), limit = at + get(t, 36);
  while (at < limit) {
    uint32_t token = get(t, at);
    out.push_back({token, at});
    if (token == end) break;
    size_t next = at + 4;
    if (token == begin_node) {
      while (t.at(next) != 0) ++next;
      ++next;
    } else if (token == property) {
      next += 8 + get(t, at + 4);
    }
    at = (next + 3) & ~size_t{3};
  }
  return out;
}

inline size_t first(const bytes& t, uint32_t token) {
  for (const token_place& p : tokens(t))
    if (p.token == token) return p.at;
  throw std::logic_error("the tree lacks the token to damage");
}

inline size_t last(const bytes& t, uint32_t token) {
  size_t found = 0;
  for (const token_place& p : tokens(t))
    if (p.token == token) found = p.at;
  if (found == 0) throw std::logic_error("the tree lacks the token to damage");
  return found;
}

struct damage {
  const char* what;
  void (*apply)(bytes& tree);
};

constexpr size_t reservation_entry = 16;

// The offset of the entry that ends the reservation block: the first of size 0.
inline size_t reservation_end(const bytes& t) {
  size_t at = get(t, 16);
  while (get(t, at + 8) != 0 || get(t, at + 12) != 0) at += reservation_entry;
  return at;
}

// Appends bytes to the tree's end, inside its total size; their offset.
inline size_t append(bytes& t, const bytes& tail) {
  size_t at = t.size();
  t.insert(t.end(), tail.begin(), tail.end());
  put(t, 4, static_cast<uint32_t>(t.size()));
  return at;
}

// The first property is the root's in the trees of both test directories.
inline const std::vector<damage>& structure_damages() {
  static const std::vector<damage> rows = {
      {"the first property's length 0xfffffff4: libfdt's next tag would be the same tag",
       [](bytes& t) { put(t, first(t, property) + 4, 0xfffffff4); }},
      {"a property length past the structure block",
       [](bytes& t) { put(t, first(t, property) + 4, get(t, 36)); }},
      {"a name offset past the strings block", [](bytes& t) { put(t, first(t, property) + 8, get(t, 32)); }},
      {"a structure block cut short inside the root",
       [](bytes& t) { put(t, 36, static_cast<uint32_t>(last(t, end_node) - get(t, 8))); }},
      {"a node left open", [](bytes& t) { put(t, last(t, end_node), nop); }},
      {"one end-node token too many", [](bytes& t) { put(t, last(t, end), end_node); }},
      {"no end token", [](bytes& t) { put(t, last(t, end), nop); }},
      // libfdt counts reservation entries from the block's offset while each lies inside the
      // tree, up to one of size 0; without one, fdt_open_into moves about 4 GiB.
      {"the reservation block at the tree's end", [](bytes& t) { put(t, 16, get(t, 4)); }},
      {"the reservation block 8 bytes before the tree's end, half an entry",
       [](bytes& t) { put(t, 16, get(t, 4) - 8); }},
      {"reservation entries up to the tree's end, none of size 0",
       [](bytes& t) {
         bytes entry(reservation_entry, 0);
         put(entry, 4, 0x48000000);
         put(entry, 12, 0x1000);
         put(t, 16, static_cast<uint32_t>(append(t, entry)));
       }},
  };
  return rows;
}

// Damage that libfdt reads safely: the check must pass these trees.
inline const std::vector<damage>& harmless_damages() {
  static const std::vector<damage> rows = {
      // libfdt ends the block at size 0 whatever the address; the format wants both 0.
      {"the end entry's address is not 0", [](bytes& t) { put(t, reservation_end(t) + 4, 0x5e000000); }},
      // Blocks out of order are put back in order by fdt_open_into.
      {"the reservation block behind the strings block",
       [](bytes& t) {
         size_t from = get(t, 16);
         bytes block(t.begin() + static_cast<long>(from),
                     t.begin() + static_cast<long>(reservation_end(t) + reservation_entry));
         put(t, 16, static_cast<uint32_t>(append(t, block)));
       }},
  };
  return rows;
}

// Version 16 with the last property name behind the strings size that the header declares:
// libfdt reads such names up to the tree's end, but fdt_open_into makes a version-17 copy
// that keeps the declared size.
inline void last_name_past_declared_strings(bytes& t) {
  put(t, 20, 16);  // version
  put(t, 24, 16);  // last compatible version
  size_t strings = get(t, 12), size = get(t, 32);
  if (size < 2) throw std::logic_error("the tree has no strings to cut");
  size_t last = size - 1;  // the last name's NUL
  while (last > 0 && t.at(strings + last - 1) != 0) --last;
  if (last == 0) throw std::logic_error("the tree has one name only");
  put(t, 32, static_cast<uint32_t>(last));
}

}  // namespace damaged_trees

#endif
