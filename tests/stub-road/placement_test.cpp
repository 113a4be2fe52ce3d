// Kernel placement: the 2 MiB base, the 32 MiB reservation and what goes back.
#include <gtest/gtest.h>

#include "road_fixture.h"
#include "stub/memory_map.h"
#include "stub/stub.h"

namespace {

fake_uefi::Options no_ram() {
  fake_uefi::Options o;
  o.ram_size = 0;
  return o;
}

class Placement : public road::RoadTest {
 protected:
  Placement() : RoadTest(no_ram()) {}
};

struct PlacementCase {
  uint32_t allocation;
  uint32_t kernel_base;
  uint64_t freed_below_pages;  // at the allocation; 0: no call
  uint32_t freed_above_at;
  uint64_t freed_above_pages;
  bool announces_base;
};

TEST_F(Placement, BaseReservationAndFreedPagesFollowTheOffset) {
  const PlacementCase cases[] = {
      {0x80000000, 0x80000000, 3, 0x82003000, 509, false},
      {0x80003000, 0x80000000, 0, 0x82003000, 512, false},
      {0x80004000, 0x80200000, 511, 0x82203000, 1, true},
      {0x801ff000, 0x80200000, 4, 0x82203000, 508, true},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.allocation);
    reset_firmware(no_ram());
    // Exactly the 34 MiB that the first fit asks for, so it lands at the allocation.
    ASSERT_TRUE(fw().add_memory(c.allocation, 8704, EfiConventionalMemory));
    road::PageCalls& calls = record_page_calls();
    uint32_t image = 0, reserve = 0, size = 0;
    ASSERT_EQ(reserve_kernel_region(&image, &reserve, &size), EFI_SUCCESS);
    EXPECT_EQ(image, c.kernel_base + 0x8000);
    EXPECT_EQ(reserve, c.kernel_base + 0x3000);
    EXPECT_EQ(size, 0x2000000u);
    EXPECT_EQ(image % 0x200000, 0x8000u);

    ASSERT_EQ(calls.allocations.size(), 1u);
    EXPECT_EQ(calls.allocations[0].pages, 8704u);
    std::vector<std::pair<uint64_t, uint64_t>> frees;
    for (const auto& f : calls.frees) frees.emplace_back(f.address, f.pages);
    std::vector<std::pair<uint64_t, uint64_t>> expected;
    if (c.freed_below_pages) expected.emplace_back(c.allocation, c.freed_below_pages);
    expected.emplace_back(c.freed_above_at, c.freed_above_pages);
    EXPECT_EQ(frees, expected);

    // What stays allocated is exactly the reservation.
    EXPECT_EQ(fw().allocated_pages(EfiLoaderData), 8192u);
    EXPECT_EQ(fw().page_type(reserve), EfiLoaderData);
    EXPECT_EQ(fw().page_type(reserve + 0x2000000 - 1), EfiLoaderData);
    if (reserve > c.allocation) {
      EXPECT_EQ(fw().page_type(reserve - 1), EfiConventionalMemory);
    }
    EXPECT_EQ(fw().page_type(reserve + 0x2000000), EfiConventionalMemory);

    std::vector<std::string> expected_messages;
    if (c.announces_base) {
      char line[128];
      std::snprintf(line, sizeof line, "Free memory starts at 0x%x, setting kernel_base to 0x%x", c.allocation,
                    c.kernel_base);
      expected_messages.push_back(line);
    }
    EXPECT_EQ(messages(), expected_messages);
    EXPECT_TRUE(fw().pool_blocks().empty());
  }
}

TEST_F(Placement, DebugLevelShowsTheAddresses) {
  ASSERT_TRUE(fw().add_memory(0x80000000, 8704, EfiConventionalMemory));
  message_threshold = 10;
  uint32_t image = 0, reserve = 0, size = 0;
  ASSERT_EQ(reserve_kernel_region(&image, &reserve, &size), EFI_SUCCESS);
  EXPECT_EQ(messages(), std::vector<std::string>{"DEBUG: image addr == 0x80008000, reserve_addr == 0x80003000"});
}

TEST_F(Placement, NoRoomFailsWithNothingHeld) {
  ASSERT_TRUE(fw().add_memory(0x80000000, 8703, EfiConventionalMemory));
  uint32_t image = 1, reserve = 2, size = 3;
  EXPECT_EQ(reserve_kernel_region(&image, &reserve, &size), EFI_NOT_FOUND);
  EXPECT_EQ(messages(), std::vector<std::string>{"ERROR: Unable to allocate memory for uncompressed kernel."});
  EXPECT_EQ(image, 1u);
  EXPECT_EQ(reserve, 2u);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(fw().allocated_pages(), 0u);
  EXPECT_TRUE(fw().pool_blocks().empty());
}

TEST_F(Placement, FailedFreesDoNotFailThePlacement) {
  ASSERT_TRUE(fw().add_memory(0x80004000, 8704, EfiConventionalMemory));
  fw().fail_nth("FreePages", 1, EFI_INVALID_PARAMETER);
  fw().fail_nth("FreePages", 2, EFI_INVALID_PARAMETER);
  uint32_t image = 0, reserve = 0, size = 0;
  EXPECT_EQ(reserve_kernel_region(&image, &reserve, &size), EFI_SUCCESS);
  EXPECT_EQ(reserve, 0x80203000u);
}

}  // namespace
