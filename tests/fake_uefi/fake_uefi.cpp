// The fake firmware's state and its built-in services (see fake_uefi.h).
#include "tests/fake_uefi/fake_uefi.h"

#include <sys/mman.h>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace fake_uefi {

namespace {

// Service functions are plain C callbacks with no context argument, so this pointer is how they
// find their state. The Firmware constructor sets it and the destructor clears it, which is why
// only one instance may be alive.
Firmware* current_firmware = nullptr;

// A function-local static, because Extension objects may be constructed during static
// initialisation of other translation units. The list then exists on first use, whatever the order
// in which those units initialise.
std::vector<std::pair<const char*, void (*)(Firmware&)>>& extension_list() {
  static std::vector<std::pair<const char*, void (*)(Firmware&)>> list;
  return list;
}

// Turns a GUID into a string of its 16 raw bytes, so it can be compared and ordered as part of a
// variable's map key. The explicit length matters, since a GUID may contain zero bytes.
std::string guid_key(const EFI_GUID& g) { return std::string(reinterpret_cast<const char*>(&g), 16); }

// Must be the first statement of a service returning EFI_STATUS. It declares `fw`, logs the call
// and, if a fault is due, returns from the enclosing function before any argument is checked or
// any output written. Each later return goes through fw.leave, so that the log holds the final
// status.
#define ENTER(name)                      \
  Firmware& fw = Firmware::current();    \
  EFI_STATUS injected;                   \
  if (fw.enter(name, &injected)) return injected

// ---- Boot services ----

EFI_TPL EFIAPI raise_tpl(EFI_TPL tpl) {
  // This service returns a priority level, not a status, so ENTER cannot be used. An injected
  // fault is ignored here, and leave overwrites its status with EFI_SUCCESS.
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  fw.enter("RaiseTPL", &s);
  fw.leave(EFI_SUCCESS);
  (void)tpl;
  // No priority level is tracked: the previous level reported is the application level, even
  // between a raise and its restore.
  return TPL_APPLICATION;
}

void EFIAPI restore_tpl(EFI_TPL) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  fw.enter("RestoreTPL", &s);
  fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI svc_allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                 EFI_PHYSICAL_ADDRESS* memory) {
  ENTER("AllocatePages");
  if (memory == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  // Works on a copy, so that the caller's address changes only on success. For AllocateAddress and
  // AllocateMaxAddress the incoming value is an input: the wanted address or the upper limit.
  uint64_t address = *memory;
  EFI_STATUS s = fw.allocate_pages(type, memory_type, pages, &address);
  if (s == EFI_SUCCESS) *memory = address;
  return fw.leave(s);
}

EFI_STATUS EFIAPI svc_free_pages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  ENTER("FreePages");
  EFI_STATUS s = fw.free_pages(memory, pages);
  // A bad free is recorded as a violation as well as returned, so a test can notice it even when
  // the calling code ignores the status. Injected failures return earlier and leave no violation.
  if (s != EFI_SUCCESS) fw.violations.push_back("FreePages of pages not allocated");
  return fw.leave(s);
}

