// Volumes, files and text device paths for the fake firmware.
#include "tests/fake_uefi/file_system.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace fake_uefi {
namespace {

// One opened root or file. The protocol functions cast the EFI_FILE_PROTOCOL pointer they receive
// back to this type, which works only while `protocol` is the first member. Objects stay in
// FileSystemState after Close, so that later use of a closed handle reads valid memory and can be
// reported.
struct OpenObject {
  EFI_FILE_PROTOCOL protocol;  // first: the handle handed out
  Volume* volume;
  bool is_root;
  // Points into Volume::files, null for a root. Adding files to the map does not move its entries,
  // but removing one while it is open would leave this pointer dangling.
  const FakeFile* file;
  std::u16string name;
  uint64_t position = 0;
  bool closed = false;
};

// Everything this extension keeps for one Firmware. Volumes and objects are held by unique_ptr
// because their addresses are handed out as protocol pointers and must not change when the vectors
// grow.
struct FileSystemState {
  std::vector<std::unique_ptr<Volume>> volumes;
  std::vector<std::unique_ptr<OpenObject>> objects;
  EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL from_text{};
  bool unknown_to_null = false;
  struct Mapping {
    EFI_HANDLE volume;
    // The nodes behind the volume's own path, without an end node.
    std::vector<uint8_t> rest;
  };
  std::map<std::u16string, Mapping> texts;
  // Converted paths still in the pool: where the volume's own part ends, and the handle.
  std::map<const void*, std::pair<size_t, EFI_HANDLE>> converted;
};

// The protocol functions get no context argument, so they reach their state through the current
// Firmware.
FileSystemState& state() { return Firmware::current().extension_state<FileSystemState>(); }

const EFI_GUID file_system_guid = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID;

std::vector<uint8_t> end_node() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// The volume's own device path: one vendor node naming the handle.
std::vector<uint8_t> volume_path(EFI_HANDLE handle) {
  // A 4-byte header and a 16-byte body. The handle's value fills the first 4 or 8 body bytes,
  // depending on the pointer size, so different handles get different paths.
  std::vector<uint8_t> node = device_path_node(HARDWARE_DEVICE_PATH, 4, 20);
  uintptr_t h = reinterpret_cast<uintptr_t>(handle);
  std::memcpy(node.data() + 4, &h, sizeof h);
  return node;
}

// Opens a file by its exact name in the volume's map, without resolving directories or relative
// paths. The name is recorded before the mode and the lookup are checked, so refused and missing
// names show up in `opened`, but a call failed by injection does not.
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL* self, EFI_FILE_PROTOCOL** out, const CHAR16* name,
                            UINT64 mode, UINT64) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("File.Open", &s)) return s;
  auto* dir = reinterpret_cast<OpenObject*>(self);
  // The misuse is only noted and the call goes on, so a test has to look at `violations` to see
  // it.
  if (dir->closed || !dir->is_root) fw.violations.push_back("File.Open on a closed or non-root handle");
  std::u16string n = name;
  dir->volume->opened.push_back(n);
  if (mode != EFI_FILE_MODE_READ) return fw.leave(EFI_WRITE_PROTECTED);
  auto it = dir->volume->files.find(n);
  if (it == dir->volume->files.end()) return fw.leave(EFI_NOT_FOUND);
  // Copying the directory's object brings along the filled-in protocol table and the volume
  // pointer. The members that differ for a file are then set one by one.
  auto object = std::make_unique<OpenObject>(*dir);
  object->is_root = false;
  object->file = &it->second;
  object->name = n;
  object->position = 0;
  *out = &object->protocol;
  ++dir->volume->files_open;
  state().objects.push_back(std::move(object));
  return fw.leave(EFI_SUCCESS);
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL* self) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  // The injected failure is kept here instead of being returned at once as in the other functions,
  // because the handle has to be closed and the counter lowered in that case too.
  bool failed = fw.enter("File.Close", &s);
  auto* object = reinterpret_cast<OpenObject*>(self);
  if (object->closed) {
    fw.violations.push_back("File.Close of a closed handle");
    return fw.leave(EFI_INVALID_PARAMETER);
  }
  // A failed Close still closes, as the UEFI specification has it.
  object->closed = true;
  // Roots and files are counted apart, matching the increments in open_volume() and file_open(),
  // so a test can tell which kind of handle leaked.
  --(object->is_root ? object->volume->volumes_open : object->volume->files_open);
  return failed ? s : fw.leave(EFI_SUCCESS);
}

