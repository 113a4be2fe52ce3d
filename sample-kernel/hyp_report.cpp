// Report hook for kernels entered in HYP mode: the HYP vector base that the image left, and,
// where the GIC CPU interface has system registers, ICC_HSRE as the HYP set-up left it.
//   zarvo-sample: hyp.hvbar=0x... [hyp.icc-hsre=0x...]
// Nothing is printed in other modes, where these registers cannot be read.
#include "sample-kernel/sample.h"

namespace {

constexpr uint32_t mode_hyp = 0x1a;

uint32_t read_hvbar() {
  uint32_t value;
  asm volatile("mrc p15, 4, %0, c12, c0, 0" : "=r"(value));
  return value;
}

uint32_t read_id_pfr1() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c0, c1, 1" : "=r"(value));
  return value;
}

uint32_t read_icc_hsre() {
  uint32_t value;
  asm volatile("mrc p15, 4, %0, c12, c9, 5" : "=r"(value));
  return value;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void report_hyp_state(const sample_boot& boot) {
  if ((boot.registers.cpsr & 0x1f) != mode_hyp) return;
  report_begin();
  report_field("hyp.hvbar", read_hvbar());
  if ((read_id_pfr1() >> 28) != 0) report_field("hyp.icc-hsre", read_icc_hsre());
  report_end();
}

SAMPLE_REPORT_HOOK(20, report_hyp_state);
