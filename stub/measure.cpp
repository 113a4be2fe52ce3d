// Measurement of what the stub hands the kernel: PCR 9 (or the matching measurement register
// of a confidential-computing platform) and a tagged event naming the data.
#include <cstdint>

#include "lib/string.h"
#include "stub/log.h"
#include "stub/stub.h"

const tagged_event_descriptor tagged_event_descriptor_table[2] = {
    {9, 0x8f3b22ec, 13, "Zarvo initrd"},
    {9, 0x8f3b22ed, 26, "LOADED_IMAGE::LoadOptions"},
};

namespace {

constexpr uint32_t tagged_event_header_bytes = 26;  // Size, header, tag id, tag data size

void put_u32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put_u16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }

}  // namespace

EFI_STATUS extend_pcr_with_tagged_event(uintptr_t address, uint32_t size, uint32_t row) {
  const tagged_event_descriptor& descriptor = tagged_event_descriptor_table[row];
  const uint32_t length = descriptor.description_length;
  const uint32_t event_size = length > UINT32_MAX - tagged_event_header_bytes
                                  ? UINT32_MAX
                                  : tagged_event_header_bytes + length;
  EFI_BOOT_SERVICES* bs = efi_boot_services();

  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
  uint32_t index = descriptor.pcr_index;
  EFI_STATUS status;
  const EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
  bs->LocateProtocol(&tcg2_guid, nullptr, reinterpret_cast<void**>(&tcg2));
  if (tcg2 == nullptr) {
    const EFI_GUID cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
    bs->LocateProtocol(&cc_guid, nullptr, reinterpret_cast<void**>(&cc));
    if (cc == nullptr) return EFI_UNSUPPORTED;
    status = cc->MapPcrToMrIndex(cc, descriptor.pcr_index, &index);
    if (status != EFI_SUCCESS) goto failed;
  }

  {
    uint8_t* event = nullptr;
    status = bs->AllocatePool(EfiLoaderData, event_size, reinterpret_cast<void**>(&event));
    if (status != EFI_SUCCESS) goto failed;
    put_u32(event + 0, event_size);
    put_u32(event + 4, 14);
    put_u16(event + 8, EFI_TCG2_EVENT_HEADER_VERSION);
    put_u32(event + 10, index);
    put_u32(event + 14, EV_EVENT_TAG);
    put_u32(event + 18, descriptor.event_id);
    put_u32(event + 22, length);
    memcpy(event + 26, descriptor.description, length);

    auto* tcg_event = reinterpret_cast<EFI_TCG2_EVENT*>(event);
    if (tcg2 != nullptr)
      status = tcg2->HashLogExtendEvent(tcg2, 0, address, size, tcg_event);
    else
      status = cc->HashLogExtendEvent(cc, 0, address, size, tcg_event);
    bs->FreePool(event);
    if (status == EFI_SUCCESS) return EFI_SUCCESS;
  }

failed:
  stub_log(STUB_WARN "WARNING: Failed to measure data for event %d: 0x%lx\n", row, status);
  return status;
}