// Copies the smallest of the requested size, the bytes left and the volume's read_chunk. With 10
// bytes of data, a chunk of 4 and a large buffer, successive calls return 4, 4, 2 and then 0, the
// sign for end of file.
EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL* self, UINTN* size, void* buffer) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("File.Read", &s)) return s;
  auto* object = reinterpret_cast<OpenObject*>(self);
  if (object->closed || object->is_root) return fw.leave(EFI_DEVICE_ERROR);
  const std::vector<uint8_t>& data = object->file->data;
  // The comparison keeps the unsigned subtraction from wrapping when the position is not below the
  // size.
  uint64_t left = object->position < data.size() ? data.size() - object->position : 0;
  uint64_t count = std::min<uint64_t>({*size, left, object->volume->read_chunk});
  // A read of no bytes touches no memory, so it passes with any buffer.
  if (!fw.ranges_allow_write(physical(buffer), count) && count != 0) {
    fw.violations.push_back("File.Read into memory that is not backed RAM");
    return fw.leave(EFI_DEVICE_ERROR);
  }
  if (count) std::memcpy(buffer, data.data() + object->position, count);
  // The position moves by what was really copied. read_over_report raises only the count told to
  // the caller, so the next read still continues at the right byte.
  object->position += count;
  *size = static_cast<UINTN>(count + object->volume->read_over_report);
  return fw.leave(EFI_SUCCESS);
}

// Serves EFI_FILE_INFO for files only, so a root gets EFI_UNSUPPORTED. A buffer that is too small
// is left untouched and the needed size is returned, which lets the caller ask twice: once for the
// size, once for the data.
EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL* self, const EFI_GUID* type, UINTN* size, void* buffer) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("File.GetInfo", &s)) return s;
  auto* object = reinterpret_cast<OpenObject*>(self);
  const EFI_GUID info_id = EFI_FILE_INFO_ID;
  if (type == nullptr || !(*type == info_id) || object->is_root) return fw.leave(EFI_UNSUPPORTED);
  // Only the part behind the last backslash is reported: boot\tree.dtb gives tree.dtb, and a name
  // without a backslash is used whole.
  std::u16string base = object->name.substr(object->name.find_last_of(u'\\') == std::u16string::npos
                                                ? 0
                                                : object->name.find_last_of(u'\\') + 1);
  // Bytes, not units, with the terminating NUL included: tree.dtb adds 2 * 9 = 18 to the offset of
  // the name.
  const UINTN needed = EFI_FILE_INFO_NAME_OFFSET + 2 * (base.size() + 1);
  if (*size < needed) {
    *size = needed;
    return fw.leave(EFI_BUFFER_TOO_SMALL);
  }
  // The answer is put together in a zeroed block and copied out in one go. Fields not set here
  // therefore read as 0, and the caller's buffer is written for exactly `needed` bytes.
  std::vector<uint8_t> block(needed, 0);
  auto* info = reinterpret_cast<EFI_FILE_INFO*>(block.data());
  info->Size = needed;
  // A reported_size makes FileSize disagree with the contents, while file_read() goes on
  // delivering `data`.
  info->FileSize = object->file->reported_size.value_or(object->file->data.size());
  info->PhysicalSize = object->file->data.size();
  std::memcpy(block.data() + EFI_FILE_INFO_NAME_OFFSET, base.c_str(), 2 * (base.size() + 1));
  std::memcpy(buffer, block.data(), needed);
  *size = needed;
  return fw.leave(EFI_SUCCESS);
}

// Each call creates a new root object, so a volume opened twice has to be closed twice before
// volumes_open is back at 0.
EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* self, EFI_FILE_PROTOCOL** root) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("SimpleFileSystem.OpenVolume", &s)) return s;
  auto* volume = reinterpret_cast<Volume*>(self);
  // make_unique value-initializes the object, so protocol members not assigned below do not hold
  // stray values.
  auto object = std::make_unique<OpenObject>();
  object->protocol.Revision = 0x00010000;
  object->protocol.Open = file_open;
  object->protocol.Close = file_close;
  object->protocol.Read = file_read;
  object->protocol.GetInfo = file_get_info;
  object->volume = volume;
  object->is_root = true;
  object->file = nullptr;
  *root = &object->protocol;
  ++volume->volumes_open;
  state().objects.push_back(std::move(object));
  return fw.leave(EFI_SUCCESS);
}

// Builds the path as the volume's own node, the mapped rest and an end node, in a pool block that
// passes to the caller. The interface has no status to return, so an injected failure shows as a
// null result.
EFI_DEVICE_PATH_PROTOCOL* EFIAPI convert_text_to_device_path(const CHAR16* text) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("DevicePathFromText.ConvertTextToDevicePath", &s)) return nullptr;
  FileSystemState& st = state();
  std::vector<uint8_t> bytes;
  size_t prefix = 0;
  EFI_HANDLE volume = nullptr;
  auto it = st.texts.find(text);
  if (it != st.texts.end()) {
    bytes = volume_path(it->second.volume);
    prefix = bytes.size();
    volume = it->second.volume;
    bytes.insert(bytes.end(), it->second.rest.begin(), it->second.rest.end());
  } else {
    if (st.unknown_to_null) {
      // The call is logged as a success even though the text did not convert, since null is the
      // protocol's regular answer for that.
      fw.leave(EFI_SUCCESS);
      return nullptr;
    }
    bytes = device_path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20);
  }
  std::vector<uint8_t> end = end_node();
  bytes.insert(bytes.end(), end.begin(), end.end());
  void* block = fw.pool_allocate(EfiBootServicesData, bytes.size());
  std::memcpy(block, bytes.data(), bytes.size());
  // Only mapped texts are remembered, by block address. A path from an unknown text is missing
  // here and so makes locate_device_path() answer EFI_NOT_FOUND.
  if (volume != nullptr) st.converted[block] = {prefix, volume};
  fw.leave(EFI_SUCCESS);
  return static_cast<EFI_DEVICE_PATH_PROTOCOL*>(block);
}

