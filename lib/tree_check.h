// A bounded check of a flattened device tree's structure and memory-reservation blocks, run
// before libfdt reads a tree that comes from outside (a boot loader, the firmware, a "dtb="
// file). libfdt trusts the lengths inside the structure block: a property length that wraps
// its offset arithmetic brings its walk back onto the same tag, for ever. And fdt_open_into
// takes the count of reservation entries unchecked: a block that no entry ends inside the
// tree makes it move about 4 GiB. A tree that passes this check cannot do either.
//
// The check runs before the start-up fix-up on the boot-loader road: it uses no global and
// forms no address but relative to its argument.
#ifndef ZARVO_LIB_TREE_CHECK_H
#define ZARVO_LIB_TREE_CHECK_H

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

extern "C" {
// What libfdt is to do with the tree; it decides how far a property's name may run.
enum tree_use {
  // libfdt reads the tree where it lies (the RAM-start check). Before version 17 it looks
  // for a name's end up to the tree's end, past a strings size the header may give.
  tree_read_in_place,
  // fdt_open_into copies the tree into a version-17 tree that keeps the strings block at its
  // declared size (the EFI stub). A name beyond it would later be read as whatever string
  // libfdt adds there, so every name must end inside the declared block.
  tree_copied_by_open_into,
};

// True when the tree at `tree` (its header's total size readable) has a memory-reservation
// block that an entry of size 0 ends inside the total size, and a structure block that every
// libfdt walk crosses in strictly advancing steps: its header declares blocks inside the
// total size, the block starts on a 4-byte boundary in memory, every token, node name and
// property value lies inside it, every property's name offset names a string that ends
// where `use` says libfdt will look for its end, nodes nest balanced under a root, and the
// walk ends in the end token. False for anything else, a tree without the device-tree magic
// included.
bool tree_structure_sound(const void* tree, tree_use use);
}

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
