// Memory map capture and the page helpers, against the fake firmware's map and allocator.
#include "stub/memory_map.h"

#include <gtest/gtest.h>

#include <cstring>

#include "road_fixture.h"

namespace {

using road::RoadTest;

const EFI_GUID map_guid = memory_map_handoff_guid;

fake_uefi::Options no_ram(UINTN descriptor_size = 48) {
  fake_uefi::Options o;
  o.ram_size = 0;
  o.descriptor_size = descriptor_size;
  return o;
}

// Ranges of alternating types so that the fake does not merge them.
void add_ranges(fake_uefi::Firmware& fw, int count, uint64_t base = 0x80000000) {
  for (int i = 0; i < count; ++i) {
    fw.add_memory(base + i * 0x1000ull, 1, i % 2 ? EfiBootServicesData : EfiRuntimeServicesCode);
  }
}

// GetMemoryMap answers scripted one by one; the fill writes a byte pattern over what the
// answer claims, bounded by the buffer offered.
struct MapAnswer {
  EFI_STATUS status;
  UINTN size;
  UINTN descriptor_size;
};
std::vector<MapAnswer> script;
size_t script_next = 0;

EFI_STATUS EFIAPI scripted_get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                          UINTN* descriptor_size, UINT32* version) {
  auto& fw = fake_uefi::Firmware::current();
  EFI_STATUS s;
  if (fw.enter("GetMemoryMap", &s)) return s;
  MapAnswer a = script.at(script_next++);
  if (map != nullptr) std::memset(map, 0x5a, std::min(*size, a.size));
  *size = a.size;
  *descriptor_size = a.descriptor_size;
  *key = 7;
  *version = 1;
  return fw.leave(a.status);
}

class MemoryMap : public RoadTest {
 protected:
  MemoryMap() : RoadTest(no_ram(40)) {}
  void use_script(std::vector<MapAnswer> answers) {
    script = std::move(answers);
    script_next = 0;
    fw().boot_services()->GetMemoryMap = scripted_get_memory_map;
  }
};

TEST_F(MemoryMap, CapacityLeavesRoomFor32Descriptors) {
  add_ranges(fw(), 48);
  for (bool publish : {false, true}) {
    memory_map_record* record = nullptr;
    ASSERT_EQ(capture_memory_map(&record, publish), EFI_SUCCESS);
    EXPECT_EQ(record->capacity, 3200u);
    EXPECT_EQ(record->map_size, 1920u);
    EXPECT_EQ(record->descriptor_size, 40u);
    EXPECT_EQ(record->map_key, fw().map_key());
    EXPECT_EQ(fw().pool_blocks().at(record).size, 3224u);
    EXPECT_EQ(fw().pool_blocks().at(record).type, publish ? EfiACPIReclaimMemory : EfiLoaderData);
    EXPECT_EQ(fw().table(map_guid), publish ? record : nullptr);
    EFI_MEMORY_DESCRIPTOR first = read_memory_descriptor(memory_map_descriptors(record));
    EXPECT_EQ(first.PhysicalStart, 0x80000000u);
    EXPECT_EQ(first.Type, EfiRuntimeServicesCode);
    fw().boot_services()->FreePool(record);
  }
}

