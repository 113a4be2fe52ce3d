// The hand-off device tree and the road from boot services to the start-up code.
#include "stub/device_tree.h"

#include <libfdt.h>

#include "lib/stack_guard.h"
#include "lib/string.h"
#include "lib/tree_check.h"
#include "stub/exit.h"
#include "stub/file_load.h"
#include "stub/log.h"
#include "stub/memory_map.h"
#include "stub/secure_boot.h"
#include "stub/stub.h"

namespace {

constexpr uint32_t whole_address_space = 0xffffffff;

// Where the source tree came from; only files loaded here are released on failure.
struct source_tree {
  const void* tree;
  uint32_t size;
  uint32_t file_pages;  // address of the "dtb=" files' allocation, or 0
  bool from_files;
};

EFI_STATUS fail_handoff(const source_tree& source, uint8_t* runtime_list) {
  if (source.from_files) release_page_span(source.size, source.file_pages);
  if (!stub_option_flags.skip_virtual_map) efi_boot_services()->FreePool(runtime_list);
  stub_log(STUB_ERR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

void be32_to(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// A source tree libfdt may copy: a sound header, all of it loaded, and a structure block
// that every walk crosses (a damaged one would hold libfdt in a loop). Prints the reason.
bool source_tree_usable(const void* source, uint32_t source_size) {
  if (fdt_check_header(source) == 0) {
    if (source_size != 0 && source_size < fdt_totalsize(source)) {
      stub_log(STUB_ERR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    if (tree_structure_sound(source, tree_copied_by_open_into)) return true;
  }
  stub_log(STUB_ERR "ERROR: Device Tree header not valid!\n");
  return false;
}

}  // namespace

void* tree_from_configuration_table(uint32_t* size) {
  bind_stack_guard_slot();
  void* table = find_configuration_table(EFI_DTB_TABLE_GUID);
  if (table == nullptr) return nullptr;
  if (fdt_check_header(table) != 0 || !tree_structure_sound(table, tree_copied_by_open_into)) {
    stub_log(STUB_ERR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size = fdt_totalsize(table);
  return table;
}

bool build_handoff_device_tree(void* tree, const void* source, uint32_t source_size,
                               const char* command_line) {
  bind_stack_guard_slot();
  if (source != nullptr) {
    if (!source_tree_usable(source, source_size)) return false;
    if (fdt_open_into(source, tree, handoff_tree_allocation) != 0) return false;
  } else {
    if (fdt_create_empty_tree(tree, handoff_tree_allocation) != 0) return false;
    uint8_t two[4];
    be32_to(two, 2);
    int root = fdt_path_offset(tree, "/");
    fdt_setprop(tree, root, "#address-cells", two, sizeof two);
    fdt_setprop(tree, root, "#size-cells", two, sizeof two);
  }

  // The kernel gets no memory reservations through the tree.
  for (int n = fdt_num_mem_rsv(tree); n > 0; --n) fdt_del_mem_rsv(tree, n - 1);
  // libfdt ends the block at the first entry of size 0 and leaves that entry's address as the
  // source had it; the format ends it with an entry whose address and size are both 0. A
  // kernel that reads by the format would take a source's non-zero address for one more
  // entry and read on past the block, so the end entry goes on as sixteen zero bytes. A
  // count of 0 says that the entry at the block's offset is the end entry, inside the tree.
  if (fdt_num_mem_rsv(tree) == 0) {
    memset(static_cast<uint8_t*>(tree) + fdt_off_mem_rsvmap(tree), 0, sizeof(fdt_reserve_entry));
  }

  int chosen = fdt_subnode_offset(tree, 0, "chosen");
  if (chosen < 0) {
    chosen = fdt_add_subnode(tree, 0, "chosen");
    if (chosen < 0) return false;
  }
  if (command_line[0] != '\0' &&
      fdt_setprop(tree, chosen, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1)) != 0) {
    return false;
  }
  chosen = fdt_subnode_offset(tree, 0, "chosen");

  // The placeholders have the lengths of their final values: the exit callback rewrites them
  // in place, when nothing may be allocated any more.
  uint8_t system_table[8], unknown64[8], unknown32[4];
  uint64_t table_address = reinterpret_cast<uintptr_t>(firmware_system_table);
  be32_to(system_table, static_cast<uint32_t>(table_address >> 32));
  be32_to(system_table + 4, static_cast<uint32_t>(table_address));
  memset(unknown64, 0xff, sizeof unknown64);
  memset(unknown32, 0xff, sizeof unknown32);
  if (fdt_setprop(tree, chosen, "zarvo,uefi-system-table", system_table, sizeof system_table) != 0 ||
      fdt_setprop(tree, chosen, "zarvo,uefi-mmap-start", unknown64, sizeof unknown64) != 0 ||
      fdt_setprop(tree, chosen, "zarvo,uefi-mmap-size", unknown32, sizeof unknown32) != 0 ||
      fdt_setprop(tree, chosen, "zarvo,uefi-mmap-desc-size", unknown32, sizeof unknown32) != 0 ||
      fdt_setprop(tree, chosen, "zarvo,uefi-mmap-desc-ver", unknown32, sizeof unknown32) != 0) {
    return false;
  }
  fdt_pack(tree);
  return true;
}

EFI_STATUS complete_boot_handoff(EFI_HANDLE image_handle, EFI_LOADED_IMAGE_PROTOCOL* image,
                                 uint32_t kernel_image_address, const char* command_line) {
  handoff_callback_context context = {nullptr, nullptr, 0, nullptr, 0};
  uint32_t descriptor_size = 0, descriptor_version = 0;
  if (!stub_option_flags.skip_virtual_map) {
    EFI_STATUS status = alloc_runtime_descriptor_list(&context.runtime_descriptor_list, &context.list_capacity,
                                                      &descriptor_size, &descriptor_version);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERR "ERROR: Unable to retrieve UEFI memory map.\n");
      stub_log(STUB_ERR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  source_tree source = {nullptr, 0, 0, false};
  if (read_secure_boot_state() == secure_boot_disabled) {
    uint32_t address = 0, size = 0;
    EFI_STATUS status = load_files_named_by_option(image, u"dtb=", 8, whole_address_space,
                                                   whole_address_space, &address, &size);
    if (status == EFI_SUCCESS) {
      source = {physical_pointer(address), size, address, true};
    } else if (status != EFI_NOT_READY) {
      stub_log(STUB_ERR "ERROR: Failed to load device tree!\n");
      return fail_handoff(source, context.runtime_descriptor_list);
    }
  } else if (strstr(command_line, "dtb=") != nullptr) {
    stub_log(STUB_ERR "ERROR: Ignoring DTB from command line.\n");
  }

  if (source.from_files) {
    stub_log(STUB_INFO "Using DTB from command line\n");
  } else {
    source.tree = tree_from_configuration_table(&source.size);
    stub_log(source.tree != nullptr ? STUB_INFO "Using DTB from configuration table\n"
                                    : STUB_INFO "Generating empty DTB\n");
  }
  stub_log(STUB_INFO "Exiting boot services...\n");

  uint32_t tree_address = 0;
  if (claim_pages_below_limit(handoff_tree_allocation, &tree_address, whole_address_space) != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Unable to allocate memory for new device tree.\n");
    return fail_handoff(source, context.runtime_descriptor_list);
  }
  void* tree = physical_pointer(tree_address);
  if (!build_handoff_device_tree(tree, source.tree, source.size, command_line)) {
    stub_log(STUB_ERR "ERROR: Unable to construct new device tree.\n");
    release_page_span(handoff_tree_allocation, tree_address);
    return fail_handoff(source, context.runtime_descriptor_list);
  }

  context.handoff_device_tree = tree;
  if (exit_with_final_memory_map(image_handle, &context, write_memory_map_into_chosen) != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Exit boot services failed.\n");
    release_page_span(handoff_tree_allocation, tree_address);
    return fail_handoff(source, context.runtime_descriptor_list);
  }
  return enter_kernel_after_exit(kernel_image_address, &context, descriptor_size, descriptor_version);
}
