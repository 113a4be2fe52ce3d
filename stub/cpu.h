// The processor registers the stub reads. In the image they are read with MRS/MRC; host
// builds read the settable values of fake_cpu_registers instead.
#ifndef ZARVO_STUB_CPU_H
#define ZARVO_STUB_CPU_H

#include <cstdint>

constexpr uint32_t cpsr_mode_mask = 0x1f;
constexpr uint32_t cpsr_mode_svc = 0x13;
constexpr uint32_t cpsr_mode_hyp = 0x1a;
constexpr uint32_t sctlr_mmu_enable = 0x1;

#if ZARVO_IMAGE

inline uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}
inline uint32_t read_sctlr() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
  return value;
}
// Only in HYP mode: the register is undefined elsewhere.
inline uint32_t read_hsctlr() {
  uint32_t value;
  asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
  return value;
}
inline uint32_t read_id_mmfr0() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
  return value;
}

#else

// Registers as a test sets them; initially a Cortex-A15 in SVC mode with the MMU on, as EDK2
// starts an application.
struct cpu_registers {
  uint32_t cpsr;
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
  unsigned hsctlr_reads;  // reads of HSCTLR, which only HYP mode may make
};
constexpr cpu_registers initial_fake_cpu = {0x600001d3u, 0x00c5187du, 0x30c50830u, 0x10201105u, 0};
extern cpu_registers fake_cpu_registers;

inline uint32_t read_cpsr() { return fake_cpu_registers.cpsr; }
inline uint32_t read_sctlr() { return fake_cpu_registers.sctlr; }
inline uint32_t read_hsctlr() {
  ++fake_cpu_registers.hsctlr_reads;
  return fake_cpu_registers.hsctlr;
}
inline uint32_t read_id_mmfr0() { return fake_cpu_registers.id_mmfr0; }

#endif

#endif
