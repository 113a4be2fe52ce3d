// Whole pages from the firmware: claimed below a limit, freed, found by first fit, and the
// image mover built on them.
#include "stub/log.h"
#include "stub/memory_map.h"

#include "lib/string.h"

namespace {

constexpr uint64_t page_mask = EFI_PAGE_SIZE - 1;
constexpr uint64_t four_gib = 1ull << 32;

// Pages that cover `size` bytes, without wrapping for sizes near 4 GiB.
uint64_t pages_covering(uint32_t size) { return (static_cast<uint64_t>(size) + page_mask) >> EFI_PAGE_SHIFT; }

}  // namespace

EFI_STATUS claim_pages_below_limit(uint32_t size, uint32_t* address, uint32_t limit) {
  uint32_t highest = ((limit + 1) & ~static_cast<uint32_t>(page_mask)) - 1;
  EFI_PHYSICAL_ADDRESS memory = highest;
  EFI_STATUS status = efi_boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData,
                                                         pages_covering(size), &memory);
  if (status == EFI_SUCCESS) *address = static_cast<uint32_t>(memory);
  return status;
}

void release_page_span(uint32_t size, uint32_t address) {
  if (size == 0) return;
  efi_boot_services()->FreePages(address, pages_covering(size));
}

EFI_STATUS first_fit_pages_above(uint32_t size, uint32_t alignment, uint32_t* address,
                                 uint32_t lowest) {
  memory_map_record* map = nullptr;
  EFI_STATUS status = capture_memory_map(&map, false);
  if (status != EFI_SUCCESS) return status;

  uint64_t pages = pages_covering(size);
  uint64_t bytes = pages << EFI_PAGE_SHIFT;
  uint64_t align = alignment < EFI_PAGE_SIZE ? EFI_PAGE_SIZE : alignment;

  status = EFI_NOT_FOUND;
  uint32_t count = map->map_size / map->descriptor_size;
  for (uint32_t i = 0; i < count; ++i) {
    EFI_MEMORY_DESCRIPTOR d =
        read_memory_descriptor(memory_map_descriptors(map) + i * map->descriptor_size);
    if (d.Type != EfiConventionalMemory) continue;
    if ((d.Attribute & EFI_MEMORY_HOT_PLUGGABLE) != 0) continue;
    if (d.NumberOfPages < pages) continue;
    // Addresses are 32 bits wide: only the part of a range below 4 GiB can be handed out.
    if (d.PhysicalStart >= four_gib) continue;
    uint64_t end = d.NumberOfPages >= (four_gib >> EFI_PAGE_SHIFT)
                       ? four_gib
                       : d.PhysicalStart + (d.NumberOfPages << EFI_PAGE_SHIFT);
    if (end > four_gib) end = four_gib;
    uint64_t start = d.PhysicalStart > lowest ? d.PhysicalStart : lowest;
    start = (start + align - 1) & ~(align - 1);
    if (start + bytes > end) continue;
    EFI_PHYSICAL_ADDRESS memory = start;
    if (efi_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &memory) ==
        EFI_SUCCESS) {
      *address = static_cast<uint32_t>(start);
      status = EFI_SUCCESS;
      break;
    }
  }
  efi_boot_services()->FreePool(map);
  return status;
}

EFI_STATUS move_image_to_new_pages(uint32_t* image_address, uint32_t image_size,
                                   uint32_t allocation_size, uint32_t preferred,
                                   uint32_t alignment, uint32_t lowest) {
  if (image_address == nullptr || image_size == 0 || image_size > allocation_size) {
    return EFI_INVALID_PARAMETER;
  }
  uint32_t target = preferred;
  EFI_PHYSICAL_ADDRESS memory = preferred;
  EFI_STATUS status = efi_boot_services()->AllocatePages(AllocateAddress, EfiLoaderData,
                                                         pages_covering(allocation_size), &memory);
  if (status != EFI_SUCCESS) {
    status = first_fit_pages_above(allocation_size, alignment, &target, lowest);
    if (status != EFI_SUCCESS) {
      stub_log(STUB_ERR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(physical_pointer(target), physical_pointer(*image_address), image_size);
  *image_address = target;
  return EFI_SUCCESS;
}
