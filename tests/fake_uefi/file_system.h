// Volumes, files and text device paths for the fake firmware (opt-in, per test).
//
//   fake_uefi::Volume& boot = fake_uefi::add_volume(fw, fw.loaded_image()->DeviceHandle = fw.add_handle());
//   boot.files[u"boot\\tree.dtb"] = bytes;
//   fake_uefi::enable_device_path_text(fw);       // EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL
//   fake_uefi::map_device_path_text(fw, u"VenHw(...)/\\t.dtb", other.handle, file_path_node(u"\\t.dtb"));
//
// Protocol members are logged as "SimpleFileSystem.OpenVolume", "File.Open", "File.Close",
// "File.Read", "File.GetInfo" and "DevicePathFromText.ConvertTextToDevicePath", and
// LocateDevicePath is replaced by one that knows the mapped texts; all of them can be failed
// like any other service. Converted paths are pool blocks (EfiBootServicesData) that the
// caller owns.
#ifndef ZARVO_TESTS_FAKE_UEFI_FILE_SYSTEM_H
#define ZARVO_TESTS_FAKE_UEFI_FILE_SYSTEM_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stub/efi.h"
#include "tests/fake_uefi/fake_uefi.h"

namespace fake_uefi {

struct FakeFile {
  std::vector<uint8_t> data;
  std::optional<uint64_t> reported_size;  // FileSize that GetInfo reports instead of data.size()
};

struct Volume {
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;  // first: the interface handed out
  EFI_HANDLE handle = nullptr;
  std::map<std::u16string, FakeFile> files;  // by the name Open receives (backslashes)
  std::vector<std::u16string> opened;        // every name Open was given, in order
  int volumes_open = 0;                      // roots opened and not closed
  int files_open = 0;                        // files opened and not closed
  // Read behaviour: at most this many bytes a call; a count reported above what was read.
  uint64_t read_chunk = UINT64_MAX;
  uint64_t read_over_report = 0;
};

Volume& add_volume(Firmware& fw, EFI_HANDLE handle);
// Volumes in creation order.
std::vector<Volume*> volumes(Firmware& fw);

// Installs EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL on a handle of its own. A text that is not
// mapped converts to a vendor node that no handle's path begins with, or to null when
// `unknown_to_null` is set.
void enable_device_path_text(Firmware& fw, bool unknown_to_null = false);
// `text` converts to the volume's own path followed by `rest` (nodes; the end node is added),
// and LocateDevicePath(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID) on it yields `volume_handle`.
void map_device_path_text(Firmware& fw, const std::u16string& text, EFI_HANDLE volume_handle,
                          const std::vector<uint8_t>& rest);
// A MEDIA_FILEPATH_DP node holding `path` and its NUL.
std::vector<uint8_t> file_path_node(const std::u16string& path);
// Any node: header with the given length, then `body`.
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype, uint16_t length,
                                      const std::vector<uint8_t>& body = {});

}  // namespace fake_uefi

#endif
