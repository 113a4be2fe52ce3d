// Report hook: the processor's main ID, so that a report names the processor it ran on.
// Also the smallest example of a hook: one file, one function, one SAMPLE_REPORT_HOOK line.
#include "sample-kernel/sample.h"

extern "C" {

static uint32_t read_midr() {
  uint32_t midr;
  asm volatile("mrc p15, 0, %0, c0, c0, 0" : "=r"(midr));
  return midr;
}

void report_cpu_id(const sample_boot& boot) {
  if ((boot.registers.cpsr & 0x1f) == 0x10) return;  // User mode cannot read it
  report_line("cpu.midr", read_midr());
}
}

SAMPLE_REPORT_HOOK(00, report_cpu_id);
