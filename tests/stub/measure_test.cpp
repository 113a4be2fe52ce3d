// Tagged-event measurement through TCG2 or the confidential-computing protocol.
#include "tests/stub/stub_test.h"

namespace {

using Measure = StubTest;

std::vector<uint8_t> expected_event(uint32_t index, uint32_t id, const std::string& text) {
  std::vector<uint8_t> e;
  // Appends the low byte first, so the expected bytes do not depend on the byte order of the host.
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) e.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  // The length includes the final NUL. The fixed part takes 26 bytes: 4 for the total, 14 for the
  // header and 8 for id and length. "Zarvo initrd" gives 26 + 13 = 39.
  const uint32_t length = static_cast<uint32_t>(text.size() + 1);
  u32(26 + length);
  u32(14);
  e.push_back(1);
  e.push_back(0);
  u32(index);
  u32(6);
  u32(id);
  u32(length);
  for (char c : text) e.push_back(static_cast<uint8_t>(c));
  e.push_back(0);
  return e;
}

TEST_F(Measure, Tcg2Events) {
  fw.enable_tcg2();
  fw.enable_cc();  // present too, but TCG2 wins
  const uint8_t data[] = {1, 2, 3};
  EXPECT_EQ(extend_pcr_with_tagged_event(reinterpret_cast<uintptr_t>(data), 3, tagged_event_load_options), EFI_SUCCESS);
  EXPECT_EQ(extend_pcr_with_tagged_event(reinterpret_cast<uintptr_t>(data), 2, tagged_event_initrd), EFI_SUCCESS);
  ASSERT_EQ(fw.tcg2()->measurements.size(), 2u);
  const auto& options = fw.tcg2()->measurements[0];
  EXPECT_EQ(options.flags, 0u);
  EXPECT_EQ(options.data, std::vector<uint8_t>(data, data + 3));
  EXPECT_EQ(options.event.size(), 52u);
  EXPECT_EQ(options.event, expected_event(9, 0x8f3b22ed, "LOADED_IMAGE::LoadOptions"));
  EXPECT_EQ(fw.tcg2()->measurements[1].event.size(), 39u);
  EXPECT_EQ(fw.tcg2()->measurements[1].event, expected_event(9, 0x8f3b22ec, "Zarvo initrd"));
  // Not even the register mapping of the other protocol may be asked for once TCG2 is found.
  EXPECT_TRUE(fw.cc()->mapped_pcrs.empty());
  EXPECT_TRUE(fw.cc()->measurements.empty());
  // The event buffer is given back after each measurement.
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(fw.console_text(), "");
}

TEST_F(Measure, ConfidentialComputingRoad) {
  // The protocol maps PCR 9 to its own register index. The event must then carry 4, where the TCG2
  // event carries 9.
  fw.enable_cc().mr_index = 4;
  const uint8_t data[] = {7};
  EXPECT_EQ(extend_pcr_with_tagged_event(reinterpret_cast<uintptr_t>(data), 1, tagged_event_initrd), EFI_SUCCESS);
  EXPECT_EQ(fw.cc()->mapped_pcrs, std::vector<uint32_t>{9});
  ASSERT_EQ(fw.cc()->measurements.size(), 1u);
  EXPECT_EQ(fw.cc()->measurements[0].event, expected_event(4, 0x8f3b22ec, "Zarvo initrd"));
}

TEST_F(Measure, NoProtocolIsSilent) {
  const uint8_t data[] = {7};
  EXPECT_EQ(extend_pcr_with_tagged_event(reinterpret_cast<uintptr_t>(data), 1, 1), EFI_UNSUPPORTED);
  EXPECT_EQ(fw.console_text(), "");
  // One lookup for each protocol and nothing more: no buffer is allocated before a protocol is
  // found.
  EXPECT_EQ(fw.call_names(), (std::vector<std::string>{"LocateProtocol", "LocateProtocol"}));
}

TEST_F(Measure, FailuresWarnAndLeaveNothing) {
  struct {
    const char* service;
    bool cc;
    // The event number passed to the call, which the warning repeats in its text.
    uint32_t row;
  } cases[] = {
      {"Tcg2.HashLogExtendEvent", false, 0},
      {"Tcg2.HashLogExtendEvent", false, 1},
      {"AllocatePool", false, 1},
      {"Cc.MapPcrToMrIndex", true, 1},
      {"AllocatePool", true, 0},
      {"Cc.HashLogExtendEvent", true, 0},
  };
  for (const auto& c : cases) {
    fake_uefi::Firmware::current().~Firmware();
    new (&fw) fake_uefi::Firmware();
    // The measurement is called directly here, without the entry that would store the table
    // pointer, so it has to be set again for the rebuilt firmware.
    firmware_system_table = fw.system_table();
    // Just one protocol per row: with both present TCG2 would be chosen and the Cc calls would not
    // be reached.
    if (c.cc) fw.enable_cc(); else fw.enable_tcg2();
    fw.fail_nth(c.service, 1, EFI_DEVICE_ERROR);
    const uint8_t data[] = {7};
    EXPECT_EQ(extend_pcr_with_tagged_event(reinterpret_cast<uintptr_t>(data), 1, c.row), EFI_DEVICE_ERROR) << c.service;
    EXPECT_EQ(fw.console_text(), "EFI stub: WARNING: Failed to measure data for event " + std::to_string(c.row) +
                                     ": 0x80000007\r\n") << c.service;
    // The event buffer is released on the failure paths as well.
    EXPECT_TRUE(fw.pool_blocks().empty()) << c.service;
    // Under "quiet" the warning is not printed.
    fw.clear_console();
    // Threshold 4 is what "quiet" sets. The loop does not reset the stub state, so the value 7 is
    // put back at its end for the next row.
    message_threshold = 4;
    fw.fail_nth(c.service, 1, EFI_DEVICE_ERROR);
    extend_pcr_with_tagged_event(reinterpret_cast<uintptr_t>(data), 1, c.row);
    EXPECT_EQ(fw.console_text(), "");
    message_threshold = 7;
  }
}

}  // namespace
