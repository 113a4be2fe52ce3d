// Where the kernel goes: 32 MiB from 0x3000 above a 2 MiB boundary, claimed before anything
// is published, and kept for the kernel.
//
// The image's decompression heap lies behind its file contents. The PE header declares it:
// the ".data" section's virtual size reaches the heap's end, so the firmware allocates the
// heap with the image and a first fit here can never land on it.
#include "image/layout.h"
#include "stub/log.h"
#include "stub/memory_map.h"

namespace {

constexpr uint32_t region_alignment = 0x200000;
// A 2 MiB boundary can always be found inside 34 MiB with 32 MiB behind it.
constexpr uint32_t placement_allocation_size = KERNEL_REGION_SIZE + region_alignment;

void free_pages(uint32_t address, uint32_t bytes) {
  efi_boot_services()->FreePages(address, bytes / EFI_PAGE_SIZE);
}

}  // namespace

EFI_STATUS reserve_kernel_region(uint32_t* kernel_image_address, uint32_t* reserve_addr,
                                 uint32_t* reserve_size) {
  uint32_t allocation = 0;
  EFI_STATUS status = first_fit_pages_above(placement_allocation_size, EFI_PAGE_SIZE, &allocation, 0);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  uint32_t off = allocation & (region_alignment - 1);
  uint32_t kernel_base = allocation - off;
  if (off > KERNEL_REGION_RESERVE) {
    kernel_base += region_alignment;
    stub_log(STUB_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", allocation,
             kernel_base);
  }
  uint32_t reserve = kernel_base + KERNEL_REGION_RESERVE;

  // Exactly 2 MiB of the allocation goes back, on one side of the reservation or both.
  if (reserve > allocation) free_pages(allocation, reserve - allocation);
  uint32_t reserve_end = reserve + KERNEL_REGION_SIZE;
  free_pages(reserve_end, allocation + placement_allocation_size - reserve_end);

  *kernel_image_address = kernel_base + KERNEL_ENTRY_OFFSET;
  *reserve_addr = reserve;
  *reserve_size = KERNEL_REGION_SIZE;
  stub_log(STUB_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
           *kernel_image_address, reserve);
  return EFI_SUCCESS;
}
