// Shared fixture of the road's host tests: one fake firmware with the stub's globals reset,
// the messages the stub printed, and recorders for the page services.
#ifndef ZARVO_TESTS_STUB_ROAD_FIXTURE_H
#define ZARVO_TESTS_STUB_ROAD_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stub/cpu.h"
#include "stub/cpu_state.h"
#include "stub/exit.h"
#include "stub/file_load.h"
#include "stub/stub.h"
#include "tests/fake_uefi/fake_uefi.h"
#include "tests/fake_uefi/file_system.h"

namespace road {

struct PageCall {
  EFI_ALLOCATE_TYPE how;  // AllocatePages only
  uint64_t address;       // in (AllocatePages) or the freed address
  uint64_t pages;
};

// Every AllocatePages and FreePages call with its arguments, passed on to the fake.
struct PageCalls {
  std::vector<PageCall> allocations;
  std::vector<PageCall> frees;
};

class RoadTest : public ::testing::Test {
 protected:
  explicit RoadTest(const fake_uefi::Options& options = fake_uefi::Options());
  ~RoadTest() override;

  // The stub's messages in order, each without "EFI stub: " and its CR LF.
  std::vector<std::string> messages() const;
  // Starts recording page calls (wraps the services of the current firmware).
  PageCalls& record_page_calls();
  // Replaces the firmware with a fresh one made with `options`.
  void reset_firmware(const fake_uefi::Options& options);

  std::unique_ptr<fake_uefi::Firmware> firmware;
  fake_uefi::Firmware& fw() { return *firmware; }
};

// The globals every stub routine reads, back at their initial values.
void reset_stub_globals(EFI_SYSTEM_TABLE* system_table);

std::vector<uint8_t> bytes_of(const std::string& text);

}  // namespace road

#endif
