// Device-tree hand-off and exit: not part of this build yet. The boot ends here.
#include "stub/log.h"
#include "stub/stub.h"

EFI_STATUS complete_boot_handoff(EFI_HANDLE, EFI_LOADED_IMAGE_PROTOCOL*, uint32_t, const char*) {
  stub_log(STUB_ERR "ERROR: Device-tree hand-off is missing from this build\n");
  return EFI_LOAD_ERROR;
}
