// Stopping DMA by PCI devices before the kernel takes over, when the "efi" option asks for it:
// the UEFI drivers of devices off bus 0 are disconnected (VGA-compatible display controllers
// keep theirs, so the console stays), then every PCI-to-PCI bridge loses Bus Master Enable.
// Nothing here stops the boot, and nothing done to a device is undone.
#include "stub/exit.h"
#include "stub/log.h"
#include "stub/stub.h"

namespace {

constexpr uint32_t pci_command_offset = 0x04;
constexpr uint32_t pci_class_offset = 0x0a;  // sub-class (low byte) and base class
constexpr uint16_t pci_command_bus_master = 1u << 2;
constexpr uint16_t pci_class_vga_display = 0x0300;
constexpr uint16_t pci_class_pci_bridge = 0x0604;

EFI_PCI_IO_PROTOCOL* pci_io_of(EFI_HANDLE handle) {
  const EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
  void* interface = nullptr;
  if (efi_boot_services()->HandleProtocol(handle, &guid, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<EFI_PCI_IO_PROTOCOL*>(interface);
}

bool read_config_word(EFI_PCI_IO_PROTOCOL* pci, uint32_t offset, uint16_t* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

void disconnect_devices_off_bus_zero(const EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    UINTN segment = 0, bus = 0, device = 0, function = 0;
    if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS) continue;
    if (bus == 0) continue;
    uint16_t class_word = 0;
    if (!read_config_word(pci, pci_class_offset, &class_word)) continue;
    if (class_word == pci_class_vga_display) continue;
    efi_boot_services()->DisconnectController(handles[i], nullptr, nullptr);
  }
}

void clear_bridge_bus_mastering(const EFI_HANDLE* handles, UINTN count) {
  for (UINTN i = 0; i < count; ++i) {
    EFI_PCI_IO_PROTOCOL* pci = pci_io_of(handles[i]);
    if (pci == nullptr) continue;
    uint16_t class_word = 0, command = 0;
    if (!read_config_word(pci, pci_class_offset, &class_word) || class_word != pci_class_pci_bridge) continue;
    if (!read_config_word(pci, pci_command_offset, &command)) continue;
    if (!(command & pci_command_bus_master)) continue;
    command = static_cast<uint16_t>(command & ~pci_command_bus_master);
    if (pci->Pci.Write(pci, EfiPciIoWidthUint16, pci_command_offset, 1, &command) != EFI_SUCCESS) {
      stub_log(STUB_ERR "ERROR: Failed to disable PCI busmastering\n");
    }
  }
}

}  // namespace

void stop_pci_bus_mastering() {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  const EFI_GUID guid = EFI_PCI_IO_PROTOCOL_GUID;
  UINTN size = 0;
  EFI_STATUS status = bs->LocateHandle(ByProtocol, &guid, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    stub_log(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }
  void* buffer = nullptr;
  const UINTN capacity = size;
  if (bs->AllocatePool(EfiLoaderData, capacity, &buffer) != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  status = bs->LocateHandle(ByProtocol, &guid, nullptr, &size, static_cast<EFI_HANDLE*>(buffer));
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to locate PCI I/O handles'\n");
  } else {
    // Never more handles than the buffer holds, whatever size the firmware reports back.
    const UINTN count = (size < capacity ? size : capacity) / sizeof(EFI_HANDLE);
    const auto* handles = static_cast<const EFI_HANDLE*>(buffer);
    disconnect_devices_off_bus_zero(handles, count);
    clear_bridge_bus_mastering(handles, count);
  }
  bs->FreePool(buffer);
}