EFI_STATUS EFIAPI get_memory_map(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key,
                                 UINTN* descriptor_size, UINT32* version) {
  ENTER("GetMemoryMap");
  if (size == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  // The stride comes from the options and may differ from sizeof(EFI_MEMORY_DESCRIPTOR). This
  // exercises callers that must step by the reported descriptor size, not by the size of their own
  // structure.
  const UINTN stride = fw.options().descriptor_size;
  std::vector<MemoryRange> ranges = fw.memory_ranges();
  // The sort applies to a copy. The firmware's own list has to stay in address order, because
  // allocate_pages relies on it.
  if (fw.map_order) std::stable_sort(ranges.begin(), ranges.end(), fw.map_order);
  const UINTN needed = stride * ranges.size();
  // Stride and version are written before the size check, so a caller probing with too small a
  // buffer learns them too. The key is written only with a complete map.
  if (descriptor_size) *descriptor_size = stride;
  if (version) *version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*size < needed) {
    *size = needed;
    return fw.leave(EFI_BUFFER_TOO_SMALL);
  }
  // Checked after the size, so the usual probe with a null map and size 0 gets
  // EFI_BUFFER_TOO_SMALL and the needed size, not EFI_INVALID_PARAMETER.
  if (map == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  auto* out = reinterpret_cast<uint8_t*>(map);
  // Clears the padding between descriptors when the stride is larger than the structure. With a
  // 40-byte structure and a 48-byte stride, the last 8 bytes of each entry read as zero.
  std::memset(out, 0, needed);
  for (const MemoryRange& r : ranges) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = 0;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    std::memcpy(out, &d, std::min<size_t>(sizeof d, stride));
    out += stride;
  }
  *size = needed;
  if (key) *key = fw.map_key();
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI svc_allocate_pool(EFI_MEMORY_TYPE type, UINTN size, void** buffer) {
  ENTER("AllocatePool");
  // Free and persistent memory cannot be asked for, nor can the type numbers from EfiMaxMemoryType
  // up to 0x6fffffff. Types from 0x70000000 upwards are accepted, as the UEFI specification sets
  // them aside for OEM and OS loader use.
  if (buffer == nullptr || type == EfiConventionalMemory || type == EfiPersistentMemory ||
      (type >= EfiMaxMemoryType && type < 0x70000000u))
    return fw.leave(EFI_INVALID_PARAMETER);
  *buffer = fw.pool_allocate(type, size);
  return fw.leave(*buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
}

EFI_STATUS EFIAPI svc_free_pool(void* buffer) {
  ENTER("FreePool");
  if (!fw.pool_free(buffer)) {
    // Tells a double free from a pointer that never came from the pool. This works because freed
    // blocks are kept, so their addresses are not reused while the firmware lives.
    fw.violations.push_back(fw.pool_freed_before(buffer) ? "FreePool of a block freed before"
                                                          : "FreePool of a block not allocated");
    return fw.leave(EFI_INVALID_PARAMETER);
  }
  return fw.leave(EFI_SUCCESS);
}

// What an EFI_EVENT points at. The notify function and its context are only stored: none of the
// event services here calls them.
struct FakeEvent {
  UINT32 type;
  EFI_EVENT_NOTIFY notify;
  void* context;
};

// Events not closed yet (a failed CloseEvent keeps its event); the firmware's end frees them.
std::vector<FakeEvent*>& live_events() {
  static std::vector<FakeEvent*> events;
  return events;
}

FakeEvent* new_event(UINT32 type, EFI_EVENT_NOTIFY notify, void* context) {
  live_events().push_back(new FakeEvent{type, notify, context});
  return live_events().back();
}

// Only a pointer still in the list is deleted. Closing an event twice, or passing some other
// pointer, therefore does nothing, and the lookup compares addresses without reading through them.
void delete_event(void* event) {
  auto& events = live_events();
  auto it = std::find(events.begin(), events.end(), static_cast<FakeEvent*>(event));
  if (it == events.end()) return;
  delete *it;
  events.erase(it);
}

EFI_STATUS EFIAPI create_event(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, void* context,
                               EFI_EVENT* event) {
  ENTER("CreateEvent");
  if (event == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  *event = new_event(type, notify, context);
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT, EFI_TIMER_DELAY, UINT64) {
  ENTER("SetTimer");
  return fw.leave(EFI_SUCCESS);
}

// Without a script every wait is answered at once by the first event.
EFI_STATUS EFIAPI wait_for_event(UINTN count, EFI_EVENT*, UINTN* index) {
  ENTER("WaitForEvent");
  if (count == 0 || index == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  *index = 0;
  return fw.leave(EFI_SUCCESS);
}

// Logs the call and reports success without looking at the event, so signalling does not run a
// notify function.
EFI_STATUS EFIAPI signal_event(EFI_EVENT) {
  ENTER("SignalEvent");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
  ENTER("CloseEvent");
  // The console's key event belongs to the firmware, whose destructor deletes it, so closing it
  // must leave it in place.
  if (event != fw.con_in()->WaitForKey) delete_event(event);
  return fw.leave(EFI_SUCCESS);
}

// No event is ever reported as signalled, so code that polls here until success would loop for
// good unless the test replaces the service or injects another status.
EFI_STATUS EFIAPI check_event(EFI_EVENT) {
  ENTER("CheckEvent");
  return fw.leave(EFI_NOT_READY);
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface) {
  ENTER("HandleProtocol");
  if (guid == nullptr || interface == nullptr || !fw.is_handle(handle))
    return fw.leave(EFI_INVALID_PARAMETER);
  void* found = fw.protocol(handle, *guid);
  if (found == nullptr) {
    *interface = nullptr;
    return fw.leave(EFI_UNSUPPORTED);
  }
  *interface = found;
  return fw.leave(EFI_SUCCESS);
}

// Shared by LocateHandle and LocateHandleBuffer. The all-zero GUID is how handles_with is asked
// for every handle. A search by registration key finds nothing, so both services answer it with
// EFI_NOT_FOUND.
std::vector<EFI_HANDLE> search(Firmware& fw, EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid) {
  if (type == AllHandles) return fw.handles_with(EFI_GUID{});
  if (type == ByProtocol && guid) return fw.handles_with(*guid);
  return {};
}

EFI_STATUS EFIAPI locate_handle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void*,
                                UINTN* size, EFI_HANDLE* buffer) {
  ENTER("LocateHandle");
  if (size == nullptr || (type == ByProtocol && guid == nullptr))
    return fw.leave(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found = search(fw, type, guid);
  if (found.empty()) return fw.leave(EFI_NOT_FOUND);
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // On a short buffer only the size is updated, in bytes. With three handles and 8-byte pointers,
  // a caller passing 0 gets 24 back and can retry. The null check on the buffer comes later so
  // that this probe works.
  if (*size < needed) {
    *size = needed;
    return fw.leave(EFI_BUFFER_TOO_SMALL);
  }
  if (buffer == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  std::memcpy(buffer, found.data(), needed);
  *size = needed;
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) {
  ENTER("LocateDevicePath");
  return fw.leave(EFI_NOT_FOUND);
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID* guid, void* table) {
  ENTER("InstallConfigurationTable");
  if (guid == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  // A null table means removal, so removing a GUID that has no entry is an error, while a non-null
  // table adds or replaces one.
  if (table == nullptr && fw.table(*guid) == nullptr) return fw.leave(EFI_NOT_FOUND);
  fw.set_table(*guid, table);
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI exit_image(EFI_HANDLE, EFI_STATUS status, UINTN, CHAR16*) {
  ENTER("Exit");
  // Unlike the real service, this returns to its caller, even on success. The status is kept in
  // `exits` for the test to check, and the calling code carries on after the call.
  fw.exits.push_back(status);
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE handle, UINTN key) {
  ENTER("ExitBootServices");
  // The key must match the current map. Each page allocation or free changes it, and pool calls do
  // too if the options say so, so a caller that allocates after GetMemoryMap is refused here and
  // has to fetch the map again.
  if (handle != fw.image_handle() || key != fw.map_key()) return fw.leave(EFI_INVALID_PARAMETER);
  // From here on, enter records a violation for services that may not be used after boot services
  // end. An injected failure or a stale key returns before this, leaving boot services usable.
  fw.mark_exited();
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI stall(UINTN) {
  ENTER("Stall");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI set_watchdog_timer(UINTN, UINT64, UINTN, CHAR16*) {
  ENTER("SetWatchdogTimer");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI connect_controller(EFI_HANDLE, EFI_HANDLE*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN) {
  ENTER("ConnectController");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) {
  ENTER("DisconnectController");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI open_protocol(EFI_HANDLE handle, const EFI_GUID* guid, void** interface,
                                EFI_HANDLE, EFI_HANDLE, UINT32 attributes) {
  ENTER("OpenProtocol");
  if (guid == nullptr || !fw.is_handle(handle)) return fw.leave(EFI_INVALID_PARAMETER);
  void* found = fw.protocol(handle, *guid);
  // A missing protocol writes null here and then returns EFI_UNSUPPORTED. With TEST_PROTOCOL the
  // caller asks only whether the protocol exists, so the pointer is left alone.
  if (interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) *interface = found;
  return fw.leave(found ? EFI_SUCCESS : EFI_UNSUPPORTED);
}

EFI_STATUS EFIAPI close_protocol(EFI_HANDLE, const EFI_GUID*, EFI_HANDLE, EFI_HANDLE) {
  ENTER("CloseProtocol");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void*,
                                       UINTN* count, EFI_HANDLE** buffer) {
  ENTER("LocateHandleBuffer");
  if (count == nullptr || buffer == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found = search(fw, type, guid);
  if (found.empty()) return fw.leave(EFI_NOT_FOUND);
  // The array is a pool block that the caller must release with FreePool. It is taken directly
  // from the firmware, so it adds to pool_count but shows up in the log only as
  // LocateHandleBuffer.
  void* block = fw.pool_allocate(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE));
  std::memcpy(block, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE*>(block);
  *count = found.size();
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID* guid, void*, void** interface) {
  ENTER("LocateProtocol");
  if (guid == nullptr || interface == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  std::vector<EFI_HANDLE> found = fw.handles_with(*guid);
  if (found.empty()) {
    *interface = nullptr;
    return fw.leave(EFI_NOT_FOUND);
  }
  *interface = fw.protocol(found.front(), *guid);
  return fw.leave(EFI_SUCCESS);
}

// Bitwise CRC-32 in its reflected form, starting from all ones and inverted at the end. The nine
// ASCII bytes "123456789" give 0xcbf43926, which is handy for checking a change.
uint32_t crc32_of(const uint8_t* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out is 1, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

EFI_STATUS EFIAPI calculate_crc32(void* data, UINTN size, UINT32* crc) {
  ENTER("CalculateCrc32");
  if (data == nullptr || crc == nullptr || size == 0) return fw.leave(EFI_INVALID_PARAMETER);
  *crc = crc32_of(static_cast<const uint8_t*>(data), size);
  return fw.leave(EFI_SUCCESS);
}

void EFIAPI copy_mem(void* destination, void* source, UINTN length) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  fw.enter("CopyMem", &s);
  // The UEFI service allows source and destination to overlap, so memmove is needed; memcpy would
  // be undefined there.
  std::memmove(destination, source, length);
  fw.leave(EFI_SUCCESS);
}

void EFIAPI set_mem(void* buffer, UINTN size, UINT8 value) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  fw.enter("SetMem", &s);
  std::memset(buffer, value, size);
  fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI create_event_ex(UINT32 type, EFI_TPL, EFI_EVENT_NOTIFY notify, const void* context,
                                  const EFI_GUID*, EFI_EVENT* event) {
  ENTER("CreateEventEx");
  if (event == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  *event = new_event(type, notify, const_cast<void*>(context));
  return fw.leave(EFI_SUCCESS);
}

// ---- Runtime services ----

EFI_STATUS EFIAPI set_virtual_address_map(UINTN size, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR* map) {
  ENTER("SetVirtualAddressMap");
  auto* bytes = reinterpret_cast<const uint8_t*>(map);
  // Keeps a byte copy of the map as passed, because the caller may reuse its buffer. A null map is
  // recorded as an empty vector, so the number of entries still equals the number of calls that
  // were not failed by injection.
  fw.virtual_maps.emplace_back(bytes, bytes + (map ? size : 0));
  return fw.leave(fw.set_virtual_address_map_status);
}

EFI_STATUS EFIAPI svc_get_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                               UINTN* size, void* data) {
  ENTER("GetVariable");
  if (name == nullptr || vendor == nullptr || size == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  const Variable* v = fw.variable(name, *vendor);
  if (v == nullptr) return fw.leave(EFI_NOT_FOUND);
  // The needed size is reported before the data pointer is looked at, so a first call with size 0
  // and null data works as a length query. Attributes are not written in this case.
  if (*size < v->data.size()) {
    *size = v->data.size();
    return fw.leave(EFI_BUFFER_TOO_SMALL);
  }
  // A variable stored with no data can be read with a null buffer. The following check also avoids
  // calling memcpy with null pointers.
  if (data == nullptr && !v->data.empty()) return fw.leave(EFI_INVALID_PARAMETER);
  if (!v->data.empty()) std::memcpy(data, v->data.data(), v->data.size());
  *size = v->data.size();
  if (attributes) *attributes = v->attributes;
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI get_next_variable_name(UINTN* size, CHAR16* name, EFI_GUID* vendor) {
  ENTER("GetNextVariableName");
  if (size == nullptr || name == nullptr || vendor == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  auto& vars = fw.variables();
  auto it = vars.begin();
  // An empty name starts the walk. Otherwise the name and vendor must identify an existing
  // variable, and the walk moves to the next one in map order: by name, then by the GUID's raw
  // bytes. A variable deleted in the middle of a walk therefore cannot be used to continue it.
  if (name[0] != 0) {
    it = vars.find({std::u16string(name), guid_key(*vendor)});
    if (it == vars.end()) return fw.leave(EFI_INVALID_PARAMETER);
    ++it;
  }
  if (it == vars.end()) return fw.leave(EFI_NOT_FOUND);
  // The size is in bytes and includes the terminator: a name of 4 characters needs (4 + 1) * 2 =
  // 10. If the buffer is smaller, name and vendor stay untouched, so the caller can enlarge it and
  // repeat the same step.
  const UINTN needed = (it->first.first.size() + 1) * sizeof(CHAR16);
  if (*size < needed) {
    *size = needed;
    return fw.leave(EFI_BUFFER_TOO_SMALL);
  }
  std::memcpy(name, it->first.first.c_str(), needed);
  std::memcpy(vendor, it->first.second.data(), 16);
  *size = needed;
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI svc_set_variable(const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes,
                               UINTN size, const void* data) {
  ENTER("SetVariable");
  if (name == nullptr || name[0] == 0 || vendor == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  auto key = std::make_pair(std::u16string(name), guid_key(*vendor));
  // Zero size or zero attributes delete the variable, and deleting one that is absent gives
  // EFI_NOT_FOUND. Other calls replace both the data and the attributes.
  if (size == 0 || attributes == 0) {
    if (fw.variables().erase(key) == 0) return fw.leave(EFI_NOT_FOUND);
    return fw.leave(EFI_SUCCESS);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  fw.variables()[key] = Variable{attributes, std::vector<uint8_t>(bytes, bytes + size)};
  return fw.leave(EFI_SUCCESS);
}

void EFIAPI reset_system(EFI_RESET_TYPE type, EFI_STATUS, UINTN, void*) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  fw.enter("ResetSystem", &s);
  // The call returns, where a real reset would not, so the calling code runs on and the test reads
  // the requested type from `resets`.
  fw.resets.push_back(type);
  fw.leave(EFI_SUCCESS);
}

// ---- Console ----

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16* text) {
  ENTER("ConOut.OutputString");
  if (text == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  fw.record_output(text);
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI test_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) {
  ENTER("ConOut.TestString");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI con_out_reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) {
  ENTER("ConOut.Reset");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI clear_screen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) {
  ENTER("ConOut.ClearScreen");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI con_in_reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) {
  ENTER("ConIn.Reset");
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) {
  ENTER("ConIn.ReadKeyStroke");
  // Keys are handed out in the order the test queued them. An empty queue gives EFI_NOT_READY and
  // leaves the output untouched.
  if (fw.pending_keys.empty()) return fw.leave(EFI_NOT_READY);
  *key = fw.pending_keys.front();
  fw.pending_keys.erase(fw.pending_keys.begin());
  return fw.leave(EFI_SUCCESS);
}

// ---- Measurement ----

Measurement measurement(UINT64 flags, EFI_PHYSICAL_ADDRESS data, UINT64 length, const EFI_TCG2_EVENT* event) {
  // Copies the measured bytes and the event, since both belong to the caller and may be gone by
  // the time the test looks. `data` is a physical address, so it goes through host_pointer first;
  // a length of 0 leaves the data empty without reading it.
  Measurement m;
  m.flags = flags;
  const auto* bytes = static_cast<const uint8_t*>(host_pointer(data));
  if (length) m.data.assign(bytes, bytes + length);
  if (event) {
    UINT32 size;
    // The event begins with a 32-bit size covering the whole event, this field included. It is
    // read with memcpy so that the event need not be aligned.
    std::memcpy(&size, event, sizeof size);
    const auto* e = reinterpret_cast<const uint8_t*>(event);
    m.event.assign(e, e + size);
  }
  return m;
}

EFI_STATUS EFIAPI tcg2_hash_log_extend_event(EFI_TCG2_PROTOCOL*, UINT64 flags, EFI_PHYSICAL_ADDRESS data,
                                             UINT64 length, EFI_TCG2_EVENT* event) {
  ENTER("Tcg2.HashLogExtendEvent");
  if (event == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  // The measurement is recorded even if hash_status is a failure. A fault injected through enter
  // returns earlier and records nothing, so the two ways of failing look different to a test.
  fw.tcg2()->measurements.push_back(measurement(flags, data, length, event));
  return fw.leave(fw.tcg2()->hash_status);
}

EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT,
                                     EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                     BOOLEAN* truncated) {
  ENTER("Tcg2.GetEventLog");
  FakeTcg2& t = *fw.tcg2();
  if (location) *location = t.event_log_location;
  if (last) *last = t.event_log_last_entry;
  if (truncated) *truncated = t.event_log_truncated;
  return fw.leave(t.event_log_status);
}

EFI_STATUS EFIAPI cc_hash_log_extend_event(EFI_CC_MEASUREMENT_PROTOCOL*, UINT64 flags,
                                           EFI_PHYSICAL_ADDRESS data, UINT64 length, EFI_CC_EVENT* event) {
  ENTER("Cc.HashLogExtendEvent");
  if (event == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  fw.cc()->measurements.push_back(measurement(flags, data, length, event));
  return fw.leave(fw.cc()->hash_status);
}

EFI_STATUS EFIAPI cc_map_pcr_to_mr_index(EFI_CC_MEASUREMENT_PROTOCOL*, UINT32 pcr, EFI_CC_MR_INDEX* mr) {
  ENTER("Cc.MapPcrToMrIndex");
  // Noted before the checks, so a test sees which PCRs were asked for even when the mapping fails.
  fw.cc()->mapped_pcrs.push_back(pcr);
  if (mr == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  if (fw.cc()->map_status != EFI_SUCCESS) return fw.leave(fw.cc()->map_status);
  *mr = fw.cc()->mr_index;
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI cc_get_event_log(EFI_CC_MEASUREMENT_PROTOCOL*, EFI_CC_EVENT_LOG_FORMAT,
                                   EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                   BOOLEAN* truncated) {
  ENTER("Cc.GetEventLog");
  FakeCc& c = *fw.cc();
  if (location) *location = c.event_log_location;
  if (last) *last = c.event_log_last_entry;
  if (truncated) *truncated = c.event_log_truncated;
  return fw.leave(c.event_log_status);
}

}  // namespace

// ---- Helpers ----

bool operator==(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The text takes 36 characters: 32 hex digits and 4 dashes. With the terminator it fits the
// 40-byte buffer.
std::string guid_text(const EFI_GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.Data1,
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

std::string utf16_to_utf8(const std::u16string& units) {
  std::string out;
  auto put = [&](uint32_t v) {
    if (v < 0x80) {
      out += static_cast<char>(v);
    } else if (v < 0x800) {
      out += static_cast<char>(0xc0 | (v >> 6));
      out += static_cast<char>(0x80 | (v & 0x3f));
    } else if (v < 0x10000) {
      out += static_cast<char>(0xe0 | (v >> 12));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (v & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (v >> 18));
      out += static_cast<char>(0x80 | ((v >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (v & 0x3f));
    }
  };
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (u >= 0xd800 && u < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] < 0xe000) {
      // Each half of a surrogate pair carries ten bits. For 0xd83d 0xde00 this is 0x10000 + (0x3d
      // << 10) + 0x200 = 0x1f600, which `put` writes as f0 9f 98 80. The extra increment skips the
      // second half.
      put(0x10000 + ((u - 0xd800) << 10) + (units[i + 1] - 0xdc00));
      ++i;
    } else if (u >= 0xd800 && u < 0xe000) {
      // A surrogate without its partner has no UTF-8 form, so it becomes the replacement
      // character, and the unit after it is still decoded by itself.
      put(0xfffd);
    } else {
      put(u);
    }
  }
  return out;
}

// Expects well-formed UTF-8: the sequence length comes from the lead byte alone, and continuation
// bytes are not checked. A sequence cut off by the end of the text is decoded from the bytes that
// are there.
std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    uint32_t v;
    size_t n;
    if (b < 0x80) { v = b; n = 1; }
    else if ((b & 0xe0) == 0xc0) { v = b & 0x1f; n = 2; }
    else if ((b & 0xf0) == 0xe0) { v = b & 0x0f; n = 3; }
    else { v = b & 0x07; n = 4; }
    for (size_t k = 1; k < n && i + k < text.size(); ++k) v = (v << 6) | (text[i + k] & 0x3f);
    if (v >= 0x10000) {
      // Code points above 0xffff need two units. For 0x1f600 the high half is 0xd800 + (0xf600 >>
      // 10) = 0xd83d and the low half is 0xdc00 + 0x200 = 0xde00.
      out += static_cast<char16_t>(0xd800 + ((v - 0x10000) >> 10));
      out += static_cast<char16_t>(0xdc00 + (v & 0x3ff));
    } else {
      out += static_cast<char16_t>(v);
    }
    i += n;
  }
  return out;
}

// Only registers the function. Each Firmware constructed afterwards runs it at the end of its
// constructor, in registration order; a firmware already alive is not affected.
Extension::Extension(const char* name, void (*install)(Firmware&)) {
  extension_list().emplace_back(name, install);
}

// ---- Firmware ----

Firmware& Firmware::current() {
  assert(current_firmware != nullptr && "no fake_uefi::Firmware is alive");
  return *current_firmware;
}

Firmware::Firmware(const Options& options) : options_(options) {
  assert(current_firmware == nullptr && "one fake_uefi::Firmware at a time");
  current_firmware = this;

  // Backed conventional memory below 4 GiB, 2 MiB aligned.
  const uint64_t align = 2ull << 20;
  if (options_.ram_size) {
    if (options_.ram_base) {
      ram_mapping_size_ = options_.ram_size;
      // MAP_FIXED_NOREPLACE refuses to overwrite an existing mapping. Kernels that do not know the
      // flag treat the address as a hint and may map elsewhere, so the result is also compared
      // with the requested base.
      ram_ = mmap(host_pointer(options_.ram_base), ram_mapping_size_, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (ram_ == MAP_FAILED || physical(ram_) != options_.ram_base) {
        std::fprintf(stderr, "fake_uefi: cannot map RAM at 0x%llx\n",
                     static_cast<unsigned long long>(options_.ram_base));
        std::abort();
      }
      ram_base_ = options_.ram_base;
    } else {
      // One extra alignment unit leaves room to round the base up. If mmap returns 0x40123000, the
      // base becomes 0x40200000 and the full ram_size still fits behind it. The destructor must
      // unmap from ram_ with this size, not from ram_base_.
      ram_mapping_size_ = options_.ram_size + align;
      int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
#if defined(MAP_32BIT) && __SIZEOF_POINTER__ == 8
      flags |= MAP_32BIT;
#endif
      ram_ = mmap(nullptr, ram_mapping_size_, PROT_READ | PROT_WRITE, flags, -1, 0);
      // MAP_32BIT exists only on some platforms, so the placement is checked rather than assumed.
      // Stopping here is clearer than letting tests fail later on addresses above 4 GiB.
      if (ram_ == MAP_FAILED || physical(ram_) + ram_mapping_size_ > (1ull << 32)) {
        std::fprintf(stderr, "fake_uefi: cannot map RAM below 4 GiB\n");
        std::abort();
      }
      ram_base_ = (physical(ram_) + align - 1) & ~(align - 1);
    }
    ranges_.push_back({ram_base_, options_.ram_size >> EFI_PAGE_SHIFT, EfiConventionalMemory,
                       EFI_MEMORY_WB, false});
  }

  // The order matters: extensions run last because they may replace entries in the service tables
  // or install protocols, which needs the tables filled in and the image and console handles in
  // place.
  build_tables();
  image_handle_ = add_handle();
  console_handle_ = add_handle();
  install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);
  for (auto& [name, install] : extension_list()) {
    (void)name;
    install(*this);
  }
}

// Frees whatever the code under test left allocated, so leaks have to be checked through the
// counters while the firmware is alive.
Firmware::~Firmware() {
  for (auto& [block, info] : pool_) {
    (void)info;
    std::free(block);
  }
  for (auto& [block, size] : freed_pool_) {
    // Freed blocks are still poisoned, and must be made accessible again before they go back to
    // the real allocator.
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    std::free(block);
  }
  // This event was created directly in build_tables and is not in live_events, so the loop below
  // would miss it.
  delete static_cast<FakeEvent*>(con_in_.WaitForKey);
  while (!live_events().empty()) delete_event(live_events().back());
  if (ram_ && ram_ != MAP_FAILED) munmap(ram_, ram_mapping_size_);
  current_firmware = nullptr;
}

// Links the tables by pointers to this object's own members, so a Firmware must stay at the
// address where it was built.
void Firmware::build_tables() {
  vendor_ = u"Zarvo fake firmware";

  auto& bs = boot_services_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = options_.revision;
  bs.Hdr.HeaderSize = sizeof bs;
  bs.RaiseTPL = raise_tpl;
  bs.RestoreTPL = restore_tpl;
  bs.AllocatePages = svc_allocate_pages;
  bs.FreePages = svc_free_pages;
  bs.GetMemoryMap = get_memory_map;
  bs.AllocatePool = svc_allocate_pool;
  bs.FreePool = svc_free_pool;
  bs.CreateEvent = create_event;
  bs.SetTimer = set_timer;
  bs.WaitForEvent = wait_for_event;
  bs.SignalEvent = signal_event;
  bs.CloseEvent = close_event;
  bs.CheckEvent = check_event;
  bs.HandleProtocol = handle_protocol;
  bs.LocateHandle = locate_handle;
  bs.LocateDevicePath = locate_device_path;
  bs.InstallConfigurationTable = install_configuration_table;
  bs.Exit = exit_image;
  bs.ExitBootServices = exit_boot_services;
  bs.Stall = stall;
  bs.SetWatchdogTimer = set_watchdog_timer;
  bs.ConnectController = connect_controller;
  bs.DisconnectController = disconnect_controller;
  bs.OpenProtocol = open_protocol;
  bs.CloseProtocol = close_protocol;
  bs.LocateHandleBuffer = locate_handle_buffer;
  bs.LocateProtocol = locate_protocol;
  bs.CalculateCrc32 = calculate_crc32;
  bs.CopyMem = copy_mem;
  bs.SetMem = set_mem;
  bs.CreateEventEx = create_event_ex;

  auto& rt = runtime_services_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = options_.revision;
  rt.Hdr.HeaderSize = sizeof rt;
  rt.SetVirtualAddressMap = set_virtual_address_map;
  rt.GetVariable = svc_get_variable;
  rt.GetNextVariableName = get_next_variable_name;
  rt.SetVariable = svc_set_variable;
  rt.ResetSystem = reset_system;

  con_out_.Reset = con_out_reset;
  con_out_.OutputString = output_string;
  con_out_.TestString = test_string;
  con_out_.ClearScreen = clear_screen;
  con_out_mode_.MaxMode = 1;
  con_out_.Mode = &con_out_mode_;
  con_in_.Reset = con_in_reset;
  con_in_.ReadKeyStroke = read_key_stroke;
  con_in_.WaitForKey = new FakeEvent{EVT_NOTIFY_WAIT, nullptr, nullptr};

  auto& st = system_table_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = options_.revision;
  st.Hdr.HeaderSize = sizeof st;
  st.FirmwareVendor = vendor_.data();
  st.FirmwareRevision = 0x10000;
  st.ConIn = &con_in_;
  st.ConOut = &con_out_;
  // Standard error shares the console output protocol, so text written to either one ends up in
  // the same recorded output, in call order.
  st.StdErr = &con_out_;
  st.RuntimeServices = &runtime_services_;
  st.BootServices = &boot_services_;
  sync_tables();

  loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  loaded_image_.SystemTable = &system_table_;
  loaded_image_.ImageCodeType = EfiLoaderCode;
  loaded_image_.ImageDataType = EfiLoaderData;
}

// Copies the units as they are, two bytes each, and adds no terminator: three characters give a
// LoadOptionsSize of 6. A test that wants a terminating zero must include it.
void Firmware::set_load_options(const std::u16string& units) {
  std::vector<uint8_t> bytes(units.size() * 2);
  if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  set_load_options_bytes(bytes);
}

void Firmware::set_load_options_bytes(const std::vector<uint8_t>& bytes) {
  // The copy has exactly the given size, so AddressSanitizer can catch a read past the end.
  // Replacing the options frees the earlier block, and pointers taken from LoadOptions before that
  // become stale. Empty input gives a null pointer and size 0.
  load_options_.reset(bytes.empty() ? nullptr : new uint8_t[bytes.size()]);
  if (!bytes.empty()) std::memcpy(load_options_.get(), bytes.data(), bytes.size());
  loaded_image_.LoadOptions = load_options_.get();
  loaded_image_.LoadOptionsSize = static_cast<UINT32>(bytes.size());
}

// ---- Call log and faults ----

std::vector<std::string> Firmware::call_names() const {
  std::vector<std::string> names;
  for (const Call& c : calls_) names.push_back(c.service);
  return names;
}

int Firmware::call_count(const std::string& service) const {
  auto it = calls_by_service_.find(service);
  return it == calls_by_service_.end() ? 0 : it->second;
}

void Firmware::fail_nth(const std::string& service, int nth, EFI_STATUS status) {
  // `nth` counts from now on: if the service has been called twice already, nth = 1 stores 3 and
  // hits the very next call.
  faults_.push_back({service, call_count(service) + nth, status});
}

void Firmware::fail_call_number(int number, EFI_STATUS status) {
  // The empty service name marks a fault by position in the whole log. The number is absolute and
  // starts at 1, so unlike fail_nth it does not shift with the calls already made.
  faults_.push_back({"", number, status});
}

// Starts a log entry and decides whether the call is to fail. On true, the status is set and the
// entry is already closed, so the service must return at once. Calls are logged and counted
// whether or not they fail, and a forbidden call after ExitBootServices is recorded but still
// carried out.
bool Firmware::enter(const char* service, EFI_STATUS* status) {
  if (exited_ && std::strncmp(service, "SetVirtualAddressMap", 20) != 0 &&
      std::strcmp(service, "ResetSystem") != 0 && std::strcmp(service, "GetVariable") != 0 &&
      std::strcmp(service, "SetVariable") != 0 && std::strcmp(service, "GetNextVariableName") != 0)
    violations.push_back(std::string(service) + " after ExitBootServices");
  calls_.push_back({service, EFI_SUCCESS});
  open_call_ = calls_.size() - 1;
  const int nth = ++calls_by_service_[service];
  const int number = static_cast<int>(calls_.size());
  const bool console = std::strncmp(service, "ConOut.", 7) == 0;
  for (const Fault& f : faults_) {
    // Faults by position skip console output unless sweep_console is set. The skipped call still
    // uses up its number, so a test stepping through every position finds no fault at those.
    // Faults that name a service hit console calls as well.
    const bool hit = f.service.empty() ? (f.nth == number && (!console || sweep_console))
                                       : (f.service == service && f.nth == nth);
    if (hit) {
      *status = leave(f.status);
      return true;
    }
  }
  return false;
}

EFI_STATUS Firmware::leave(EFI_STATUS status) {
  // Writes to the entry opened by the latest enter, replacing the EFI_SUCCESS it started with.
  if (open_call_ < calls_.size()) calls_[open_call_].status = status;
  return status;
}

// ---- Console ----

void Firmware::record_output(const CHAR16* text) {
  std::u16string piece;
  for (const CHAR16* p = text; *p; ++p) piece += *p;
  // One piece is kept for each OutputString call, so a test can look at the separate writes as
  // well as the joined text.
  console_pieces_.push_back(piece);
}

std::u16string Firmware::console_units() const {
  std::u16string all;
  for (const auto& p : console_pieces_) all += p;
  return all;
}

// Converts after joining the pieces, so a surrogate pair split over two OutputString calls is
// still decoded as one character.
std::string Firmware::console_text() const { return utf16_to_utf8(console_units()); }

// Splits at CR LF and drops the prefix where a line has it: "EFI stub: A\r\nB" gives "A" and "B".
// Blank lines inside the text are kept, and a final line break adds no empty entry.
std::vector<std::string> stub_messages(const std::string& text) {
  std::vector<std::string> out;
  const std::string prefix = "EFI stub: ";
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind(prefix, 0) == 0) line = line.substr(prefix.size());
    out.push_back(line);
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

std::vector<std::string> Firmware::call_keys() const {
  std::vector<std::string> keys;
  std::map<std::string, int> seen;
  // Numbers the calls of each service from 1, as in "AllocatePool#2". On a fresh firmware the
  // number matches the `nth` of fail_nth, so a key from one run names the fault to inject in the
  // next.
  for (const auto& call : calls_) keys.push_back(call.service + "#" + std::to_string(++seen[call.service]));
  return keys;
}

std::vector<std::string> Firmware::console_messages() const { return stub_messages(console_text()); }

// ---- Pool ----

void* Firmware::pool_allocate(EFI_MEMORY_TYPE type, size_t size) {
  // A request for 0 bytes still gets a block of its own, since malloc(0) may return null and that
  // would look like running out of memory.
  void* block = std::malloc(size ? size : 1);
  if (block == nullptr) return nullptr;
  pool_[block] = PoolBlock{size, type};
  // Optional, to mimic firmware whose pool calls change the memory map. A key fetched earlier then
  // no longer satisfies ExitBootServices.
  if (options_.pool_changes_map_key) ++map_key_;
  return block;
}

bool Firmware::pool_free(void* block) {
  auto it = pool_.find(block);
  if (it == pool_.end()) return false;
  // The block stays reserved, poisoned, until the firmware goes: its address is never handed
  // out again, so a second FreePool of it is always seen, and a use after the free still is.
  const size_t size = it->second.size ? it->second.size : 1;
  pool_.erase(it);
  ASAN_POISON_MEMORY_REGION(block, size);
  freed_pool_[block] = size;
  if (options_.pool_changes_map_key) ++map_key_;
  return true;
}

bool Firmware::pool_freed_before(void* block) const { return freed_pool_.count(block) != 0; }

// Counts only blocks not freed yet. Blocks held back after FreePool are in freed_pool_ and do not
// appear here.
size_t Firmware::pool_count(EFI_MEMORY_TYPE type) const {
  size_t n = 0;
  for (const auto& [block, info] : pool_) {
    (void)block;
    if (info.type == type) ++n;
  }
  return n;
}

// ---- Pages ----

bool Firmware::add_memory(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute) {
  if (start & (EFI_PAGE_SIZE - 1)) return false;
  const uint64_t end = start + (pages << EFI_PAGE_SHIFT);
  for (const MemoryRange& r : ranges_) {
    const uint64_t r_end = r.start + (r.pages << EFI_PAGE_SHIFT);
    // Ranges are half-open, so one that merely touches another is accepted and one sharing a page
    // is refused. On refusal the map and its key stay unchanged.
    if (start < r_end && r.start < end) return false;
  }
  // Only a map entry is added: nothing is mapped behind it here, and it does not count as
  // allocated, whatever its type, so free_pages refuses it.
  ranges_.push_back({start, pages, type, attribute, false});
  normalise_ranges();
  ++map_key_;
  return true;
}

// Restores the form the page code relies on: sorted by address, without empty ranges, and with
// equal neighbours joined. One page at 0x1000 followed by three at 0x2000 becomes four at 0x1000.
// Differing type, attribute or allocated flag keeps neighbours apart.
void Firmware::normalise_ranges() {
  std::sort(ranges_.begin(), ranges_.end(),
            [](const MemoryRange& a, const MemoryRange& b) { return a.start < b.start; });
  std::vector<MemoryRange> merged;
  for (const MemoryRange& r : ranges_) {
    if (r.pages == 0) continue;
    if (!merged.empty()) {
      MemoryRange& last = merged.back();
      if (last.start + (last.pages << EFI_PAGE_SHIFT) == r.start && last.type == r.type &&
          last.attribute == r.attribute && last.allocated == r.allocated) {
        last.pages += r.pages;
        continue;
      }
    }
    merged.push_back(r);
  }
  ranges_ = merged;
}

// Returns -1 for an address in no range. The signed 64-bit result keeps that apart from any 32-bit
// memory type.
int64_t Firmware::page_type(uint64_t address) const {
  for (const MemoryRange& r : ranges_)
    if (address >= r.start && address < r.start + (r.pages << EFI_PAGE_SHIFT)) return r.type;
  return -1;
}

// Counts pages handed out by AllocatePages and not freed. Ranges of the same type described
// through add_memory are left out, which makes this usable as a leak check.
uint64_t Firmware::allocated_pages(uint32_t type) const {
  uint64_t n = 0;
  for (const MemoryRange& r : ranges_)
    if (r.allocated && r.type == type) n += r.pages;
  return n;
}

uint64_t Firmware::allocated_pages() const {
  uint64_t n = 0;
  for (const MemoryRange& r : ranges_)
    if (r.allocated) n += r.pages;
  return n;
}

// True only for the RAM that the constructor really mapped; ranges from add_memory lie outside it
// unless they fall within those bounds.
bool Firmware::ranges_allow_write(uint64_t start, uint64_t length) const {
  return start >= ram_base_ && start + length <= ram_base_ + options_.ram_size;
}

// Turns conventional pages [start, start + pages) into allocated pages of `type`.
bool Firmware::claim(uint64_t start, uint64_t pages, uint32_t type) {
  const uint64_t end = start + (pages << EFI_PAGE_SHIFT);
  for (size_t i = 0; i < ranges_.size(); ++i) {
    // A copy, because the entry is erased below while its fields are still needed.
    MemoryRange r = ranges_[i];
    const uint64_t r_end = r.start + (r.pages << EFI_PAGE_SHIFT);
    // The request must fit inside a single free range. Free neighbours with the same attribute are
    // already merged, so only a change of attribute or a gap can split otherwise free space.
    if (r.type != EfiConventionalMemory || start < r.start || end > r_end) continue;
    std::vector<MemoryRange> pieces;
    // Cuts the range into up to three pieces. Taking 2 pages at 0x104000 from a free range
    // 0x100000 to 0x110000 leaves 4 free pages before and 10 after.
    if (start > r.start) pieces.push_back({r.start, (start - r.start) >> EFI_PAGE_SHIFT, r.type, r.attribute, false});
    pieces.push_back({start, pages, type, r.attribute, true});
    if (end < r_end) pieces.push_back({end, (r_end - end) >> EFI_PAGE_SHIFT, r.type, r.attribute, false});
    ranges_.erase(ranges_.begin() + static_cast<long>(i));
    ranges_.insert(ranges_.end(), pieces.begin(), pieces.end());
    normalise_ranges();
    ++map_key_;
    return true;
  }
  return false;
}

EFI_STATUS Firmware::allocate_pages(EFI_ALLOCATE_TYPE how, uint32_t type, uint64_t pages,
                                    uint64_t* address) {
  if (how >= MaxAllocateType || type == EfiConventionalMemory || type == EfiPersistentMemory ||
      (type >= EfiMaxMemoryType && type < 0x70000000u))
    return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  const uint64_t bytes = pages << EFI_PAGE_SHIFT;
  if (how == AllocateAddress) {
    // For a fixed address, a misaligned request is reported in the same way as pages that are not
    // free.
    if (*address & (EFI_PAGE_SIZE - 1)) return EFI_NOT_FOUND;
    return claim(*address, pages, type) ? EFI_SUCCESS : EFI_NOT_FOUND;
  }
  // Highest fit, as EDK2 does, below the limit for AllocateMaxAddress.
  const uint64_t limit = how == AllocateMaxAddress ? *address : UINT64_MAX;
  // Walks from the highest range down, which depends on ranges_ being sorted. A successful claim
  // rebuilds the vector and invalidates the iterator, so the function has to return straight away;
  // a failed claim changes nothing.
  for (auto it = ranges_.rbegin(); it != ranges_.rend(); ++it) {
    if (it->type != EfiConventionalMemory || it->pages < pages) continue;
    uint64_t top = it->start + (it->pages << EFI_PAGE_SHIFT);
    // The limit is the last address the allocation may touch, hence the + 1 before rounding down
    // to a page. With limit 0x180800 and a free range 0x100000 to 0x200000, top becomes 0x180000
    // and 2 pages start at 0x17e000. UINT64_MAX is left out because adding 1 would wrap.
    if (limit != UINT64_MAX && top > limit + 1) top = (limit + 1) & ~uint64_t(EFI_PAGE_SIZE - 1);
    // Also catches a limit below this range, where top lies under its start, so the subtraction
    // that follows stays inside the range.
    if (top < it->start + bytes) continue;
    const uint64_t start = top - bytes;
    if (claim(start, pages, type)) {
      *address = start;
      return EFI_SUCCESS;
    }
  }
  return EFI_OUT_OF_RESOURCES;
}

// Checks everything first and changes the map afterwards, so a refused free leaves it as it was.
// The pages may be part of one allocation or span several adjacent ones, even of different types.
EFI_STATUS Firmware::free_pages(uint64_t address, uint64_t pages) {
  if (address & (EFI_PAGE_SIZE - 1)) return EFI_INVALID_PARAMETER;
  const uint64_t end = address + (pages << EFI_PAGE_SHIFT);
  // Every page must have been handed out by AllocatePages.
  uint64_t covered = 0;
  for (const MemoryRange& r : ranges_) {
    const uint64_t r_end = r.start + (r.pages << EFI_PAGE_SHIFT);
    if (!r.allocated || r_end <= address || r.start >= end) continue;
    // Ranges do not overlap, so the sum equals the requested length exactly when every page in it
    // is allocated. A hole or a free page makes it fall short.
    covered += std::min(end, r_end) - std::max(address, r.start);
  }
  if (pages == 0 || covered != end - address) return EFI_NOT_FOUND;
  std::vector<MemoryRange> out;
  for (const MemoryRange& r : ranges_) {
    const uint64_t r_end = r.start + (r.pages << EFI_PAGE_SHIFT);
    if (!r.allocated || r_end <= address || r.start >= end) {
      out.push_back(r);
      continue;
    }
    // Keeps what lies outside the freed part. Freeing 2 pages at 0x12000 from an allocation
    // 0x10000 to 0x18000 leaves 2 allocated pages before and 4 after.
    if (r.start < address) out.push_back({r.start, (address - r.start) >> EFI_PAGE_SHIFT, r.type, r.attribute, true});
    const uint64_t s = std::max(address, r.start), e = std::min(end, r_end);
    out.push_back({s, (e - s) >> EFI_PAGE_SHIFT, EfiConventionalMemory, r.attribute, false});
    if (r_end > end) out.push_back({end, (r_end - end) >> EFI_PAGE_SHIFT, r.type, r.attribute, true});
  }
  ranges_ = out;
  normalise_ranges();
  ++map_key_;
  return EFI_SUCCESS;
}

// ---- Handles, protocols, tables ----

EFI_HANDLE Firmware::add_handle() {
  // The address of a small heap object serves as the handle. It is unique while the firmware lives
  // and stays valid when the vector grows and moves its entries.
  handles_.push_back(HandleEntry{std::unique_ptr<char>(new char('h')), {}});
  return handles_.back().identity.get();
}

bool Firmware::is_handle(EFI_HANDLE handle) const {
  for (const HandleEntry& h : handles_)
    if (h.identity.get() == handle) return true;
  return false;
}

void Firmware::install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface) {
  for (HandleEntry& h : handles_) {
    if (h.identity.get() != handle) continue;
    for (auto& p : h.protocols) {
      if (p.first == guid) {
        // Installing the same GUID again on a handle replaces the interface. The pointer is only
        // stored, so the caller must keep the object alive as long as the protocol may be used.
        p.second = interface;
        return;
      }
    }
    h.protocols.emplace_back(guid, interface);
    return;
  }
  assert(false && "install_protocol on an unknown handle");
}

void* Firmware::protocol(EFI_HANDLE handle, const EFI_GUID& guid) const {
  for (const HandleEntry& h : handles_) {
    if (h.identity.get() != handle) continue;
    for (const auto& p : h.protocols)
      if (p.first == guid) return p.second;
  }
  return nullptr;
}

// Handles carrying `guid` in creation order; the all-zero GUID means every handle.
std::vector<EFI_HANDLE> Firmware::handles_with(const EFI_GUID& guid) const {
  std::vector<EFI_HANDLE> out;
  // The comparison with the zero GUID makes AllHandles include handles with no protocols at all.
  const bool all = guid == EFI_GUID{};
  for (const HandleEntry& h : handles_) {
    bool has = all;
    for (const auto& p : h.protocols) has = has || p.first == guid;
    if (has) out.push_back(h.identity.get());
  }
  return out;
}

// Adds, replaces or, with a null table, removes the entry. Removing an absent GUID does nothing
// here; the boot service checks for that case itself.
void Firmware::set_table(const EFI_GUID& guid, void* table) {
  for (auto it = tables_.begin(); it != tables_.end(); ++it) {
    if (it->VendorGuid == guid) {
      if (table == nullptr) tables_.erase(it);
      else it->VendorTable = table;
      sync_tables();
      return;
    }
  }
  if (table != nullptr) tables_.push_back({guid, table});
  sync_tables();
}

void* Firmware::table(const EFI_GUID& guid) const {
  for (const auto& t : tables_)
    if (t.VendorGuid == guid) return t.VendorTable;
  return nullptr;
}

// Must follow each change to tables_, since growing the vector can move its storage and the system
// table points straight at it. Code under test should read ConfigurationTable again after
// installing a table.
void Firmware::sync_tables() {
  system_table_.NumberOfTableEntries = tables_.size();
  system_table_.ConfigurationTable = tables_.empty() ? nullptr : tables_.data();
}

// ---- Measurement ----

FakeTcg2& Firmware::enable_tcg2() {
  // Calling this again returns the same object, with its measurements and settings kept, and
  // installs no second handle. The object lives on the heap behind a unique_ptr, so the protocol
  // pointer handed out stays valid.
  if (!tcg2_) {
    tcg2_ = std::make_unique<FakeTcg2>();
    tcg2_->protocol.HashLogExtendEvent = tcg2_hash_log_extend_event;
    tcg2_->protocol.GetEventLog = tcg2_get_event_log;
    install_protocol(add_handle(), EFI_TCG2_PROTOCOL_GUID, &tcg2_->protocol);
  }
  return *tcg2_;
}

FakeCc& Firmware::enable_cc() {
  if (!cc_) {
    cc_ = std::make_unique<FakeCc>();
    cc_->protocol.HashLogExtendEvent = cc_hash_log_extend_event;
    cc_->protocol.MapPcrToMrIndex = cc_map_pcr_to_mr_index;
    cc_->protocol.GetEventLog = cc_get_event_log;
    install_protocol(add_handle(), EFI_CC_MEASUREMENT_PROTOCOL_GUID, &cc_->protocol);
  }
  return *cc_;
}

// ---- Variables ----

void Firmware::set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                            const std::vector<uint8_t>& data) {
  // Sets the variable directly, without a log entry or faults. Unlike the SetVariable service,
  // empty data or zero attributes store a variable here instead of deleting one.
  variables_[{name, guid_key(vendor)}] = Variable{attributes, data};
}

// The pointer refers into the map and stays valid while other variables come and go, but not after
// this one is erased. Setting the variable again changes the contents it points at.
const Variable* Firmware::variable(const std::u16string& name, const EFI_GUID& vendor) const {
  auto it = variables_.find({name, guid_key(vendor)});
  return it == variables_.end() ? nullptr : &it->second;
}

}  // namespace fake_uefi
