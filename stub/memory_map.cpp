// Page helpers (only what the entry needs so far).
#include "stub/stub.h"

void release_page_span(uint32_t size, uint32_t address) {
  if (size == 0) return;
  efi_boot_services()->FreePages(address, (static_cast<uint64_t>(size) + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT);
}