// Answers of the firmware that cannot be trusted end the capture with nothing left behind.
TEST_F(MemoryMap, RefusesAnswersItCannotUse) {
  struct Case {
    const char* what;
    std::vector<MapAnswer> answers;
    EFI_STATUS expected;
  };
  const Case cases[] = {
      {"size query answers success", {{EFI_SUCCESS, 0, 40}}, EFI_LOAD_ERROR},
      {"size query fails otherwise", {{EFI_INVALID_PARAMETER, 400, 40}}, EFI_LOAD_ERROR},
      {"descriptor below the UEFI minimum", {{EFI_BUFFER_TOO_SMALL, 400, 24}}, EFI_LOAD_ERROR},
      {"descriptor size 0", {{EFI_BUFFER_TOO_SMALL, 400, 0}}, EFI_LOAD_ERROR},
      {"capacity wraps 32 bits", {{EFI_BUFFER_TOO_SMALL, 0xffffff00u, 40}}, EFI_LOAD_ERROR},
      {"descriptor size wraps 32 bits", {{EFI_BUFFER_TOO_SMALL, 400, 0x08000000u}}, EFI_LOAD_ERROR},
      {"map grew past the spare room", {{EFI_BUFFER_TOO_SMALL, 400, 40}, {EFI_BUFFER_TOO_SMALL, 1720, 40}},
       EFI_BUFFER_TOO_SMALL},
      {"fill reports more than the buffer", {{EFI_BUFFER_TOO_SMALL, 400, 40}, {EFI_SUCCESS, 1800, 40}},
       EFI_LOAD_ERROR},
      {"fill reports a smaller descriptor", {{EFI_BUFFER_TOO_SMALL, 400, 40}, {EFI_SUCCESS, 400, 16}},
       EFI_LOAD_ERROR},
  };
  for (const Case& c : cases) {
    for (bool publish : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (publish ? ", published" : ", private"));
      reset_firmware(no_ram(40));
      use_script(c.answers);
      memory_map_record* record = nullptr;
      EXPECT_EQ(capture_memory_map(&record, publish), c.expected);
      EXPECT_EQ(record, nullptr);
      EXPECT_TRUE(fw().pool_blocks().empty());
      EXPECT_EQ(fw().table(map_guid), nullptr);
      EXPECT_TRUE(fw().violations.empty());
    }
  }
}

