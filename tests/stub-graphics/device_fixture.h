// Fixture of the device tests: a fresh fake firmware with the stub's globals at their initial
// values, and the stub's console output as messages.
#ifndef ZARVO_TESTS_STUB_GRAPHICS_DEVICE_FIXTURE_H
#define ZARVO_TESTS_STUB_GRAPHICS_DEVICE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stub/graphics.h"
#include "stub/stub.h"
#include "tests/fake_uefi/devices.h"
#include "tests/fake_uefi/fake_uefi.h"

namespace devices {

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() { reset_firmware(); }
  ~DeviceTest() override { firmware.reset(); }

  // A new firmware and the stub's globals (options, threshold, video request) reset.
  void reset_firmware();
  // Console lines in order, each without "EFI stub: " and its CR LF.
  std::vector<std::string> messages() const;
  // Pool blocks still allocated, by memory type.
  size_t pool(EFI_MEMORY_TYPE type) const { return firmware->pool_count(type); }

  std::unique_ptr<fake_uefi::Firmware> firmware;
  fake_uefi::Firmware& fw() { return *firmware; }
};

// The graphics step as the boot sequence runs it: the size query, the record, the
// configuration, the withdrawal on failure. Returns the record left published, or null.
display_info_record* run_graphics_step(EFI_STATUS* configure_status = nullptr);

// Applies a command line through the stub's option parser.
void apply_options(const char* line);

}  // namespace devices

#endif
