// The processor-state record and the check for the long-descriptor translation format.
#include "stub/cpu_state.h"

#include "stub/cpu.h"
#include "stub/log.h"
#include "stub/stub.h"

STUB_DATA cpu_state_record* current_cpu_state_record = nullptr;
STUB_DATA EFI_GUID cpu_state_table_guid = cpu_state_handoff_guid;

namespace {

bool in_hyp_mode(uint32_t cpsr) { return (cpsr & cpsr_mode_mask) == cpsr_mode_hyp; }

// The control register of the mode in `cpsr`: HSCTLR may only be read in HYP mode.
uint32_t control_register_of(uint32_t cpsr) { return in_hyp_mode(cpsr) ? read_hsctlr() : read_sctlr(); }

// ID_MMFR0 bits 3:0 as a signed number; 5 is the first value with the long-descriptor format.
bool has_long_descriptors(uint32_t id_mmfr0) {
  int32_t vmsa = static_cast<int32_t>(id_mmfr0 << 28) >> 28;
  return vmsa >= 5;
}

}  // namespace

EFI_STATUS record_entry_cpu_state() {
  uint32_t cpsr = read_cpsr();
  uint32_t control = control_register_of(cpsr);
  stub_log(STUB_INFO "Entering in %s mode with MMU %sabled\n", in_hyp_mode(cpsr) ? "HYP" : "SVC",
           (control & sctlr_mmu_enable) != 0 ? "en" : "dis");

  EFI_BOOT_SERVICES* boot = efi_boot_services();
  void* block = nullptr;
  EFI_STATUS status = boot->AllocatePool(EfiLoaderData, sizeof(cpu_state_record), &block);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: allocate_pool() failed\n");
    return status;
  }
  current_cpu_state_record = static_cast<cpu_state_record*>(block);
  current_cpu_state_record->entry_cpsr = cpsr;
  current_cpu_state_record->entry_control = control;

  status = boot->InstallConfigurationTable(&cpu_state_table_guid, current_cpu_state_record);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: install_configuration_table() failed\n");
    boot->FreePool(current_cpu_state_record);
    return status;
  }

  if (!has_long_descriptors(read_id_mmfr0())) {
    stub_log(STUB_ERR "ERROR: This LPAE kernel is not supported by your CPU\n");
    boot->InstallConfigurationTable(&cpu_state_table_guid, nullptr);
    boot->FreePool(current_cpu_state_record);
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

void record_exit_cpu_state() {
  uint32_t cpsr = read_cpsr();
  current_cpu_state_record->exit_cpsr = cpsr;
  current_cpu_state_record->exit_control = control_register_of(cpsr);
}
