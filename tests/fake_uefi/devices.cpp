// Graphics output, PCI I/O, memory attributes and the scripted key wait of the fake firmware.
#include "tests/fake_uefi/devices.h"

#include <cstring>
#include <memory>

namespace fake_uefi {
namespace {

// The firmware holds pointers into these objects and tests hold references to them. unique_ptr
// keeps their addresses fixed when a vector grows.
struct DeviceState {
  std::vector<std::unique_ptr<FakeGop>> gops;
  std::vector<std::unique_ptr<FakePciFunction>> pci;
  std::unique_ptr<FakeMemoryAttribute> memory_attribute;
  std::vector<EFI_HANDLE> disconnected;
  KeyWait key_wait;
};

DeviceState& state(Firmware& fw) { return fw.extension_state<DeviceState>(); }

// Declares fw and may return from the function that uses it, with the status injected for that
// call. It fits once in a scope, and whatever a function records before it also counts the calls
// that were made to fail. Protocol functions get no context argument for the firmware, hence
// Firmware::current().
#define ENTER(name)                      \
  Firmware& fw = Firmware::current();    \
  EFI_STATUS injected;                   \
  if (fw.enter(name, &injected)) return injected

// ---- Graphics output ----

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number, UINTN* size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) {
  ENTER("Gop.QueryMode");
  // This cast needs protocol to be the first member of FakeGop, since the address installed is
  // that of the protocol.
  auto* gop = reinterpret_cast<FakeGop*>(self);
  // Refused mode numbers are recorded as well, but a call with an injected failure has returned
  // before this point.
  gop->queried.push_back(number);
  if (size == nullptr || info == nullptr || number >= gop->modes.size()) return fw.leave(EFI_INVALID_PARAMETER);
  // In UEFI the caller frees the mode information, so each query hands out a fresh pool block and
  // not a pointer into modes.
  void* block = fw.pool_allocate(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  std::memcpy(block, &gop->modes[number], sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
  *size = gop->reported_info_size.value_or(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
  return fw.leave(EFI_SUCCESS);
}

// ENTER is not used because something may have to happen between the injected failure and the
// return. The request is recorded first, whatever its outcome.
EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL* self, UINT32 number) {
  Firmware& fw = Firmware::current();
  auto* gop = reinterpret_cast<FakeGop*>(self);
  gop->set.push_back(number);
  EFI_STATUS injected;
  if (fw.enter("Gop.SetMode", &injected)) {
    // Plays a device that reports an error although the mode has changed, so callers can be tested
    // for reading the mode again after a failure.
    if (gop->set_mode_switches_on_failure && number < gop->modes.size()) gop->switch_to(number);
    return injected;
  }
  if (number >= gop->modes.size()) return fw.leave(EFI_UNSUPPORTED);
  gop->switch_to(number);
  return fw.leave(EFI_SUCCESS);
}

// ---- PCI I/O ----

EFI_STATUS config_access(const char* name, EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                         UINT32 offset, UINTN count, void* buffer, bool write) {
  ENTER(name);
  auto* pci = reinterpret_cast<FakePciFunction*>(self);
  // The plain widths are numbered 0 to 3, so 1 << width is the size of one item. The FIFO and fill
  // widths come after them and are refused.
  if (width > EfiPciIoWidthUint64 || buffer == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  const size_t bytes = (size_t(1) << width) * count;
  // The whole access has to fit, not just its start. Two 16-bit items at an offset take 4 bytes.
  if (offset + bytes > sizeof pci->config) return fw.leave(EFI_UNSUPPORTED);
  if (write) {
    std::memcpy(pci->config + offset, buffer, bytes);
    // One entry for each successful write call, whatever its count; refused writes leave no trace.
    pci->writes.push_back(offset);
  } else {
    std::memcpy(buffer, pci->config + offset, bytes);
  }
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI pci_read(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                           UINTN count, void* buffer) {
  return config_access("PciIo.Pci.Read", self, width, offset, count, buffer, false);
}

EFI_STATUS EFIAPI pci_write(EFI_PCI_IO_PROTOCOL* self, EFI_PCI_IO_PROTOCOL_WIDTH width, UINT32 offset,
                            UINTN count, void* buffer) {
  return config_access("PciIo.Pci.Write", self, width, offset, count, buffer, true);
}

EFI_STATUS EFIAPI pci_get_location(EFI_PCI_IO_PROTOCOL* self, UINTN* segment, UINTN* bus, UINTN* device,
                                   UINTN* function) {
  ENTER("PciIo.GetLocation");
  auto* pci = reinterpret_cast<FakePciFunction*>(self);
  if (!segment || !bus || !device || !function) return fw.leave(EFI_INVALID_PARAMETER);
  *segment = pci->segment;
  *bus = pci->bus;
  *device = pci->device;
  *function = pci->function;
  return fw.leave(EFI_SUCCESS);
}

// The handle is noted and its drivers are left alone; tests read the list through disconnected().
EFI_STATUS EFIAPI recording_disconnect_controller(EFI_HANDLE controller, EFI_HANDLE, EFI_HANDLE) {
  ENTER("DisconnectController");
  if (!fw.is_handle(controller)) return fw.leave(EFI_INVALID_PARAMETER);
  state(fw).disconnected.push_back(controller);
  return fw.leave(EFI_SUCCESS);
}

// ---- Memory attributes ----

FakeMemoryAttribute* memory_of(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self) {
  return reinterpret_cast<FakeMemoryAttribute*>(self);
}

EFI_STATUS EFIAPI get_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                        UINT64 length, UINT64* attributes) {
  memory_of(self)->calls.push_back({"Get", base, length, 0});  // failed calls too
  ENTER("MemoryAttribute.GetMemoryAttributes");
  if (attributes == nullptr || length == 0) return fw.leave(EFI_INVALID_PARAMETER);
  *attributes = memory_of(self)->attributes;
  return fw.leave(EFI_SUCCESS);
}

// The call is logged but the stored attributes stay unchanged, so a later Get does not show what
// was set here. Clearing works the same way.
EFI_STATUS EFIAPI set_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                        UINT64 length, UINT64 attributes) {
  memory_of(self)->calls.push_back({"Set", base, length, attributes});  // failed calls too
  ENTER("MemoryAttribute.SetMemoryAttributes");
  return fw.leave(length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
}

EFI_STATUS EFIAPI clear_memory_attributes(EFI_MEMORY_ATTRIBUTE_PROTOCOL* self, EFI_PHYSICAL_ADDRESS base,
                                          UINT64 length, UINT64 attributes) {
  memory_of(self)->calls.push_back({"Clear", base, length, attributes});  // failed calls too
  ENTER("MemoryAttribute.ClearMemoryAttributes");
  return fw.leave(length == 0 ? EFI_INVALID_PARAMETER : EFI_SUCCESS);
}

// ---- Key wait ----

EFI_STATUS EFIAPI scripted_wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index) {
  ENTER("WaitForEvent");
  if (count == 0 || events == nullptr || index == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  KeyWait& wait = state(fw).key_wait;
  // The event list is copied, because the caller's array may be gone when the test looks at it.
  wait.waits.emplace_back(events, events + count);
  *index = 0;
  // Answers are used up from the front, and once they run out event 0 is reported. With answers
  // {1}, the first wait gives 1 and the next gives 0.
  if (!wait.answers.empty()) {
    *index = wait.answers.front();
    wait.answers.erase(wait.answers.begin());
  }
  // An answer outside the caller's list makes the wait fail, and it has been used up all the same.
  if (*index >= count) return fw.leave(EFI_INVALID_PARAMETER);
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI scripted_set_timer(EFI_EVENT, EFI_TIMER_DELAY type, UINT64 trigger) {
  ENTER("SetTimer");
  // No time passes in this fake: a timer fires when the script answers with its event's index.
  state(fw).key_wait.timers.emplace_back(type, trigger);
  return fw.leave(EFI_SUCCESS);
}

}  // namespace

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION gop_mode(uint32_t width, uint32_t height, uint32_t format,
                                              EFI_PIXEL_BITMASK masks, uint32_t scan_line) {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = static_cast<EFI_GRAPHICS_PIXEL_FORMAT>(format);
  info.PixelInformation = masks;
  // A scan line of 0 stands for one without padding, as long as the width.
  info.PixelsPerScanLine = scan_line ? scan_line : width;
  return info;
}

void FakeGop::switch_to(uint32_t number) {
  // at() throws on an unknown number. mode.Info points at this copy, so its address stays the same
  // over mode changes and modes itself is left untouched.
  current = modes.at(number);
  mode.Mode = number;
  mode.Info = &current;
  mode.SizeOfInfo = sizeof current;
  mode.FrameBufferBase = frame_buffer_base;
  // Four bytes a pixel, counted by scan line and not by visible width: 1376 pixels by 768 lines
  // take 4227072 bytes. The cast comes first so that the product is made in UINTN.
  mode.FrameBufferSize = UINTN(current.PixelsPerScanLine) * current.VerticalResolution * 4;
}

void FakeGop::console_out(Firmware& fw) {
  // The protocol needs just an address to point at, and a static one outlives the firmware object.
  static char marker;
  fw.install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &marker);
}

FakeGop& add_gop(Firmware& fw, const std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>& modes, uint32_t current) {
  auto gop = std::make_unique<FakeGop>();
  gop->protocol.QueryMode = gop_query_mode;
  gop->protocol.SetMode = gop_set_mode;
  gop->protocol.Mode = &gop->mode;
  gop->modes = modes;
  gop->mode.MaxMode = static_cast<UINT32>(modes.size());
  // A current mode outside the list leaves the mode information as constructed, for a device with
  // no mode set yet.
  if (current < modes.size()) gop->switch_to(current);
  gop->handle = fw.add_handle();
  fw.install_protocol(gop->handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop->protocol);
  // Moving the unique_ptr does not move the object, so the protocol pointer installed above stays
  // valid.
  state(fw).gops.push_back(std::move(gop));
  return *state(fw).gops.back();
}

// Configuration space is little-endian. There is no range check, so offset + 1 must lie inside
// config.
uint16_t FakePciFunction::config_word(uint32_t offset) const {
  return static_cast<uint16_t>(config[offset] | (config[offset + 1] << 8));
}

void FakePciFunction::set_config_word(uint32_t offset, uint16_t value) {
  config[offset] = static_cast<uint8_t>(value);
  config[offset + 1] = static_cast<uint8_t>(value >> 8);
}

FakePciFunction& add_pci_function(Firmware& fw, UINTN segment, UINTN bus, UINTN device, UINTN function,
                                  uint16_t class_word, uint16_t command) {
  auto pci = std::make_unique<FakePciFunction>();
  pci->protocol.Pci.Read = pci_read;
  pci->protocol.Pci.Write = pci_write;
  pci->protocol.GetLocation = pci_get_location;
  pci->segment = segment;
  pci->bus = bus;
  pci->device = device;
  pci->function = function;
  pci->set_config_word(0x00, 0x1af4);
  pci->set_config_word(0x04, command);
  // The word at 0x0a has the subclass in its low byte and the base class in its high byte, so
  // 0x0300 is a VGA-compatible display controller.
  pci->set_config_word(0x0a, class_word);
  pci->handle = fw.add_handle();
  fw.install_protocol(pci->handle, EFI_PCI_IO_PROTOCOL_GUID, &pci->protocol);
  // The recorder replaces the boot service from the first PCI function on; adding more just stores
  // the same pointer again.
  fw.boot_services()->DisconnectController = recording_disconnect_controller;
  state(fw).pci.push_back(std::move(pci));
  return *state(fw).pci.back();
}

const std::vector<EFI_HANDLE>& disconnected(Firmware& fw) { return state(fw).disconnected; }

FakeMemoryAttribute& enable_memory_attribute(Firmware& fw) {
  DeviceState& s = state(fw);
  // Later calls return the same object and install no second protocol.
  if (!s.memory_attribute) {
    s.memory_attribute = std::make_unique<FakeMemoryAttribute>();
    s.memory_attribute->protocol.GetMemoryAttributes = get_memory_attributes;
    s.memory_attribute->protocol.SetMemoryAttributes = set_memory_attributes;
    s.memory_attribute->protocol.ClearMemoryAttributes = clear_memory_attributes;
    fw.install_protocol(fw.add_handle(), EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &s.memory_attribute->protocol);
  }
  return *s.memory_attribute;
}

// New answers replace the remaining ones, while waits and timers already recorded stay. The
// returned reference lets the test read what is recorded later.
KeyWait& script_key_wait(Firmware& fw, const std::vector<UINTN>& answers) {
  KeyWait& wait = state(fw).key_wait;
  wait.answers = answers;
  fw.boot_services()->WaitForEvent = scripted_wait_for_event;
  fw.boot_services()->SetTimer = scripted_set_timer;
  return wait;
}

}  // namespace fake_uefi
