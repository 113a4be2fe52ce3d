// Shared fixture of the stub's host tests: a fresh fake firmware and the stub's variables at
// their initial values, as in a freshly loaded image.
#ifndef ZARVO_TESTS_STUB_TEST_H
#define ZARVO_TESTS_STUB_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stub/cpu.h"
#include "stub/log.h"
#include "stub/stub.h"
#include "tests/fake_uefi/fake_uefi.h"

// What the scripted versions of the other steps (scripted_steps.cpp) do and saw.
struct step_script {
  EFI_STATUS reserve_status = EFI_SUCCESS;
  uint32_t kernel_offset = 0x8000;  // kernel image address above the reservation
  EFI_STATUS cpu_state_status = EFI_SUCCESS;
  EFI_STATUS configure_display_status = EFI_SUCCESS;
  EFI_STATUS handoff_status = EFI_LOAD_ERROR;
  // Seen:
  std::vector<std::string> steps;
  uint32_t reserve_addr = 0;
  uint32_t kernel_image_address = 0;
  uint32_t initrd_soft_limit = 0, initrd_hard_limit = 0;
  UINTN display_handle_bytes = 0;
  std::string handoff_command_line;
  uint8_t skip_virtual_map_at_handoff = 0;
  std::vector<std::pair<uint32_t, uint32_t>> released;  // size, address
  std::vector<std::string> video_requests;
};
extern step_script script;

inline void reset_stub_state() {
  firmware_system_table = nullptr;
  stub_option_flags = initial_option_flags;
  message_threshold = initial_message_threshold;
  fake_cpu_registers = initial_fake_cpu;
  script = step_script();
}

class StubTest : public ::testing::Test {
 protected:
  StubTest() {
    reset_stub_state();
    firmware_system_table = fw.system_table();
  }
  fake_uefi::Firmware fw;
};

#endif
