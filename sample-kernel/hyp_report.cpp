// Report hook for kernels entered in HYP mode: the HYP vector base that the image left, and,
// where the GIC CPU interface has system registers, ICC_HSRE as the HYP set-up left it; then
// the HYP configuration that a kernel dropping to SVC would run under.
//   zarvo-sample: hyp.hvbar=0x... [hyp.icc-hsre=0x...]
//   zarvo-sample: hyp.hcr=0x... hyp.hcptr=0x... hyp.hstr=0x... hyp.hdcr=0x...
//   zarvo-sample: hyp.midr=0x... hyp.vpidr=0x... hyp.mpidr=0x... hyp.vmpidr=0x...
// Every value is read here, in HYP mode: hyp.midr and hyp.mpidr are the processor's own
// identification, hyp.vpidr and hyp.vmpidr what SVC-mode code would read as MIDR and MPIDR.
// The traps of HCR, HCPTR, HSTR and HDCR act on the lower modes only, so this kernel runs
// unaffected by them and can report them. (SCTLR and HSCTLR are in the core report.)
// Nothing is printed in other modes, where these registers cannot be read.
#include "sample-kernel/sample.h"

namespace {

constexpr uint32_t mode_hyp = 0x1a;

#define READ_HYP_REGISTER(name, opc1, crn, crm, opc2)                                \
  uint32_t name() {                                                                  \
    uint32_t value;                                                                  \
    asm volatile("mrc p15, " #opc1 ", %0, " #crn ", " #crm ", " #opc2 : "=r"(value)); \
    return value;                                                                    \
  }
READ_HYP_REGISTER(read_midr, 0, c0, c0, 0)
READ_HYP_REGISTER(read_mpidr, 0, c0, c0, 5)
READ_HYP_REGISTER(read_id_pfr1, 0, c0, c1, 1)
READ_HYP_REGISTER(read_vpidr, 4, c0, c0, 0)
READ_HYP_REGISTER(read_vmpidr, 4, c0, c0, 5)
READ_HYP_REGISTER(read_hcr, 4, c1, c1, 0)
READ_HYP_REGISTER(read_hdcr, 4, c1, c1, 1)
READ_HYP_REGISTER(read_hcptr, 4, c1, c1, 2)
READ_HYP_REGISTER(read_hstr, 4, c1, c1, 3)
READ_HYP_REGISTER(read_hvbar, 4, c12, c0, 0)
READ_HYP_REGISTER(read_icc_hsre, 4, c12, c9, 5)
#undef READ_HYP_REGISTER

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void report_hyp_state(const sample_boot& boot) {
  if ((boot.registers.cpsr & 0x1f) != mode_hyp) return;
  report_begin();
  report_field("hyp.hvbar", read_hvbar());
  if ((read_id_pfr1() >> 28) != 0) report_field("hyp.icc-hsre", read_icc_hsre());
  report_end();

  report_begin();
  report_field("hyp.hcr", read_hcr());
  report_field("hyp.hcptr", read_hcptr());
  report_field("hyp.hstr", read_hstr());
  report_field("hyp.hdcr", read_hdcr());
  report_end();

  report_begin();
  report_field("hyp.midr", read_midr());
  report_field("hyp.vpidr", read_vpidr());
  report_field("hyp.mpidr", read_mpidr());
  report_field("hyp.vmpidr", read_vmpidr());
  report_end();
}

SAMPLE_REPORT_HOOK(20, report_hyp_state);
