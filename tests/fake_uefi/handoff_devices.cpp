// The hand-off steps' devices of the fake firmware (see handoff_devices.h).
#include "tests/fake_uefi/handoff_devices.h"

#include <cstring>
#include <memory>

#include "stub/stub.h"

namespace fake_uefi {
namespace {

// State of these devices for one Firmware, shared by the protocol functions and the enabling
// functions below. The two saved function pointers are set when a hook is put in place, and the
// hooks pass calls on through them.
struct HandoffState {
  std::unique_ptr<FakeRng> rng;
  // Held by pointer, because the address of each device's protocol is registered with the
  // firmware.
  std::vector<std::unique_ptr<FakeInitrdDevice>> initrd_devices;
  EFI_STATUS(EFIAPI* next_locate_device_path)(const EFI_GUID*, EFI_DEVICE_PATH_PROTOCOL**, EFI_HANDLE*) = nullptr;
  Tcg2EventLogs event_logs;
  std::vector<FreedBlock> freed;
  EFI_STATUS(EFIAPI* next_free_pool)(void*) = nullptr;
};

HandoffState& state() { return Firmware::current().extension_state<HandoffState>(); }

// Notes which algorithm was asked for, then answers with the status the test chose for that kind.
// An algorithm other than raw is refused.
EFI_STATUS EFIAPI get_rng(EFI_RNG_PROTOCOL* self, const EFI_GUID* algorithm, UINTN length, UINT8* value) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("Rng.GetRNG", &s)) return s;
  auto* rng = reinterpret_cast<FakeRng*>(self);
  const EFI_GUID raw = EFI_RNG_ALGORITHM_RAW;
  EFI_STATUS answer;
  if (algorithm == nullptr) {
    rng->requests.push_back("default");
    answer = rng->default_status;
  } else if (*algorithm == raw) {
    rng->requests.push_back("raw");
    answer = rng->raw_status;
  } else {
    rng->requests.push_back("other");
    answer = EFI_UNSUPPORTED;
  }
  // Checked after the request was recorded, so a call with bad arguments still appears in
  // `requests`.
  if (value == nullptr || length == 0) return fw.leave(EFI_INVALID_PARAMETER);
  if (answer == EFI_SUCCESS) {
    // The counter runs on across calls: 4 bytes give a0 a1 a2 a3 and the next request starts at
    // a4, wrapping from ff to 00. A test can thus tell which request filled a buffer. Failed
    // requests use up nothing.
    for (UINTN i = 0; i < length; ++i) value[i] = rng->next_byte++;
  }
  return fw.leave(answer);
}

// The length byte 20 covers the 4-byte header and the 16-byte GUID, and has to match what is
// inserted here.
std::vector<uint8_t> initrd_vendor_node() {
  std::vector<uint8_t> node = {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20, 0};
  const EFI_GUID guid = ZARVO_EFI_INITRD_MEDIA_GUID;
  const auto* bytes = reinterpret_cast<const uint8_t*>(&guid);
  node.insert(node.end(), bytes, bytes + 16);
  return node;
}

// Answers for the initrd path and hands everything else to the function that was installed before.
// enter() runs only for calls answered here, so a forwarded call is not counted a second time by
// this hook.
EFI_STATUS EFIAPI locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device) {
  HandoffState& st = state();
  const EFI_GUID load_file2 = EFI_LOAD_FILE2_PROTOCOL_GUID;
  const std::vector<uint8_t> node = initrd_vendor_node();
  // Only the first 20 bytes are compared, so whatever follows the vendor node does not matter. The
  // null checks have to come before memcmp reads the path.
  if (protocol != nullptr && *protocol == load_file2 && path != nullptr && *path != nullptr &&
      std::memcmp(*path, node.data(), node.size()) == 0 && !st.initrd_devices.empty()) {
    Firmware& fw = Firmware::current();
    EFI_STATUS s;
    if (fw.enter("LocateDevicePath", &s)) return s;
    if (device == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
    *device = st.initrd_devices.front()->handle;
    *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + node.size());
    return fw.leave(EFI_SUCCESS);
  }
  return st.next_locate_device_path(protocol, path, device);
}

