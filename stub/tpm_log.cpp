// TPM event log hand-off: the firmware's log, copied for the kernel while boot services last.
//
// Everything read here comes from the firmware: the log's location and last entry, the events
// themselves and the final-events table. No read leaves the bytes an event states for itself,
// the Spec ID event is read only inside the log, and every size is summed without wrapping.
#include "stub/tpm_log.h"

#include "lib/string.h"
#include "stub/log.h"
#include "stub/stub.h"

namespace {

constexpr uint8_t spec_id_signature[16] = {'S', 'p', 'e', 'c', ' ', 'I', 'D', ' ',
                                           'E', 'v', 'e', 'n', 't', '0', '3', 0};
constexpr uint32_t ev_no_action = 3;

uint32_t read_u32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

uint16_t read_u16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

// The address can be reached through a pointer of this build.
bool addressable(uint64_t address) { return address <= UINTPTR_MAX; }

// The number of algorithms of a valid Spec ID event, or 0.
uint32_t spec_id_algorithms(const uint8_t* first, uint32_t first_bytes) {
  if (first_bytes < spec_id_algorithm_table_offset) return 0;
  if (read_u32(first) != 0 || read_u32(first + 4) != ev_no_action) return 0;
  for (uint32_t i = 0; i < 20; ++i) {
    if (first[8 + i] != 0) return 0;
  }
  if (memcmp(first + tcg_event_header_size, spec_id_signature, sizeof spec_id_signature) != 0) {
    return 0;
  }
  // The algorithm table must lie inside the bytes known to be log.
  uint32_t count = read_u32(first + spec_id_algorithm_count_offset);
  if (count == 0 || (first_bytes - spec_id_algorithm_table_offset) / 4 < count) return 0;
  return count;
}

// Digest size of an algorithm in the Spec ID event's table (first entry wins), or -1.
int32_t digest_size(const uint8_t* first, uint32_t algorithms, uint16_t id) {
  const uint8_t* entry = first + spec_id_algorithm_table_offset;
  for (uint32_t i = 0; i < algorithms; ++i, entry += 4) {
    if (read_u16(entry) == id) return read_u16(entry + 2);
  }
  return -1;
}

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t* event, const uint8_t* first, uint32_t first_bytes) {
  uint32_t algorithms = spec_id_algorithms(first, first_bytes);
  if (algorithms == 0 || read_u32(event + 8) != algorithms) return 0;

  // Summed in 64 bits: an event whose size does not fit 32 bits is refused, not wrapped.
  uint64_t offset = crypto_agile_digests_offset;
  for (uint32_t i = 0; i < algorithms; ++i) {
    int32_t size = digest_size(first, algorithms, read_u16(event + offset));
    if (size < 0) return 0;
    offset += 2 + static_cast<uint32_t>(size);
    if (offset > UINT32_MAX) return 0;
  }
  uint32_t event_type = read_u32(event + 4);
  uint32_t event_size = read_u32(event + offset);
  if (event_type == 0 && event_size == 0) return 0;
  const uint64_t size = offset + 4 + event_size;
  return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

void publish_tpm_event_log(uint8_t format, EFI_PHYSICAL_ADDRESS location,
                           EFI_PHYSICAL_ADDRESS last_entry, BOOLEAN, const void* final_events_table) {
  // The log must lie where the stub can address it, and its last event at or after its start.
  if (!addressable(location) || !addressable(last_entry)) return;
  if (last_entry != 0 && last_entry < location) return;
  const uint8_t* log = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(location));

  uint32_t log_size = 0;
  if (last_entry != 0) {
    if (last_entry - location > UINT32_MAX) return;
    const uint32_t before_last = static_cast<uint32_t>(last_entry - location);
    const uint8_t* last = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(last_entry));
    uint64_t last_size = 0;
    if (format == EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) {
      last_size = tcg_event_header_size + static_cast<uint64_t>(read_u32(last + tcg_event_size_offset));
    } else {
      // The Spec ID event comes before the last one: only those bytes are known to be log.
      last_size = crypto_agile_event_size(last, log, before_last);
    }
    // A last event that would carry the record past 32 bits, or the log past the address
    // space, is left out like an invalid one.
    const uint64_t end = static_cast<uint64_t>(before_last) + last_size;
    if (end + event_log_record_spare > UINT32_MAX || (end != 0 && end - 1 > UINTPTR_MAX - location)) {
      last_size = 0;
    }
    if (static_cast<uint64_t>(before_last) + event_log_record_spare > UINT32_MAX) return;
    log_size = before_last + static_cast<uint32_t>(last_size);
  }

  const uint32_t record_size = log_size + event_log_record_spare;
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  uint8_t* record = nullptr;
  EFI_STATUS status =
      bs->AllocatePool(EfiACPIReclaimMemory, record_size, reinterpret_cast<void**>(&record));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  memset(record, 0, record_size);
  const uint32_t log_offset = sizeof(event_log_record);
  if (log_size != 0) memcpy(record + log_offset, log, log_size);

  // The final events are checked against the Spec ID event of the copy, which holds only
  // log_size bytes: an empty or short copy validates nothing.
  uint32_t final_events_size = 0;
  if (final_events_table != nullptr) {
    const auto* table = static_cast<const uint8_t*>(final_events_table);
    const int32_t count = static_cast<int32_t>(read_u32(table + 8));
    const uint8_t* event = table + final_events_offset;
    for (int32_t i = 0; i < count; ++i) {
      uint32_t size = crypto_agile_event_size(event, record + log_offset, log_size);
      if (size == 0 || size > UINT32_MAX - final_events_size) break;
      final_events_size += size;
      event += size;
    }
  }

  auto* header = reinterpret_cast<event_log_record*>(record);
  header->log_size = log_size;
  header->final_events_size = final_events_size;
  header->format = format;

  const EFI_GUID guid = event_log_handoff_guid;
  if (bs->InstallConfigurationTable(&guid, record) != EFI_SUCCESS) bs->FreePool(record);
}

EFI_STATUS find_tpm_event_log() {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  EFI_PHYSICAL_ADDRESS location = 0;
  EFI_PHYSICAL_ADDRESS last_entry = 0;
  BOOLEAN truncated = 0;
  uint8_t format = 0;
  const void* final_events = nullptr;

  const EFI_GUID tcg2_guid = EFI_TCG2_PROTOCOL_GUID;
  const EFI_GUID cc_guid = EFI_CC_MEASUREMENT_PROTOCOL_GUID;
  EFI_TCG2_PROTOCOL* tcg2 = nullptr;
  EFI_CC_MEASUREMENT_PROTOCOL* cc = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&tcg2_guid, nullptr, reinterpret_cast<void**>(&tcg2));
  if (status == EFI_SUCCESS && tcg2 != nullptr) {
    status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry,
                               &truncated);
    if (status == EFI_SUCCESS && location != 0) {
      format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
      final_events = find_configuration_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      // Nothing of the refused call is kept for the older format.
      location = 0;
      last_entry = 0;
      status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry,
                                 &truncated);
      if (status != EFI_SUCCESS) return status;
      format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
    }
  } else {
    status = bs->LocateProtocol(&cc_guid, nullptr, reinterpret_cast<void**>(&cc));
    if (status != EFI_SUCCESS || cc == nullptr) return status != EFI_SUCCESS ? status : EFI_NOT_FOUND;
    status = cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    if (status != EFI_SUCCESS) return status;
    format = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
    final_events = find_configuration_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
  }
  if (location == 0) return EFI_NOT_FOUND;
  publish_tpm_event_log(format, location, last_entry, truncated, final_events);
  return EFI_SUCCESS;
}
