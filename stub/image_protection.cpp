// Image-region protection through EFI_MEMORY_ATTRIBUTE_PROTOCOL: the code part read-only and
// executable, the data part non-executable. What one call achieved stays when a later one
// fails; the caller is told nothing.
#include "stub/image_protection.h"

#include "stub/log.h"
#include "stub/stub.h"

void protect_image_region(uint32_t start, uint32_t size, uint32_t code_size) {
  const EFI_GUID guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
  void* interface = nullptr;
  if (efi_boot_services()->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS || interface == nullptr) {
    return;
  }
  auto* memory = static_cast<EFI_MEMORY_ATTRIBUTE_PROTOCOL*>(interface);
  // A code part longer than the region would give the data part a wrapped length.
  if (code_size > size) code_size = size;
  UINT64 attributes = 0;
  EFI_STATUS status = memory->GetMemoryAttributes(memory, start, size, &attributes);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }
  if (memory->SetMemoryAttributes(memory, start, code_size, EFI_MEMORY_RO) != EFI_SUCCESS) {
    stub_log(STUB_WARN "WARNING: Failed to remap code region read-only\n");
    return;
  }
  if (attributes & EFI_MEMORY_XP) {
    if (memory->ClearMemoryAttributes(memory, start, code_size, EFI_MEMORY_XP) != EFI_SUCCESS) {
      stub_log(STUB_WARN "WARNING: Failed to remap code region executable\n");
    }
  } else if (memory->SetMemoryAttributes(memory, uint64_t(start) + code_size, size - code_size,
                                         EFI_MEMORY_XP) != EFI_SUCCESS) {
    stub_log(STUB_WARN "WARNING: Failed to remap data region non-executable\n");
  }
}
