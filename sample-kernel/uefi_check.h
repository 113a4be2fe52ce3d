// The check of a UEFI hand-off: what the EFI stub leaves for the kernel after it has left boot
// services. The kernel is entered with r1 = 0xffffffff and r2 = the hand-off tree, whose
// "/chosen" node names the EFI system table and the final memory map; the system table's
// configuration tables hold the stub's records. Everything is read through physical
// addresses (the MMU is off at kernel entry), through a reader so that the host tests can lay
// out a hand-off in ordinary memory.
#ifndef ZARVO_SAMPLE_KERNEL_UEFI_CHECK_H
#define ZARVO_SAMPLE_KERNEL_UEFI_CHECK_H

#include "sample-kernel/sample.h"

#pragma GCC visibility push(hidden)

extern "C" {

// Physical memory: the bytes [address, address + length), or null where they cannot be read.
struct uefi_memory {
  const uint8_t* (*map)(void* context, uint64_t address, uint32_t length);
  void* context;
};

struct uefi_check_input {
  const dt_tree* tree;       // the hand-off tree (already opened)
  uint32_t tree_address;     // where it lies (r2)
  uint32_t entry;            // the kernel's entry address
  uint32_t kernel_end;       // first byte behind the kernel's image, bss, scratch and stack
  uint32_t kernel_mode;      // CPSR mode bits at kernel entry
  uefi_memory memory;
};

enum uefi_vamap_kind : uint32_t {
  uefi_vamap_none,      // no runtime descriptor in the map
  uefi_vamap_virtual,   // runtime regions moved to virtual addresses
  uefi_vamap_identity,  // VirtualStart = PhysicalStart everywhere (virtual mapping skipped)
  uefi_vamap_failed,    // VirtualStart all ones everywhere (SetVirtualAddressMap refused)
  uefi_vamap_broken,    // none of these
};

struct uefi_check_result {
  const char* error;  // the first failed check, or null

  // "/chosen"
  bool is_handoff;  // "/chosen" has "zarvo,uefi-system-table": a UEFI hand-off at all
  const uint8_t* bootargs;
  uint32_t bootargs_length;  // 0: no "bootargs"
  bool novamap_requested;    // "efi=" in bootargs names "novamap"
  uint64_t system_table;
  uint64_t mmap_start;
  uint32_t mmap_size, desc_size, desc_version;

  // memory map
  uint32_t count;
  uint32_t runtime_count;
  uefi_vamap_kind vamap;
  bool vamap_expected_identity;  // novamap, or firmware without SetVirtualAddressMap

  // kernel placement
  uint32_t kernel_base;

  // system table and records
  uint32_t table_count;
  bool rt_properties_table;
  uint32_t rt_supported;
  uint32_t cpu_state[4];  // entry CPSR, entry control word, exit CPSR, exit control word

  // the tree itself
  uint32_t reservations;
  const uint8_t* model;
  uint32_t model_length;
};

// Runs every check; result.error names the first that failed ("tree", "chosen", ...).
// Returns false when the tree is no UEFI hand-off at all (no "zarvo,uefi-system-table").
bool uefi_check_handoff(const uefi_check_input& input, uefi_check_result& result);

const char* uefi_vamap_name(uefi_vamap_kind kind);
}

#pragma GCC visibility pop

#endif
