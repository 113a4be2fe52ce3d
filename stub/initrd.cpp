// initrd hand-off: not part of this build yet; behaves as if no initrd were named.
#include "stub/stub.h"

EFI_STATUS prepare_initrd(EFI_LOADED_IMAGE_PROTOCOL*, uint32_t, uint32_t, initrd_record**) {
  return EFI_NOT_FOUND;
}
