#include "stub/memory_map.h"

#include <gtest/gtest.h>

#include "tests/fake_uefi/fake_uefi.h"

namespace {
TEST(MemoryMap, Placeholder) {
  fake_uefi::Firmware fw;
  firmware_system_table = fw.system_table();
  memory_map_record* record = nullptr;
  ASSERT_EQ(capture_memory_map(&record, false), EFI_SUCCESS);
}
}  // namespace
