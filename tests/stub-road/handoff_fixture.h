// A fake firmware set up for the whole hand-off: RAM, runtime regions, a boot volume, and a
// recorded processor-state record, with readers for what reaches the kernel.
#ifndef ZARVO_TESTS_STUB_ROAD_HANDOFF_FIXTURE_H
#define ZARVO_TESTS_STUB_ROAD_HANDOFF_FIXTURE_H

#include "road_fixture.h"
#include "stub/memory_map.h"
#include "tree_helpers.h"

namespace road {

constexpr uint64_t runtime_attribute = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;

class HandoffTest : public RoadTest {
 protected:
  HandoffTest();
  // The firmware again, with runtime regions, a boot volume and the entry half of the
  // processor-state record.
  void prepare();
  // complete_boot_handoff with the options (UTF-16) and the same text as the command line.
  EFI_STATUS run(const std::string& line);

  void install_firmware_tree(const std::vector<uint8_t>& tree);  // EFI_DTB_TABLE_GUID
  void set_secure_boot(bool enabled);

  // What the kernel receives.
  const void* handoff_tree() const;
  memory_map_record* published_map() const;
  std::vector<EFI_MEMORY_DESCRIPTOR> published_descriptors() const;
  // The "/chosen" properties agree with the published map.
  void expect_chosen_matches_map() const;

  fake_uefi::Volume* boot = nullptr;
  uint32_t kernel_image_address = 0;
  std::vector<uint8_t> firmware_tree;  // kept alive for the table
};

}  // namespace road

#endif
