// Devices for the fake firmware (opt-in, per test): graphics output with modes, PCI I/O
// functions with a configuration space, the memory-attribute protocol, and a scripted key
// wait.
//
//   fake_uefi::FakeGop& gop = fake_uefi::add_gop(fw, {mode_800x600, mode_1024x768}, 0);
//   gop.console_out(fw);                              // also EFI_CONSOLE_OUT_DEVICE_GUID
//   fake_uefi::FakePciFunction& bridge = fake_uefi::add_pci_function(fw, 0, 1, 0, 0, 0x0604);
//   fake_uefi::FakeMemoryAttribute& mem = fake_uefi::enable_memory_attribute(fw);
//   fake_uefi::script_key_wait(fw, {1});              // first WaitForEvent: the timer (index 1)
//
// Protocol members are logged as "Gop.QueryMode", "Gop.SetMode", "PciIo.GetLocation",
// "PciIo.Pci.Read", "PciIo.Pci.Write", "MemoryAttribute.GetMemoryAttributes",
// "MemoryAttribute.SetMemoryAttributes", "MemoryAttribute.ClearMemoryAttributes", and can be
// failed like any other service. QueryMode hands out its information as a pool block
// (EfiBootServicesData) that the caller must free. DisconnectController is replaced by one
// that records its handles (`disconnected(fw)`).
#ifndef ZARVO_TESTS_FAKE_UEFI_DEVICES_H
#define ZARVO_TESTS_FAKE_UEFI_DEVICES_H

#include <cstdint>
#include <optional>
#include <vector>

#include "stub/efi.h"
#include "tests/fake_uefi/fake_uefi.h"

namespace fake_uefi {

// A mode: resolution, format, masks (PixelBitMask only) and scan line (default: the width).
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height, uint32_t format,
                                              EFI_PIXEL_BITMASK masks = {}, uint32_t scan_line = 0);

struct FakeGop {
  EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;  // first: the interface handed out
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode{};
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current{};  // what mode.Info points at
  std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
  EFI_HANDLE handle = nullptr;
  uint64_t frame_buffer_base = 0x80000000;  // of every mode
  std::vector<uint32_t> queried;            // QueryMode's mode numbers, in order
  std::vector<uint32_t> set;                // SetMode's mode numbers, in order
  // QueryMode reports this SizeOfInfo instead of the true one.
  std::optional<UINTN> reported_info_size;
  // SetMode that fails after switching anyway (firmware that half-sets a mode).
  bool set_mode_switches_on_failure = false;

  // Makes `number` the current mode (not logged), as SetMode does.
  void switch_to(uint32_t number);
  void console_out(Firmware& fw);  // installs EFI_CONSOLE_OUT_DEVICE_GUID on the handle
};

// A graphics output device on a new handle, with `current` as its mode; MaxMode is the number
// of modes.
FakeGop& add_gop(Firmware& fw, const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>& modes,
                 uint32_t current);

struct FakePciFunction {
  EFI_PCI_IO_PROTOCOL protocol;  // first
  EFI_HANDLE handle = nullptr;
  UINTN segment = 0, bus = 0, device = 0, function = 0;
  uint8_t config[256] = {};  // configuration space, little-endian
  std::vector<uint32_t> writes;  // offsets of every Pci.Write

  uint16_t config_word(uint32_t offset) const;
  void set_config_word(uint32_t offset, uint16_t value);
};

// A PCI function on a new handle with its class word (0x0a) and command register (0x04).
FakePciFunction& add_pci_function(Firmware& fw, UINTN segment, UINTN bus, UINTN device, UINTN function,
                                  uint16_t class_word, uint16_t command = 0x0007);
// Handles given to DisconnectController, in order.
const std::vector<EFI_HANDLE>& disconnected(Firmware& fw);

struct MemoryAttributeCall {
  const char* member;  // "Get", "Set", "Clear"
  uint64_t base;
  uint64_t length;
  uint64_t attributes;  // in for Set and Clear
};

struct FakeMemoryAttribute {
  EFI_MEMORY_ATTRIBUTE_PROTOCOL protocol;  // first
  uint64_t attributes = 0;                 // what GetMemoryAttributes reports
  std::vector<MemoryAttributeCall> calls;  // every call, failed ones included
};

FakeMemoryAttribute& enable_memory_attribute(Firmware& fw);

// Replaces WaitForEvent and SetTimer: each WaitForEvent takes the next index of `answers`
// (index 0 once they are used up) and records its events; SetTimer records its trigger times.
struct KeyWait {
  std::vector<UINTN> answers;
  std::vector<std::vector<EFI_EVENT>> waits;
  std::vector<std::pair<EFI_TIMER_DELAY, uint64_t>> timers;
};
KeyWait& script_key_wait(Firmware& fw, const std::vector<UINTN>& answers);

}  // namespace fake_uefi

#endif
