// Devices of the fake firmware that the stub's hand-off steps use (opt-in, per test):
//
//   fake_uefi::FakeRng& rng = fake_uefi::enable_rng(fw);             // EFI_RNG_PROTOCOL
//   fake_uefi::FakeInitrdDevice& dev = fake_uefi::add_initrd_device(fw, bytes);  // LoadFile2
//   fake_uefi::Tcg2EventLogs& logs = fake_uefi::serve_tcg2_event_logs(fw);       // per format
//   std::vector<fake_uefi::FreedBlock>& freed = fake_uefi::watch_freed_pool(fw);
//
// Members are logged as "Rng.GetRNG" and "LoadFile2.LoadFile" (GetEventLog keeps
// "Tcg2.GetEventLog") and can be failed like any other service. The initrd device answers
// LocateDevicePath(EFI_LOAD_FILE2_PROTOCOL_GUID) on a path that begins with the vendor media
// node of ZARVO_EFI_INITRD_MEDIA_GUID; every other call goes on to the LocateDevicePath that was
// in place when the device was added (add it after enable_device_path_text and
// map_device_path_text, which install their own).
#ifndef ZARVO_TESTS_FAKE_UEFI_HANDOFF_DEVICES_H
#define ZARVO_TESTS_FAKE_UEFI_HANDOFF_DEVICES_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stub/efi.h"
#include "tests/fake_uefi/fake_uefi.h"

namespace fake_uefi {

struct FakeRng {
  EFI_RNG_PROTOCOL protocol;  // first: the interface handed out
  EFI_STATUS raw_status = EFI_SUCCESS;      // answer for EFI_RNG_ALGORITHM_RAW
  EFI_STATUS default_status = EFI_SUCCESS;  // answer for no algorithm
  uint8_t next_byte = 0xa0;                 // successful requests hand out bytes counting up
  std::vector<std::string> requests;        // "raw", "default" or "other", per call
};
FakeRng& enable_rng(Firmware& fw);

struct FakeInitrdDevice {
  EFI_LOAD_FILE2_PROTOCOL protocol;  // first
  EFI_HANDLE handle = nullptr;
  std::vector<uint8_t> data;
  std::optional<EFI_STATUS> query_status;  // answer of the size query instead of BUFFER_TOO_SMALL
  uint64_t over_report = 0;                // the load reports this many bytes more than it wrote
  std::vector<std::vector<uint8_t>> file_paths;  // the first node of FilePath, per call
  std::vector<uint64_t> buffers;                 // Buffer of each call (0: none)
};
FakeInitrdDevice& add_initrd_device(Firmware& fw, const std::vector<uint8_t>& data);

struct EventLogAnswer {
  EFI_STATUS status = EFI_SUCCESS;
  uint64_t location = 0;
  uint64_t last_entry = 0;
};
// TCG2 GetEventLog answering by format; a format without an answer gets EFI_INVALID_PARAMETER.
struct Tcg2EventLogs {
  std::map<uint32_t, EventLogAnswer> by_format;
  std::vector<uint32_t> formats_asked;
};
Tcg2EventLogs& serve_tcg2_event_logs(Firmware& fw);  // enables TCG2 when needed

// The contents of every block at the moment FreePool received it.
struct FreedBlock {
  uint64_t address;
  std::vector<uint8_t> bytes;
};
std::vector<FreedBlock>& watch_freed_pool(Firmware& fw);

}  // namespace fake_uefi

#endif
