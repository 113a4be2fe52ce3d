// Kernel placement: not part of this build yet. The boot cannot go on without it.
#include "stub/log.h"
#include "stub/stub.h"

EFI_STATUS reserve_kernel_region(uint32_t*, uint32_t*, uint32_t*) {
  stub_log(STUB_ERR "ERROR: Kernel placement is missing from this build\n");
  return EFI_UNSUPPORTED;
}
