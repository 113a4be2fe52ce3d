/*
 * Builds a fake firmware with a fixed memory map, runs the hand-off on it and reads the result
 * back from the fake's state. prepare comes first, from the constructor and again in tests that
 * loop over rows; firmware tables, variables and files are added after it, since it starts a new
 * firmware. run then boots once, and the readers depend on the entry call and the table that run
 * left behind.
 */
#include "handoff_fixture.h"

#include <cstring>

#include "stub/cpu_state.h"
#include "stub/device_tree.h"

namespace road {

// ASSERT macros return from a void function, which a constructor cannot offer, so the work sits in
// prepare.
HandoffTest::HandoffTest() { prepare(); }

void HandoffTest::prepare() {
  reset_firmware(fake_uefi::Options());
  fw().add_memory(0x8f001000, 3, EfiRuntimeServicesCode, runtime_attribute);
  fw().add_memory(0x8f200000, 1024, EfiRuntimeServicesData, runtime_attribute);
  // These 64 KiB end at 0xa0000000, where the device region begins; the tests still count two
  // regions.
  fw().add_memory(0x9fff0000, 16, EfiRuntimeServicesCode, runtime_attribute);
  fw().add_memory(0xa0000000, 16, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  fw().loaded_image()->DeviceHandle = fw().add_handle();
  boot = &fake_uefi::add_volume(fw(), fw().loaded_image()->DeviceHandle);
  fake_uefi::enable_device_path_text(fw());
  kernel_image_address = static_cast<uint32_t>(fw().ram_base() + 0x208000);
  ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
  fw().clear_console();
}

EFI_STATUS HandoffTest::run(const std::string& line) {
  std::u16string units = fake_uefi::utf8_to_utf16(line);
  std::vector<uint8_t> bytes(units.size() * 2);
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  fw().set_load_options_bytes(bytes);
  return complete_boot_handoff(fw().image_handle(), fw().loaded_image(), kernel_image_address, line.c_str());
}

void HandoffTest::install_firmware_tree(const std::vector<uint8_t>& tree) {
  firmware_tree = tree;
  fw().set_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
}

void HandoffTest::set_secure_boot(bool enabled) {
  fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {static_cast<uint8_t>(enabled)});
  fw().set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
}

const void* HandoffTest::handoff_tree() const {
  return fake_uefi::host_pointer(last_handoff_entry_call.tree);
}

memory_map_record* HandoffTest::published_map() const {
  return static_cast<memory_map_record*>(firmware->table(memory_map_handoff_guid));
}

std::vector<EFI_MEMORY_DESCRIPTOR> HandoffTest::published_descriptors() const {
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  memory_map_record* map = published_map();
  // Steps by the firmware's stride, which may exceed the struct, and stops before a partial tail.
  // Needs a published map.
  for (uint32_t off = 0; off + map->descriptor_size <= map->map_size; off += map->descriptor_size) {
    out.push_back(read_memory_descriptor(memory_map_descriptors(map) + off));
  }
  return out;
}

void HandoffTest::expect_chosen_matches_map() const {
  memory_map_record* map = published_map();
  ASSERT_NE(map, nullptr);
  auto chosen = node_properties(handoff_tree(), "/chosen");
  EXPECT_EQ(be64(chosen["zarvo,uefi-mmap-start"]), fake_uefi::physical(memory_map_descriptors(map)));
  EXPECT_EQ(be32(chosen["zarvo,uefi-mmap-size"]), map->map_size);
  EXPECT_EQ(be32(chosen["zarvo,uefi-mmap-desc-size"]), map->descriptor_size);
  EXPECT_EQ(be32(chosen["zarvo,uefi-mmap-desc-ver"]), map->descriptor_version);
  EXPECT_EQ(be64(chosen["zarvo,uefi-system-table"]), fake_uefi::physical(firmware->system_table()));
  EXPECT_EQ(map->map_size % map->descriptor_size, 0u);
  EXPECT_LE(map->map_size, map->capacity);
}

}  // namespace road
