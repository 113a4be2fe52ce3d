// The processor state the firmware ran the stub in, handed to the kernel as a configuration
// table: once when the boot sequence starts, once after boot services have ended.
#ifndef ZARVO_STUB_CPU_STATE_H
#define ZARVO_STUB_CPU_STATE_H

#include <cstdint>

#include "stub/efi.h"

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

struct cpu_state_record {
  uint32_t entry_cpsr;
  uint32_t entry_control;  // HSCTLR in HYP mode, else SCTLR
  uint32_t exit_cpsr;
  uint32_t exit_control;
};
static_assert(sizeof(cpu_state_record) == 16);

// The published record; null until record_entry_cpu_state allocates it.
extern cpu_state_record* current_cpu_state_record;
extern EFI_GUID cpu_state_table_guid;  // cpu_state_handoff_guid, in ".data"

// Publishes the entry half and refuses processors without the long-descriptor format.
EFI_STATUS record_entry_cpu_state();
// Completes the record after the exit from boot services; calls no firmware service.
void record_exit_cpu_state();

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
