// The TPM event log handed to the kernel: a copy of the firmware's log taken while boot
// services still exist, with its format and the size of the final-events table at that time.
#ifndef ZARVO_STUB_TPM_LOG_H
#define ZARVO_STUB_TPM_LOG_H

#include <cstdint>

#include "stub/efi.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

// Published under event_log_handoff_guid in EfiACPIReclaimMemory pool of log_size + 12 bytes:
// the header, the log_size bytes of the log, then three zero bytes.
struct __attribute__((packed)) event_log_record {
  uint32_t log_size;
  uint32_t final_events_size;  // bytes of the final-events table's events at the copy
  uint8_t format;              // 1 TCG 1.2, 2 crypto-agile
};  // the log follows at offset 9
static_assert(sizeof(event_log_record) == 9);
constexpr uint32_t event_log_record_spare = 12;  // header and the three trailing zeros

// Offsets into the events of a log, as the TCG PC Client Platform Firmware Profile has them.
constexpr uint32_t tcg_event_header_size = 32;        // TCG_PCR_EVENT up to its data
constexpr uint32_t tcg_event_size_offset = 28;        // TCG_PCR_EVENT.EventSize
constexpr uint32_t spec_id_algorithm_count_offset = 56;  // of the Spec ID event
constexpr uint32_t spec_id_algorithm_table_offset = 60;
constexpr uint32_t crypto_agile_digests_offset = 12;  // TCG_PCR_EVENT2 after its digest count
constexpr uint32_t final_events_offset = 16;          // events of a final-events table

// Asks the TCG2 (else the confidential-computing) protocol for its log and publishes a copy.
EFI_STATUS find_tpm_event_log();
void publish_tpm_event_log(uint8_t format, EFI_PHYSICAL_ADDRESS location,
                           EFI_PHYSICAL_ADDRESS last_entry, BOOLEAN truncated,
                           const void* final_events_table);

// Size of the crypto-agile event at `event`, checked against the Spec ID event `first`, of
// which `first_bytes` bytes may be read. 0 when a check fails or the size does not fit 32
// bits.
uint32_t crypto_agile_event_size(const uint8_t* event, const uint8_t* first, uint32_t first_bytes);

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
