// Shared fixture of the hand-off steps' host tests: a fresh fake firmware with the stub's
// globals at their initial values, and the stub's messages as lines.
#ifndef ZARVO_TESTS_STUB_HANDOFFS_FIXTURE_H
#define ZARVO_TESTS_STUB_HANDOFFS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stub/file_load.h"
#include "stub/stub.h"
#include "tests/fake_uefi/fake_uefi.h"
#include "tests/fake_uefi/handoff_devices.h"

namespace handoff {

class HandoffTest : public ::testing::Test {
 protected:
  HandoffTest() { reset_firmware(); }

  // A fresh firmware and the stub's globals as in a freshly loaded image.
  void reset_firmware(const fake_uefi::Options& options = fake_uefi::Options()) {
    firmware.reset();
    firmware = std::make_unique<fake_uefi::Firmware>(options);
    firmware_system_table = firmware->system_table();
    stub_option_flags = initial_option_flags;
    message_threshold = initial_message_threshold;
    device_path_from_text_cache = nullptr;
  }

  fake_uefi::Firmware& fw() { return *firmware; }

  // The stub's messages in order, each without "EFI stub: " and its CR LF.
  std::vector<std::string> messages() const { return firmware->console_messages(); }

  // Calls of one service from the call log.
  int calls_of(const std::string& service) const { return firmware->call_count(service); }

  std::unique_ptr<fake_uefi::Firmware> firmware;
};

inline uint32_t u32_at(const void* base, size_t offset) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, 4);
  return v;
}

inline std::string hex_status(EFI_STATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", status);
  return text;
}

}  // namespace handoff

#endif
