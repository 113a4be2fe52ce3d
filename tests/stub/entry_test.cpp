// The PE entry and the boot sequence: order of the steps, what is published, what each
// failure prints and leaves behind.
#include "tests/stub/stub_test.h"

#include <map>

namespace {

class Entry : public StubTest {
 protected:
  // Runs the complete entry against the fixture's firmware. The larger steps are scripted and add
  // their names to script.steps, which is how the tests see the order and how far a boot got.
  EFI_STATUS boot() { return stub_image_entry(fw.image_handle(), fw.system_table()); }
};

// The order for a boot without a graphics handle. The scripted hand-off returns an error, so the
// last two entries are the clean-up after it. The display record is freed with null because none
// was allocated.
const std::vector<std::string> full_sequence = {
    "reserve_kernel_region", "record_entry_cpu_state", "find_tpm_event_log", "prepare_initrd",
    "publish_random_seed",   "complete_boot_handoff",  "display_info_table_free(null)",
    "release_page_span"};

TEST_F(Entry, BadSignatureIsSilent) {
  fw.system_table()->Hdr.Signature ^= 1;
  // Cleared first, so that the check after boot() proves that the entry stores the table pointer
  // even when it then rejects the signature.
  firmware_system_table = nullptr;
  EXPECT_EQ(boot(), EFI_INVALID_PARAMETER);
  EXPECT_EQ(firmware_system_table, fw.system_table());
  EXPECT_TRUE(fw.calls().empty());
}

TEST_F(Entry, FullSequenceEndsWithTheHandOffStatus) {
  // "quiet" takes effect whatever its value, so "quiet=1" hides the banner.
  fw.set_load_options(u"console=ttyAMA0 quiet=1");
  EXPECT_EQ(boot(), EFI_LOAD_ERROR);
  EXPECT_EQ(script.steps, full_sequence);
  EXPECT_EQ(script.handoff_command_line, "console=ttyAMA0 quiet=1");
  // The image starts 0x8000 bytes into the reserved region, while the release below must name the
  // start of the region and its full 32 MiB.
  EXPECT_EQ(script.kernel_image_address, script.reserve_addr + 0x8000);
  EXPECT_EQ(script.initrd_soft_limit, 0xffffffffu);
  ASSERT_EQ(script.released.size(), 1u);
  EXPECT_EQ(script.released[0], std::make_pair(32u << 20, script.reserve_addr));
  EXPECT_EQ(fw.allocated_pages(), 0u);
  // Banner suppressed by quiet; errors still print.
  EXPECT_EQ(fw.console_text(), "EFI stub: ERROR: scripted hand-off failure\r\n");
  // The command line and the memory reservation stay; the latter is published, zeroed.
  auto* record = static_cast<uint8_t*>(fw.table(memreserve_handoff_guid));
  // Stops the test here on null, because the lines below read 16 bytes through this pointer.
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(fw.pool_blocks().at(record).size, 16u);
  EXPECT_EQ(fw.pool_blocks().at(record).type, EfiLoaderData);
  EXPECT_EQ(std::vector<uint8_t>(record, record + 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(fw.pool_blocks().size(), 2u);
}

TEST_F(Entry, BannerAndStepMessages) {
  // The debug threshold adds no line to this boot: the banner and the hand-off error are the whole
  // output.
  fw.set_load_options(u"efi=debug");
  boot();
  EXPECT_EQ(fw.console_text(),
            "EFI stub: Booting Zarvo Kernel...\r\nEFI stub: ERROR: scripted hand-off failure\r\n");
}

TEST_F(Entry, EarlyFailures) {
  struct {
    const char* what;
    // Called after the reset, because the reset puts the script back to its defaults and would
    // wipe out a status set earlier.
    std::function<void(fake_uefi::Firmware&)> arrange;
    EFI_STATUS status;
    std::string console;
    std::vector<std::string> steps;
    // The converted command line is the one block that stays after a later failure. The loaded
    // image row fails before it exists, hence 0.
    size_t pool_left;
  } cases[] = {
      {"loaded image", [](fake_uefi::Firmware& f) { f.fail_nth("HandleProtocol", 1, EFI_UNSUPPORTED); },
       EFI_UNSUPPORTED, "EFI stub: ERROR: Failed to get loaded image protocol\r\n", {}, 0},
      {"placement", [](fake_uefi::Firmware&) { script.reserve_status = EFI_OUT_OF_RESOURCES; },
       EFI_OUT_OF_RESOURCES,
       "EFI stub: Booting Zarvo Kernel...\r\nEFI stub: ERROR: scripted placement failure\r\n"
       "EFI stub: ERROR: Failed to relocate kernel\r\n",
       {"reserve_kernel_region"}, 1},
      {"processor state", [](fake_uefi::Firmware&) { script.cpu_state_status = EFI_UNSUPPORTED; },
       EFI_UNSUPPORTED, "EFI stub: Booting Zarvo Kernel...\r\n",
       {"reserve_kernel_region", "record_entry_cpu_state", "release_page_span"}, 1},
  };
  for (auto& c : cases) {
    // Rebuilds the firmware at the same address, so that the name fw stays usable while pool,
    // console, tables and call counts start afresh. The destructor has to run first, since
    // placement new does not end the life of the old object.
    fw.~Firmware();
    new (&fw) fake_uefi::Firmware();
    // The system table pointer needs no setting here, because the entry stores the one it is
    // given.
    reset_stub_state();
    c.arrange(fw);
    EXPECT_EQ(boot(), c.status) << c.what;
    EXPECT_EQ(fw.console_text(), c.console) << c.what;
    EXPECT_EQ(script.steps, c.steps) << c.what;
    EXPECT_EQ(fw.pool_blocks().size(), c.pool_left) << c.what;
    // Holds in each row for its own reason: in the first two no region was obtained, in the third
    // release_page_span gave it back.
    EXPECT_EQ(fw.allocated_pages(), 0u) << c.what;
    EXPECT_EQ(fw.table_count(), 0u) << c.what;
  }
}

TEST_F(Entry, GraphicsStepNeedsAGraphicsHandle) {
  // No graphics output handle: nothing is allocated and nothing printed.
  boot();
  EXPECT_EQ(std::count(script.steps.begin(), script.steps.end(), "display_info_table_alloc"), 0);

  // A handle: the record is allocated, configured and withdrawn when the hand-off fails.
  fw.~Firmware();
  new (&fw) fake_uefi::Firmware();
  reset_stub_state();
  // Only the address matters, as a non-null interface pointer.
  static int gop;
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
  boot();
  // Two handles were installed, so the handle buffer passed on must measure two entries.
  EXPECT_EQ(script.display_handle_bytes, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(script.steps[2], "display_info_table_alloc");
  EXPECT_EQ(script.steps[3], "configure_display_from_gop");
  // Index 8 follows from full_sequence: the two graphics steps go in at 2 and 3 and move the
  // clean-up from 6 to 8. It now frees a real record, so the name has no "(null)".
  EXPECT_EQ(script.steps[8], "display_info_table_free");
  EXPECT_EQ(fw.table(display_info_handoff_guid), nullptr);

  // A failing configuration withdraws the record at once; the boot goes on.
  fw.~Firmware();
  new (&fw) fake_uefi::Firmware();
  reset_stub_state();
  fw.install_protocol(fw.add_handle(), EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop);
  script.configure_display_status = EFI_NOT_FOUND;
  boot();
  EXPECT_EQ(script.steps[4], "display_info_table_free");
  EXPECT_EQ(script.steps[5], "find_tpm_event_log");
  // The record was already freed at index 4. The final clean-up gets null, which shows that the
  // pointer was dropped and the record is not freed twice.
  EXPECT_EQ(script.steps[9], "display_info_table_free(null)");
  EXPECT_EQ(fw.console_text(), "EFI stub: Booting Zarvo Kernel...\r\nEFI stub: ERROR: scripted hand-off failure\r\n");
}

TEST_F(Entry, RuntimeProperties) {
  struct {
    bool table;
    // Bit 0x80 decides: 0x3fff has it, while 0x3f7f and 0xffffc07f lack it and lead to a skip.
    // Without a table the call counts as supported, and efi=novamap forces the skip in either
    // case.
    uint32_t supported;
    uint8_t novamap_option;
    uint8_t skip;
  } cases[] = {
      {false, 0, 0, 0}, {true, 0x3fff, 0, 0}, {true, 0x3f7f, 0, 1},
      {true, 0xffffc07f, 0, 1}, {true, 0x3fff, 1, 1}, {false, 0, 1, 1},
  };
  for (const auto& c : cases) {
    fw.~Firmware();
    new (&fw) fake_uefi::Firmware();
    reset_stub_state();
    EFI_RT_PROPERTIES_TABLE properties{1, 8, c.supported};
    if (c.table) fw.set_table(EFI_RT_PROPERTIES_TABLE_GUID, &properties);
    if (c.novamap_option) fw.set_load_options(u"efi=novamap");
    boot();
    EXPECT_EQ(script.skip_virtual_map_at_handoff, c.skip) << c.supported;
  }
}

TEST_F(Entry, InitrdHardLimit) {
  // The limit is the image address plus 512 MiB, rounded down to 4 MiB: 0x80208000 + 0x20000000 =
  // 0xa0208000, which becomes 0xa0000000.
  EXPECT_EQ(initrd_hard_limit(0x80208000u), 0xa0000000u);
  EXPECT_EQ(initrd_hard_limit(0x1e208000u), 0x3e000000u);
  EXPECT_EQ(initrd_hard_limit(0x40008000u), 0x60000000u);
  // The highest address whose sum still fits in 32 bits: it gives 0xffffffff, rounded down to
  // 0xffc00000.
  EXPECT_EQ(initrd_hard_limit(0xdfffffffu), 0xffc00000u);
  // From 0xE0000000 on, the sum would wrap: it is held at the top.
  EXPECT_EQ(initrd_hard_limit(0xe0000000u), 0xffffffffu);
  EXPECT_EQ(initrd_hard_limit(0xe0208000u), 0xffffffffu);
  EXPECT_EQ(initrd_hard_limit(0xffff8000u), 0xffffffffu);
  boot();
  EXPECT_EQ(script.initrd_hard_limit, initrd_hard_limit(script.kernel_image_address));
}

TEST_F(Entry, FindConfigurationTable) {
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
  int a = 0, b = 0;
  // Both entries carry the same GUID, so the lookup below shows that the first match wins.
  EFI_CONFIGURATION_TABLE two[2] = {{EFI_DTB_TABLE_GUID, &a}, {EFI_DTB_TABLE_GUID, &b}};
  fw.system_table()->ConfigurationTable = two;
  fw.system_table()->NumberOfTableEntries = 2;
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), &a);
  EXPECT_EQ(find_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID), nullptr);
  // The array pointer is still set, so a null result proves that the entry count bounds the
  // search.
  fw.system_table()->NumberOfTableEntries = 0;
  EXPECT_EQ(find_configuration_table(EFI_DTB_TABLE_GUID), nullptr);
}

// Every firmware call of the entry, the command line, the options, the measurement and the
// sequence fails in turn. Each row says what the boot must then print, return and leave.
TEST(EntrySweep, EveryCallFails) {
  constexpr EFI_STATUS injected = EFI_DEVICE_ERROR;
  const std::string banner = "EFI stub: Booting Zarvo Kernel...\r\n";
  const std::string handoff = "EFI stub: ERROR: scripted hand-off failure\r\n";
  // It comes before the banner in the expected output because the load options are measured before
  // the options are parsed and the banner is printed.
  const std::string warning = "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n";
  // EFI_LOAD_ERROR marks failures the boot survives: it runs on to the scripted hand-off error.
  // The others end it early. A failed command line allocation (AllocatePool#2) is reported as
  // EFI_OUT_OF_RESOURCES instead of the injected status, while a failed option copy
  // (AllocatePool#3) passes it through.
  struct outcome {
    EFI_STATUS status;
    std::string console;
    // Normally two: the command line and the memreserve record. A failing FreePool leaves its
    // block behind and makes it three.
    size_t pool_left;      // blocks still allocated (all EfiLoaderData)
    bool memreserve;       // memreserve table installed
    size_t measurements;
  };
  // Keyed by "Service#n": the n-th call of that service in the undisturbed boot.
  const std::map<std::string, outcome> expected = {
      {"HandleProtocol#1", {injected, "EFI stub: ERROR: Failed to get loaded image protocol\r\n", 0, false, 0}},
      {"LocateProtocol#1", {EFI_LOAD_ERROR, banner + handoff, 2, true, 0}},
      {"AllocatePool#1", {EFI_LOAD_ERROR, warning + banner + handoff, 2, true, 0}},
      {"Tcg2.HashLogExtendEvent#1", {EFI_LOAD_ERROR, warning + banner + handoff, 2, true, 0}},
      {"FreePool#1", {EFI_LOAD_ERROR, banner + handoff, 3, true, 1}},
      {"AllocatePool#2", {EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n", 0, false, 1}},
      {"AllocatePool#3", {injected, "EFI stub: ERROR: Failed to parse options\r\n", 0, false, 1}},
      {"FreePool#2", {EFI_LOAD_ERROR, banner + handoff, 3, true, 1}},
      {"LocateHandle#1", {EFI_LOAD_ERROR, banner + handoff, 2, true, 1}},
      {"AllocatePool#4", {EFI_LOAD_ERROR, banner + "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n" + handoff, 1, false, 1}},
      {"InstallConfigurationTable#1", {EFI_LOAD_ERROR, banner + "EFI stub: ERROR: Failed to install memreserve config table!\r\n" + handoff, 2, false, 1}},
  };

  auto run = [](int fail_number, fake_uefi::Firmware& fw) {
    reset_stub_state();
    fw.set_load_options(u"console=ttyAMA0 efi=nochunk");
    fw.enable_tcg2();
    // Call numbers start at 1, so 0 is free to mean an undisturbed run.
    if (fail_number) fw.fail_call_number(fail_number, injected);
    return stub_image_entry(fw.image_handle(), fw.system_table());
  };

  std::vector<std::string> keys;
  {
    fake_uefi::Firmware fw;
    EXPECT_EQ(run(0, fw), EFI_LOAD_ERROR);
    // The keys are in call order, which ties index i to call number i + 1 in the sweep.
    keys = fw.call_keys();
  }
  int swept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Console calls are passed over but keep their place in the list, so the numbers of the later
    // calls stay right.
    if (keys[i].rfind("ConOut.", 0) == 0) continue;
    SCOPED_TRACE(keys[i]);
    auto it = expected.find(keys[i]);
    // A firmware call added to the boot stops the sweep here until it gets a row in the table.
    ASSERT_NE(it, expected.end()) << "no expectation for this call";
    fake_uefi::Firmware fw;
    const EFI_STATUS status = run(static_cast<int>(i + 1), fw);
    ++swept;
    EXPECT_EQ(status, it->second.status);
    EXPECT_EQ(fw.console_text(), it->second.console);
    EXPECT_EQ(fw.pool_blocks().size(), it->second.pool_left);
    // Equal to the total above, so no block of another memory type is left.
    EXPECT_EQ(fw.pool_count(EfiLoaderData), it->second.pool_left);
    EXPECT_EQ(fw.table(memreserve_handoff_guid) != nullptr, it->second.memreserve);
    EXPECT_EQ(fw.tcg2()->measurements.size(), it->second.measurements);
    EXPECT_EQ(fw.allocated_pages(), 0u) << "the kernel reservation is given back";
  }
  // Guards against a sweep that passes because the recorded list was nearly empty.
  EXPECT_GE(swept, 10);
}

}  // namespace
