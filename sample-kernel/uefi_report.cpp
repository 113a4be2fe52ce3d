// Report hook for kernels started through the EFI stub (r1 = 0xffffffff and a tree whose
// "/chosen" names the EFI system table): the hand-off as uefi_check_handoff finds it.
//   zarvo-sample: uefi.chosen=ok uefi.system-table=0x... uefi.bootargs=...
//   zarvo-sample: uefi.memmap=ok uefi.memmap.start=0x... uefi.memmap.size=0x... ...
//   zarvo-sample: uefi.kernel_base=0x... uefi.vamap=virtual|identity|failed|none ...
//   zarvo-sample: uefi.cpu.entry-cpsr=0x... ... uefi.reservations=0x... [uefi.model=...]
//   zarvo-sample: uefi.ok=1            or            uefi.error=<first failed check>
// A kernel entered with r1 = 0xffffffff by another loader (QEMU's own) gets only
// "uefi.handoff=none".
#include "sample-kernel/uefi_check.h"

#pragma GCC visibility push(hidden)
extern "C" {
extern uint8_t sample_stack_end[];
}
#pragma GCC visibility pop

namespace {

constexpr uint32_t uefi_machine_type = 0xffffffff;

// The MMU is off: physical addresses are used as they are, below 4 GiB.
const uint8_t* physical(void*, uint64_t address, uint32_t length) {
  if (address > 0xffffffffull || length > 0xffffffffull - address + 1) return nullptr;
  return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
}

const char* status(const uefi_check_result& r, const char* name) {
  return r.error != nullptr && text_equal(r.error, name) ? "bad" : "ok";
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void report_uefi_handoff(const sample_boot& boot) {
  if (boot.registers.r1 != uefi_machine_type) return;
  uefi_check_result r;
  bool handoff = false;
  if (boot.has_tree) {
    uefi_check_input in = {&boot.tree,
                           boot.registers.r2,
                           boot.registers.entry,
                           static_cast<uint32_t>(reinterpret_cast<uintptr_t>(sample_stack_end)),
                           boot.registers.cpsr & 0x1f,
                           {physical, nullptr}};
    handoff = uefi_check_handoff(in, r);
  }
  if (!handoff) {
    report_line_text("uefi.handoff", "none");
    return;
  }

  report_begin();
  report_field_text("uefi.chosen", status(r, "chosen"));
  report_field("uefi.system-table", static_cast<uint32_t>(r.system_table));
  if (r.bootargs_length != 0) report_field_bytes("uefi.bootargs", r.bootargs, r.bootargs_length);
  report_field("uefi.bootargs-length", r.bootargs_length);
  report_end();

  report_begin();
  report_field_text("uefi.memmap", status(r, "memmap"));
  report_field("uefi.memmap.start", static_cast<uint32_t>(r.mmap_start));
  report_field("uefi.memmap.size", r.mmap_size);
  report_field("uefi.memmap.desc-size", r.desc_size);
  report_field("uefi.memmap.version", r.desc_version);
  report_field("uefi.memmap.count", r.count);
  report_end();

  report_begin();
  report_field("uefi.kernel_base", r.kernel_base);
  report_field_text("uefi.kernel-region", status(r, "kernel-region"));
  report_field("uefi.runtime.count", r.runtime_count);
  report_field_text("uefi.vamap", uefi_vamap_name(r.vamap));
  report_field_text("uefi.vamap.expected", r.vamap_expected_identity ? "identity" : "virtual");
  report_field("uefi.novamap", r.novamap_requested ? 1 : 0);
  if (r.rt_properties_table) report_field("uefi.rt-supported", r.rt_supported);
  report_end();

  report_begin();
  report_field_text("uefi.systab", status(r, "system-table"));
  report_field("uefi.tables", r.table_count);
  report_field_text("uefi.memreserve-record", status(r, "memreserve-record"));
  report_field_text("uefi.cpu-state-record", status(r, "cpu-state-record"));
  report_field_text("uefi.memmap-record", status(r, "memmap-record"));
  report_end();

  report_begin();
  report_field("uefi.cpu.entry-cpsr", r.cpu_state[0]);
  report_field("uefi.cpu.entry-sctlr", r.cpu_state[1]);
  report_field("uefi.cpu.exit-cpsr", r.cpu_state[2]);
  report_field("uefi.cpu.exit-sctlr", r.cpu_state[3]);
  report_end();

  report_begin();
  report_field("uefi.reservations", r.reservations);
  if (r.model_length != 0) report_field_bytes("uefi.model", r.model, r.model_length);
  report_end();

  if (r.error == nullptr) {
    report_line_text("uefi.ok", "1");
  } else {
    report_line_text("uefi.error", r.error);
  }
}

SAMPLE_REPORT_HOOK(30, report_uefi_handoff);
