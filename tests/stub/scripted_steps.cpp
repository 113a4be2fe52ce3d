// Scripted stand-ins for the steps of the boot sequence that other parts of the stub own.
// They call no firmware service through the tables (so the fault sweep covers only the
// spine's own calls) and record what they were given.
#include "tests/stub/stub_test.h"

// Holds both the scripted results and what the steps saw. Assigning a new step_script in
// reset_stub_state clears both, so each StubTest starts with no recorded steps.
step_script script;

namespace {

// Storage behind the display_info_record pointer. It is created and deleted under this type, so
// the casts in the alloc and free functions must change together.
struct display_stand_in {
  uint8_t bytes[64];
};

}  // namespace

EFI_STATUS reserve_kernel_region(uint32_t* kernel_image_address, uint32_t* reserve_addr,
                                 uint32_t* reserve_size) {
  script.steps.push_back("reserve_kernel_region");
  // A scripted failure returns before anything is allocated and leaves the three outputs
  // unwritten.
  if (script.reserve_status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: scripted placement failure\n");
    return script.reserve_status;
  }
  uint64_t address = 0;
  if (fake_uefi::Firmware::current().allocate_pages(AllocateAnyPages, EfiLoaderData,
                                                    kernel_reservation_size >> 12, &address) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  // Kept so that a test can compare it with later steps. With the default offset 0x8000, a
  // reservation at 0x100000 gives the kernel image address 0x108000.
  script.reserve_addr = static_cast<uint32_t>(address);
  *reserve_addr = script.reserve_addr;
  *kernel_image_address = script.reserve_addr + script.kernel_offset;
  *reserve_size = kernel_reservation_size;
  return EFI_SUCCESS;
}

void release_page_span(uint32_t size, uint32_t address) {
  script.steps.push_back("release_page_span");
  script.released.emplace_back(size, address);
  // Rounds up to whole 4 KiB pages: 4096 bytes give 1 page, 4097 give 2. The 64-bit sum cannot
  // wrap for sizes near UINT32_MAX.
  fake_uefi::Firmware::current().free_pages(address, (uint64_t(size) + 4095) >> 12);
}

EFI_STATUS record_entry_cpu_state() {
  script.steps.push_back("record_entry_cpu_state");
  return script.cpu_state_status;
}

display_info_record* display_info_table_alloc() {
  script.steps.push_back("display_info_table_alloc");
  auto* record = reinterpret_cast<display_info_record*>(new display_stand_in{});
  fake_uefi::Firmware::current().set_table(display_info_handoff_guid, record);
  return record;
}

EFI_STATUS configure_display_from_gop(display_info_record*, const EFI_GUID*, UINTN bytes) {
  script.steps.push_back("configure_display_from_gop");
  script.display_handle_bytes = bytes;
  return script.configure_display_status;
}

void display_info_table_free(display_info_record* record) {
  // A null record gets its own step name, so a test can tell that call apart; it frees nothing.
  script.steps.push_back(record ? "display_info_table_free" : "display_info_table_free(null)");
  if (record == nullptr) return;
  // The table entry goes before the memory does, so the firmware never lists a deleted record.
  fake_uefi::Firmware::current().set_table(display_info_handoff_guid, nullptr);
  delete reinterpret_cast<display_stand_in*>(record);
}

EFI_STATUS find_tpm_event_log() {
  script.steps.push_back("find_tpm_event_log");
  return EFI_UNSUPPORTED;
}

EFI_STATUS prepare_initrd(EFI_LOADED_IMAGE_PROTOCOL*, uint32_t soft, uint32_t hard, initrd_record** out) {
  // The step name records whether the caller asked for the record; *out itself is never written.
  script.steps.push_back(out ? "prepare_initrd(out)" : "prepare_initrd");
  script.initrd_soft_limit = soft;
  script.initrd_hard_limit = hard;
  return EFI_NOT_FOUND;
}

EFI_STATUS publish_random_seed() {
  script.steps.push_back("publish_random_seed");
  return EFI_NOT_FOUND;
}

EFI_STATUS complete_boot_handoff(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, uint32_t kernel_image_address,
                                 const char* command_line) {
  script.steps.push_back("complete_boot_handoff");
  script.kernel_image_address = kernel_image_address;
  // A std::string cannot be assigned a null pointer, and the marker keeps null distinct from an
  // empty command line.
  script.handoff_command_line = command_line ? command_line : "(null)";
  // Copied at the moment of the call, so later changes to the flags do not alter what the test
  // sees.
  script.skip_virtual_map_at_handoff = stub_option_flags.skip_virtual_map;
  if (script.handoff_status != EFI_SUCCESS)
    stub_log(STUB_ERR "ERROR: scripted hand-off failure\n");
  return script.handoff_status;
}

void parse_video_request(const char* items) {
  // Goes to its own list and not to steps, so expected step sequences do not contain it. The text
  // is copied, so the caller may reuse its buffer.
  script.video_requests.push_back(items);
}
