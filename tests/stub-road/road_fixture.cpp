#include "road_fixture.h"

#include <cstring>

namespace road {
namespace {

PageCalls* active_page_calls = nullptr;
EFI_STATUS(EFIAPI* original_allocate_pages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
EFI_STATUS(EFIAPI* original_free_pages)(EFI_PHYSICAL_ADDRESS, UINTN);

EFI_STATUS EFIAPI recording_allocate_pages(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS* memory) {
  active_page_calls->allocations.push_back({how, *memory, pages});
  return original_allocate_pages(how, type, pages, memory);
}

EFI_STATUS EFIAPI recording_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  active_page_calls->frees.push_back({AllocateAnyPages, memory, pages});
  return original_free_pages(memory, pages);
}

PageCalls recorded;

}  // namespace

void reset_stub_globals(EFI_SYSTEM_TABLE* system_table) {
  firmware_system_table = system_table;
  stub_option_flags = initial_option_flags;
  message_threshold = initial_message_threshold;
  device_path_from_text_cache = nullptr;
  current_cpu_state_record = nullptr;
  fake_cpu_registers = initial_fake_cpu;
  last_handoff_entry_call = {0, 0, 0};
  handoff_entry_calls = 0;
  handoff_entry_continuation = nullptr;
}

RoadTest::RoadTest(const fake_uefi::Options& options) { reset_firmware(options); }

RoadTest::~RoadTest() {
  active_page_calls = nullptr;
  firmware.reset();
}

void RoadTest::reset_firmware(const fake_uefi::Options& options) {
  firmware.reset();
  firmware = std::make_unique<fake_uefi::Firmware>(options);
  reset_stub_globals(firmware->system_table());
}

std::vector<std::string> RoadTest::messages() const { return firmware->console_messages(); }

PageCalls& RoadTest::record_page_calls() {
  recorded = PageCalls();
  active_page_calls = &recorded;
  if (firmware->boot_services()->AllocatePages != recording_allocate_pages) {
    original_allocate_pages = firmware->boot_services()->AllocatePages;
    original_free_pages = firmware->boot_services()->FreePages;
  }
  firmware->boot_services()->AllocatePages = recording_allocate_pages;
  firmware->boot_services()->FreePages = recording_free_pages;
  return recorded;
}

std::vector<uint8_t> bytes_of(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace road