TEST_F(MemoryMap, FailedPublicationFreesTheRecord) {
  add_ranges(fw(), 3);
  fw().fail_nth("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  memory_map_record* record = nullptr;
  EXPECT_EQ(capture_memory_map(&record, true), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(fw().pool_blocks().empty());
  fw().fail_nth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(capture_memory_map(&record, true), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(fw().call_count("InstallConfigurationTable"), 1);
  EXPECT_EQ(record, nullptr);
}

class Pages : public RoadTest {
 protected:
  Pages() : RoadTest(no_ram()) {}
};

TEST_F(Pages, ClaimBelowLimitAsksForTheLastUsableByte) {
  const struct {
    uint32_t limit, highest;
  } cases[] = {{0xffffffffu, 0xffffffffu}, {0xa0000000u, 0x9fffffffu}, {0x9fffffffu, 0x9fffffffu},
               {0x20000800u, 0x1fffffffu}};
  fw().add_memory(0x10000000, 0x10000, EfiConventionalMemory);
  for (const auto& c : cases) {
    road::PageCalls& calls = record_page_calls();
    uint32_t address = 0;
    ASSERT_EQ(claim_pages_below_limit(0x2001, &address, c.limit), EFI_SUCCESS);
    ASSERT_EQ(calls.allocations.size(), 1u);
    EXPECT_EQ(calls.allocations[0].how, AllocateMaxAddress);
    EXPECT_EQ(calls.allocations[0].address, c.highest) << std::hex << c.limit;
    EXPECT_EQ(calls.allocations[0].pages, 3u);
    EXPECT_EQ(fw().page_type(address), EfiLoaderData);
    release_page_span(0x2001, address);
  }
  EXPECT_EQ(fw().allocated_pages(), 0u);
}

TEST_F(Pages, ClaimFailureLeavesTheAddress) {
  uint32_t address = 0x1234;
  EXPECT_EQ(claim_pages_below_limit(0xffffffffu, &address, 0xffffffffu), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 0x1234u);
}

TEST_F(Pages, ReleaseFreesWholePages) {
  const struct {
    uint32_t size;
    uint64_t pages;  // 0: no call
  } cases[] = {{0, 0}, {1, 1}, {4096, 1}, {4097, 2}, {0xffffffffu, 0x100000}};
  fw().add_memory(0x40000000, 0x100000, EfiConventionalMemory);
  for (const auto& c : cases) {
    road::PageCalls& calls = record_page_calls();
    uint64_t address = 0x40000000;
    if (c.pages) {
      ASSERT_EQ(fw().allocate_pages(AllocateAddress, EfiLoaderData, c.pages, &address), EFI_SUCCESS);
    }
    release_page_span(c.size, 0x40000000);
    if (c.pages == 0) {
      EXPECT_TRUE(calls.frees.empty());
    } else {
      ASSERT_EQ(calls.frees.size(), 1u);
      EXPECT_EQ(calls.frees[0].pages, c.pages);
    }
    EXPECT_EQ(fw().allocated_pages(), 0u);
  }
  EXPECT_TRUE(fw().violations.empty());
}

struct FitRange {
  uint64_t start, pages;
  uint32_t type;
  uint64_t attribute;
};
struct FitCase {
  const char* what;
  std::vector<FitRange> ranges;
  uint32_t size, alignment, lowest;
  EFI_STATUS status;
  uint32_t address;
  bool highest_first = false;  // the firmware lists its map from the highest address down
};

TEST_F(Pages, FirstFitTakesTheFirstRangeThatFits) {
  const uint64_t wb = EFI_MEMORY_WB;
  const FitCase cases[] = {
      {"alignment 0 is a page", {{0x80001000, 0x10, EfiConventionalMemory, wb}}, 0x1000, 0, 0, EFI_SUCCESS, 0x80001000},
      {"alignment 8 is a page", {{0x80001000, 0x10, EfiConventionalMemory, wb}}, 0x1000, 8, 0, EFI_SUCCESS, 0x80001000},
      {"2 MiB inside the range", {{0x80001000, 0x400, EfiConventionalMemory, wb}}, 0x200000, 0x200000, 0,
       EFI_SUCCESS, 0x80200000},
      {"aligned start leaves too little", {{0x80001000, 0x400, EfiConventionalMemory, wb}}, 0x202000, 0x200000, 0,
       EFI_NOT_FOUND, 0},
      {"lowest address inside the range",
       {{0x80000000, 0x1000, EfiConventionalMemory, wb}}, 0x1000, 0x10000, 0x80012345, EFI_SUCCESS, 0x80020000},
      {"first in map order, not the best",
       {{0x80000000, 0x100, EfiConventionalMemory, wb}, {0x90000000, 0x10, EfiConventionalMemory, wb}}, 0x10000,
       0x1000, 0, EFI_SUCCESS, 0x80000000},
      {"other types are passed over",
       {{0x80000000, 0x100, EfiBootServicesData, wb}, {0x90000000, 0x100, EfiConventionalMemory, wb}}, 0x10000,
       0x1000, 0, EFI_SUCCESS, 0x90000000},
      {"hot-pluggable memory is never chosen",
       {{0x80000000, 0x100, EfiConventionalMemory, wb | EFI_MEMORY_HOT_PLUGGABLE}}, 0x1000, 0x1000, 0,
       EFI_NOT_FOUND, 0},
      {"too few pages", {{0x80000000, 0x1, EfiConventionalMemory, wb}}, 0x1001, 0x1000, 0, EFI_NOT_FOUND, 0},
      {"nothing that reaches past 4 GiB",
       {{0xffe00000, 0x300, EfiConventionalMemory, wb}, {0x100200000ull, 0x10000, EfiConventionalMemory, wb}},
       0x280000, 0x1000, 0, EFI_NOT_FOUND, 0},
      {"ending exactly at 4 GiB fits", {{0xfff00000, 0x200, EfiConventionalMemory, wb}}, 0x100000, 0x1000, 0,
       EFI_SUCCESS, 0xfff00000},
      {"aligned past 4 GiB", {{0xfff00000, 0x200, EfiConventionalMemory, wb}}, 0x1000, 0x200000, 0,
       EFI_NOT_FOUND, 0},
      {"a size near 4 GiB does not wrap", {{0x80000000, 0x100, EfiConventionalMemory, wb}}, 0xfffff001u, 0x1000,
       0, EFI_NOT_FOUND, 0},
      {"map order, not address order",
       {{0x80000000, 0x100, EfiConventionalMemory, wb}, {0x90000000, 0x100, EfiConventionalMemory, wb}}, 0x10000,
       0x1000, 0, EFI_SUCCESS, 0x90000000, true},
      {"memory above 4 GiB listed first is passed over",
       {{0x80000000, 0x100, EfiConventionalMemory, wb}, {0x100000000ull, 0x100, EfiConventionalMemory, wb}},
       0x10000, 0x1000, 0, EFI_SUCCESS, 0x80000000, true},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware(no_ram());
    for (const FitRange& r : c.ranges) ASSERT_TRUE(fw().add_memory(r.start, r.pages, r.type, r.attribute));
    if (c.highest_first) {
      fw().map_order = [](const fake_uefi::MemoryRange& a, const fake_uefi::MemoryRange& b) {
        return a.start > b.start;
      };
    }
    uint32_t address = 0xdead0000;
    EXPECT_EQ(first_fit_pages_above(c.size, c.alignment, &address, c.lowest), c.status);
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(address, c.address);
      EXPECT_EQ(fw().allocated_pages(EfiLoaderData), (uint64_t{c.size} + 4095) / 4096);
    } else {
      EXPECT_EQ(address, 0xdead0000u);
      EXPECT_EQ(fw().allocated_pages(), 0u);
    }
    EXPECT_TRUE(fw().pool_blocks().empty()) << "the private map is freed";
  }
}

TEST_F(Pages, FirstFitGoesOnWhenACandidateIsRefused) {
  fw().add_memory(0x80000000, 0x10, EfiConventionalMemory);
  fw().add_memory(0x90000000, 0x10, EfiConventionalMemory);
  fw().fail_nth("AllocatePages", 1, EFI_NOT_FOUND);
  uint32_t address = 0;
  ASSERT_EQ(first_fit_pages_above(0x2000, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x90000000u);
  fw().fail_nth("AllocatePages", 1, EFI_NOT_FOUND);
  fw().fail_nth("AllocatePages", 2, EFI_NOT_FOUND);
  EXPECT_EQ(first_fit_pages_above(0x2000, 0x1000, &address, 0), EFI_NOT_FOUND);
  fw().fail_nth("GetMemoryMap", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(first_fit_pages_above(0x2000, 0x1000, &address, 0), EFI_LOAD_ERROR);
  EXPECT_TRUE(fw().pool_blocks().empty());
}

class MoveImage : public RoadTest {};

TEST_F(MoveImage, CopiesToThePreferredAddressOrByFirstFit) {
  uint64_t old = 0;
  ASSERT_EQ(fw().allocate_pages(AllocateAnyPages, EfiLoaderData, 2, &old), EFI_SUCCESS);
  std::memset(fake_uefi::host_pointer(old), 0xa5, 0x1800);
  uint32_t image = static_cast<uint32_t>(old);
  uint32_t preferred = static_cast<uint32_t>(fw().ram_base() + 0x100000);
  ASSERT_EQ(move_image_to_new_pages(&image, 0x1800, 0x3000, preferred, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(image, preferred);
  EXPECT_EQ(static_cast<uint8_t*>(fake_uefi::host_pointer(image))[0x17ff], 0xa5);
  EXPECT_EQ(fw().page_type(old), EfiLoaderData) << "the old pages are kept";

  // The preferred address is taken now: first fit above the lowest address.
  uint32_t again = static_cast<uint32_t>(old);
  uint32_t lowest = static_cast<uint32_t>(fw().ram_base() + 0x400000);
  ASSERT_EQ(move_image_to_new_pages(&again, 0x1800, 0x3000, preferred, 0x10000, lowest), EFI_SUCCESS);
  EXPECT_EQ(again, lowest);
  EXPECT_TRUE(messages().empty());
}

TEST_F(MoveImage, RefusesBadArgumentsAndReportsNoMemory) {
  uint32_t image = static_cast<uint32_t>(fw().ram_base());
  EXPECT_EQ(move_image_to_new_pages(nullptr, 1, 1, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_image_to_new_pages(&image, 0, 1, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(move_image_to_new_pages(&image, 2, 1, 0, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(fw().calls().empty());
  EXPECT_EQ(move_image_to_new_pages(&image, 0x1000, 0x20000000, 0x1000, 0x1000, 0), EFI_NOT_FOUND);
  EXPECT_EQ(messages(), std::vector<std::string>{"ERROR: Failed to allocate usable memory for kernel."});
  EXPECT_EQ(image, static_cast<uint32_t>(fw().ram_base()));
}

}  // namespace
