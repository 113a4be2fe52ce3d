// CPU-state record: not part of this build yet. The boot cannot go on without it.
#include "stub/log.h"
#include "stub/stub.h"

EFI_STATUS record_entry_cpu_state() {
  stub_log(STUB_ERR "ERROR: CPU-state record is missing from this build\n");
  return EFI_UNSUPPORTED;
}
