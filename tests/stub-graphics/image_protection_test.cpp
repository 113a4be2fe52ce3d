// Image-region protection: read-only code, then executable code or non-executable data by
// what the firmware reports for the region, and a warning for every failing call.
#include "stub/image_protection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"

namespace {

using fake_uefi::FakeMemoryAttribute;
using Lines = std::vector<std::string>;

class Protection : public devices::DeviceTest {};

struct Expected {
  std::string member;
  uint64_t base, length, attributes;
};

std::vector<Expected> calls_of(const FakeMemoryAttribute& m) {
  std::vector<Expected> out;
  for (const auto& c : m.calls) out.push_back({c.member, c.base, c.length, c.attributes});
  return out;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.member == b.member && a.base == b.base && a.length == b.length && a.attributes == b.attributes;
}

void PrintTo(const Expected& e, std::ostream* os) {
  *os << e.member << "(0x" << std::hex << e.base << ", 0x" << e.length << ", 0x" << e.attributes << ")";
}

TEST_F(Protection, WithoutTheProtocolNothingHappens) {
  protect_image_region(0x40000000, 0x10000, 0x8000);
  EXPECT_EQ(fw().call_names(), std::vector<std::string>{"LocateProtocol"});
  EXPECT_EQ(fw().console_text(), "");
}

TEST_F(Protection, CallsFollowWhatTheRegionReports) {
  struct Case {
    const char* what;
    uint64_t reported;
    uint32_t start, size, code;
    std::vector<Expected> calls;
  } cases[] = {
      {"with XP: code executable, data untouched", EFI_MEMORY_XP | EFI_MEMORY_WB, 0x40000000, 0x10000, 0x6000,
       {{"Get", 0x40000000, 0x10000, 0},
        {"Set", 0x40000000, 0x6000, EFI_MEMORY_RO},
        {"Clear", 0x40000000, 0x6000, EFI_MEMORY_XP}}},
      {"without XP: data non-executable", EFI_MEMORY_WB, 0x40000000, 0x10000, 0x6000,
       {{"Get", 0x40000000, 0x10000, 0},
        {"Set", 0x40000000, 0x6000, EFI_MEMORY_RO},
        {"Set", 0x40006000, 0xa000, EFI_MEMORY_XP}}},
      {"a region up to 4 GiB: the data part's end is not wrapped", 0, 0xffff0000u, 0x10000, 0x4000,
       {{"Get", 0xffff0000u, 0x10000, 0},
        {"Set", 0xffff0000u, 0x4000, EFI_MEMORY_RO},
        {"Set", 0xffff4000u, 0xc000, EFI_MEMORY_XP}}},
      {"a code part longer than the region is cut to it", 0, 0x40000000, 0x4000, 0x8000,
       {{"Get", 0x40000000, 0x4000, 0},
        {"Set", 0x40000000, 0x4000, EFI_MEMORY_RO},
        {"Set", 0x40004000, 0, EFI_MEMORY_XP}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware();
    FakeMemoryAttribute& memory = fake_uefi::enable_memory_attribute(fw());
    memory.attributes = c.reported;
    protect_image_region(c.start, c.size, c.code);
    EXPECT_EQ(calls_of(memory), c.calls);
    // A zero-length data part is refused by the firmware (as UEFI has it) and reported.
    const bool empty_data = c.code >= c.size;
    EXPECT_EQ(messages(), empty_data ? Lines{"WARNING: Failed to remap data region non-executable"} : Lines{});
  }
}

TEST_F(Protection, FaultSweep) {
  struct Case {
    uint64_t reported;
    const char* failing;
    int nth;
    size_t calls;  // protocol calls made
    const char* message;
  } cases[] = {
      {0, "LocateProtocol", 1, 0, nullptr},
      {0, "MemoryAttribute.GetMemoryAttributes", 1, 1,
       "WARNING: Failed to retrieve memory attributes for image region: 0x80000007"},
      {0, "MemoryAttribute.SetMemoryAttributes", 1, 2, "WARNING: Failed to remap code region read-only"},
      {EFI_MEMORY_XP, "MemoryAttribute.SetMemoryAttributes", 1, 2, "WARNING: Failed to remap code region read-only"},
      {EFI_MEMORY_XP, "MemoryAttribute.ClearMemoryAttributes", 1, 3,
       "WARNING: Failed to remap code region executable"},
      {0, "MemoryAttribute.SetMemoryAttributes", 2, 3, "WARNING: Failed to remap data region non-executable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.failing) + " #" + std::to_string(c.nth));
    reset_firmware();
    FakeMemoryAttribute& memory = fake_uefi::enable_memory_attribute(fw());
    memory.attributes = c.reported;
    fw().fail_nth(c.failing, c.nth, EFI_DEVICE_ERROR);
    protect_image_region(0x40000000, 0x10000, 0x6000);
    EXPECT_EQ(memory.calls.size(), c.calls);
    EXPECT_EQ(messages(), c.message ? Lines{c.message} : Lines{});
  }
  // Warnings are level 4: "quiet" hides them.
  reset_firmware();
  fake_uefi::enable_memory_attribute(fw());
  fw().fail_nth("MemoryAttribute.SetMemoryAttributes", 1, EFI_DEVICE_ERROR);
  message_threshold = 4;
  protect_image_region(0x40000000, 0x10000, 0x6000);
  EXPECT_EQ(fw().console_text(), "");
}

}  // namespace