// Finds the path by its address and not by its contents, so a copy of a converted path, or a
// pointer already moved along it, is not recognized. On success *path moves past the volume's own
// 20 bytes to the first node of the rest.
EFI_STATUS EFIAPI locate_device_path(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                                     EFI_HANDLE* device) {
  Firmware& fw = Firmware::current();
  EFI_STATUS s;
  if (fw.enter("LocateDevicePath", &s)) return s;
  if (protocol == nullptr || path == nullptr || device == nullptr) return fw.leave(EFI_INVALID_PARAMETER);
  FileSystemState& st = state();
  auto it = st.converted.find(*path);
  // The entry outlives FreePool, so the pool is asked whether the block still exists. A path that
  // was freed is then not found. The end check has to come first, since it->first is read after
  // it.
  if (it == st.converted.end() || !(*protocol == file_system_guid) ||
      fw.pool_blocks().count(const_cast<void*>(it->first)) == 0) {
    return fw.leave(EFI_NOT_FOUND);
  }
  *device = it->second.second;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(reinterpret_cast<uint8_t*>(*path) + it->second.first);
  return fw.leave(EFI_SUCCESS);
}

}  // namespace

// The header carries `length` as given, while the vector is as long as the larger of `length` and
// 4 + body. A length of 20 with no body gives 16 zero bytes behind the header, and a length
// smaller than the contents gives a node whose header understates it.
std::vector<uint8_t> device_path_node(uint8_t type, uint8_t subtype, uint16_t length,
                                      const std::vector<uint8_t>& body) {
  // Sized once and filled in place: growing a 4-byte vector by insert() makes GCC 12 at -O2
  // and above, without the sanitizers, report a write past its end that cannot happen.
  std::vector<uint8_t> node(std::max<size_t>(4 + body.size(), length), 0);
  node[0] = type;
  node[1] = subtype;
  // The length is little-endian: 300 is stored as 2c 01.
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  std::copy(body.begin(), body.end(), node.begin() + 4);
  return node;
}

// The three units of "a.b" and the NUL take 8 bytes, so the node's length is 12.
std::vector<uint8_t> file_path_node(const std::u16string& path) {
  // UEFI strings are UTF-16LE, written out unit by unit (which also keeps GCC 12 at -O3 from
  // doubting the length of a copy of 2 * size() bytes).
  std::vector<uint8_t> body;
  body.reserve(2 * (path.size() + 1));
  for (char16_t unit : path) {
    body.push_back(static_cast<uint8_t>(unit));
    body.push_back(static_cast<uint8_t>(unit >> 8));
  }
  body.insert(body.end(), 2, 0);
  return device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<uint16_t>(4 + body.size()), body);
}

// The returned reference stays valid when further volumes are added. The handle comes from the
// caller and may already carry other protocols.
Volume& add_volume(Firmware& fw, EFI_HANDLE handle) {
  FileSystemState& st = fw.extension_state<FileSystemState>();
  st.volumes.push_back(std::make_unique<Volume>());
  Volume& v = *st.volumes.back();
  v.protocol.Revision = 0x00010000;
  v.protocol.OpenVolume = open_volume;
  v.handle = handle;
  fw.install_protocol(handle, file_system_guid, &v.protocol);
  return v;
}

std::vector<Volume*> volumes(Firmware& fw) {
  std::vector<Volume*> out;
  for (auto& v : fw.extension_state<FileSystemState>().volumes) out.push_back(v.get());
  return out;
}

// Has to be called for the conversion protocol to be found at all, since map_device_path_text()
// alone only fills the table and replaces LocateDevicePath.
void enable_device_path_text(Firmware& fw, bool unknown_to_null) {
  FileSystemState& st = fw.extension_state<FileSystemState>();
  st.unknown_to_null = unknown_to_null;
  st.from_text.ConvertTextToDevicePath = convert_text_to_device_path;
  fw.install_protocol(fw.add_handle(), EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &st.from_text);
  fw.boot_services()->LocateDevicePath = locate_device_path;
}

void map_device_path_text(Firmware& fw, const std::u16string& text, EFI_HANDLE volume_handle,
                          const std::vector<uint8_t>& rest) {
  // Mapping a text again replaces its entry, but paths converted earlier keep the handle they were
  // made with.
  fw.extension_state<FileSystemState>().texts[text] = {volume_handle, rest};
  fw.boot_services()->LocateDevicePath = locate_device_path;
}

}  // namespace fake_uefi