// Serves both the size query, with a null buffer, and the load itself. The path and the buffer
// address are recorded before the arguments are checked, so rejected calls can be examined too.
EFI_STATUS EFIAPI load_file(EFI_LOAD_FILE2_PROTOCOL* self, EFI_DEVICE_PATH_PROTOCOL* file_path,
                            BOOLEAN boot_policy, UINTN* size, void* buffer) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("LoadFile2.LoadFile", &s)) return s;
  auto* dev = reinterpret_cast<FakeInitrdDevice*>(self);
  if (file_path != nullptr) {
    const auto* p = reinterpret_cast<const uint8_t*>(file_path);
    // Copies one node, whose length is in its bytes 2 and 3, low byte first. A path that is just
    // an end node gives 4 bytes.
    dev->file_paths.emplace_back(p, p + (p[2] | (p[3] << 8)));
  } else {
    // An empty entry keeps file_paths and buffers in step, so the same index means the same call
    // in both.
    dev->file_paths.emplace_back();
  }
  dev->buffers.push_back(physical(buffer));
  if (boot_policy != 0 || size == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  // Applies to the query alone, so a test can make the query fail without affecting a call that
  // brings a buffer.
  if (buffer == nullptr && dev->query_status) return fw.leave(*dev->query_status);
  if (buffer == nullptr || *size < dev->data.size()) {
    *size = dev->data.size();
    return fw.leave(EFI_BUFFER_TOO_SMALL);
  }
  if (!fw.ranges_allow_write(physical(buffer), dev->data.size())) {
    fw.violations.push_back("LoadFile2 into memory not allocated");
    return fw.leave(EFI_INVALID_PARAMETER);
  }
  // An empty vector may have a null data(), which memcpy must not be given.
  if (!dev->data.empty()) std::memcpy(buffer, dev->data.data(), dev->data.size());
  *size = dev->data.size() + dev->over_report;
  return fw.leave(EFI_SUCCESS);
}

// Fills the output arguments only when the configured status is success, and skips those that are
// null. The format is recorded even if there is no answer for it.
EFI_STATUS EFIAPI tcg2_get_event_log(EFI_TCG2_PROTOCOL*, EFI_TCG2_EVENT_LOG_FORMAT format,
                                     EFI_PHYSICAL_ADDRESS* location, EFI_PHYSICAL_ADDRESS* last,
                                     BOOLEAN* truncated) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("Tcg2.GetEventLog", &s)) return s;
  Tcg2EventLogs& logs = state().event_logs;
  logs.formats_asked.push_back(format);
  auto it = logs.by_format.find(format);
  if (it == logs.by_format.end()) return fw.leave(EFI_INVALID_PARAMETER);
  if (it->second.status == EFI_SUCCESS) {
    if (location) *location = it->second.location;
    if (last) *last = it->second.last_entry;
    if (truncated) *truncated = 0;
  }
  return fw.leave(it->second.status);
}

// Copies the block before passing the call on, because its contents cannot be relied on once it is
// freed. A pointer that is not a pool block is not read, just forwarded, so the next function
// decides about it.
EFI_STATUS EFIAPI watching_free_pool(void* buffer) {
  Firmware& fw = Firmware::current();
  HandoffState& st = state();
  auto it = fw.pool_blocks().find(buffer);
  if (it != fw.pool_blocks().end()) {
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    st.freed.push_back({physical(buffer), std::vector<uint8_t>(bytes, bytes + it->second.size)});
  }
  return st.next_free_pool(buffer);
}

}  // namespace

// A second call returns the same device with its settings and its counter, and does not install
// the protocol again.
FakeRng& enable_rng(Firmware& fw) {
  HandoffState& st = fw.extension_state<HandoffState>();
  if (!st.rng) {
    st.rng = std::make_unique<FakeRng>();
    st.rng->protocol.GetRNG = get_rng;
    fw.install_protocol(fw.add_handle(), EFI_RNG_PROTOCOL_GUID, &st.rng->protocol);
  }
  return *st.rng;
}

// Several devices can be added, but locate_device_path() always answers with the first one's
// handle.
FakeInitrdDevice& add_initrd_device(Firmware& fw, const std::vector<uint8_t>& data) {
  HandoffState& st = fw.extension_state<HandoffState>();
  st.initrd_devices.push_back(std::make_unique<FakeInitrdDevice>());
  FakeInitrdDevice& dev = *st.initrd_devices.back();
  dev.protocol.LoadFile = load_file;
  dev.data = data;
  dev.handle = fw.add_handle();
  fw.install_protocol(dev.handle, EFI_LOAD_FILE2_PROTOCOL_GUID, &dev.protocol);
  // The hook is installed once. Without this test a second device would save the hook as its own
  // successor, and a forwarded call would recurse without end.
  if (fw.boot_services()->LocateDevicePath != locate_device_path) {
    st.next_locate_device_path = fw.boot_services()->LocateDevicePath;
    fw.boot_services()->LocateDevicePath = locate_device_path;
  }
  return dev;
}

Tcg2EventLogs& serve_tcg2_event_logs(Firmware& fw) {
  // TCG2 is enabled only if the test has not done so already, so an existing device keeps its
  // settings.
  FakeTcg2* tcg2 = fw.tcg2() ? fw.tcg2() : &fw.enable_tcg2();
  tcg2->protocol.GetEventLog = tcg2_get_event_log;
  return fw.extension_state<HandoffState>().event_logs;
}

std::vector<FreedBlock>& watch_freed_pool(Firmware& fw) {
  HandoffState& st = fw.extension_state<HandoffState>();
  // The same guard as for LocateDevicePath: saving the hook as its own successor would make
  // FreePool call itself forever.
  if (fw.boot_services()->FreePool != watching_free_pool) {
    st.next_free_pool = fw.boot_services()->FreePool;
    fw.boot_services()->FreePool = watching_free_pool;
  }
  return st.freed;
}

}  // namespace fake_uefi
