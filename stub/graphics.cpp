// Graphics output: not part of this build yet; behaves as firmware without a usable device.
#include "stub/stub.h"

display_info_record* display_info_table_alloc() { return nullptr; }

EFI_STATUS configure_display_from_gop(display_info_record*, const EFI_GUID*, UINTN) {
  return EFI_NOT_FOUND;
}

void display_info_table_free(display_info_record*) {}
