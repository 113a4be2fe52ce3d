/*
 * Rebuilds the fake firmware and the stub's globals for a test and drives the graphics step from
 * the size query through allocation to configuration, freeing the record again if configuration
 * fails.
 */
#include "device_fixture.h"

#include <cstring>

namespace devices {

void DeviceTest::reset_firmware() {
  // Destroys the old firmware before the new one is constructed; the assignment alone would have
  // both alive at once.
  firmware.reset();
  firmware = std::make_unique<fake_uefi::Firmware>();
  firmware_system_table = firmware->system_table();
  stub_option_flags = initial_option_flags;
  message_threshold = initial_message_threshold;
  display_request_record = display_request{};
}

std::vector<std::string> DeviceTest::messages() const { return firmware->console_messages(); }

display_info_record* run_graphics_step(EFI_STATUS* configure_status) {
  const EFI_GUID gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  UINTN size = 0;
  // Stays in place when the step ends before the configuration call.
  if (configure_status) *configure_status = EFI_NOT_STARTED;
  if (efi_boot_services()->LocateHandle(ByProtocol, &gop_guid, nullptr, &size, nullptr) != EFI_BUFFER_TOO_SMALL)
    return nullptr;
  display_info_record* record = display_info_table_alloc_thunk();
  if (record == nullptr) return nullptr;
  const EFI_STATUS status = configure_display_from_gop(record, &gop_guid, size);
  if (configure_status) *configure_status = status;
  if (status != EFI_SUCCESS) {
    display_info_table_free(record);
    return nullptr;
  }
  return record;
}

void apply_options(const char* line) { ASSERT_EQ(apply_command_line_options(line), EFI_SUCCESS); }

}  // namespace devices
