// The whole UEFI road, from the PE entry to the start-up code's entry, with every firmware
// call of an undisturbed boot failing in turn.
//
// The firmware: RAM, runtime regions, a boot volume with two "dtb=" files (the first one with
// memory reservations, the pair crossing a page so that the file buffer grows once), Secure
// Boot off, a device tree of its own in the configuration table. The boot runs through
// stub_image_entry with every real step; the start-up code's entry is left by a long jump, as
// the real one never returns.
//
// Each run is checked for:
// - the status handed back to the firmware, or that the kernel was entered;
// - the messages, in order, with their exact texts;
// - what is still held afterwards: records (pool block and configuration table together), other
//   pool blocks, and pages, named below; nothing else may remain;
// - the fake's violations: frees of what is not allocated (so a double free), and any boot
//   service or console call after a successful ExitBootServices;
// - no file or volume left open.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <algorithm>
#include <csetjmp>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "road_fixture.h"
#include "stub/exit.h"
#include "stub/memory_map.h"
#include "stub/stub.h"
#include "tests/fake_uefi/fake_uefi.h"
#include "tests/fake_uefi/file_system.h"
#include "tests/fake_uefi/handoff_devices.h"
#include "tree_helpers.h"

namespace {

using Strings = std::vector<std::string>;
using fake_uefi::Firmware;
using fake_uefi::operator==;

constexpr EFI_STATUS injected = EFI_DEVICE_ERROR;
// stub_image_entry never returns EFI_SUCCESS; in a row it means that the kernel was entered.
constexpr EFI_STATUS enters_kernel = EFI_SUCCESS;
constexpr uint64_t runtime_attribute = EFI_MEMORY_RUNTIME | EFI_MEMORY_WB;
const char16_t load_options[] = u"dtb=a.dtb dtb=b.dtb console=ttyAMA0";
const std::string command_line = "dtb=a.dtb dtb=b.dtb console=ttyAMA0";

// ---- Leaving the road at the start-up code's entry ----

jmp_buf at_kernel_entry;
[[noreturn]] void return_to_test() { longjmp(at_kernel_entry, 1); }

// ---- Landmarks: services wrapped to note where the optional steps run ----
//
// The graphics, TPM-log, initrd and random-seed steps run between the processor-state record
// and the memory reservation. Their calls form the "window": from the call after the record's
// InstallConfigurationTable up to the memory reservation's AllocatePool (the call before its
// InstallConfigurationTable).

struct Landmarks {
  size_t cpu_state_installed = 0;   // 1-based call number, 0: not seen
  size_t memreserve_installed = 0;
  const void* runtime_list = nullptr;  // SetVirtualAddressMap's VirtualMap
};
Landmarks marks;
EFI_STATUS(EFIAPI* real_install_table)(const EFI_GUID*, void*);
EFI_STATUS(EFIAPI* real_set_virtual_address_map)(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR*);

EFI_STATUS EFIAPI noting_install_table(const EFI_GUID* guid, void* table) {
  EFI_STATUS status = real_install_table(guid, table);
  const size_t number = Firmware::current().calls().size();
  if (guid != nullptr && table != nullptr) {
    const EFI_GUID cpu = cpu_state_handoff_guid, memreserve = memreserve_handoff_guid;
    if (*guid == cpu && marks.cpu_state_installed == 0) marks.cpu_state_installed = number;
    if (*guid == memreserve && marks.memreserve_installed == 0) marks.memreserve_installed = number;
  }
  return status;
}

EFI_STATUS EFIAPI noting_set_virtual_address_map(UINTN size, UINTN stride, UINT32 version,
                                                 EFI_MEMORY_DESCRIPTOR* map) {
  marks.runtime_list = map;
  return real_set_virtual_address_map(size, stride, version, map);
}

// ---- One boot ----

struct Boot {
  EFI_STATUS status = EFI_ABORTED;
  bool entered_kernel = false;
  std::vector<std::string> keys;  // per call; calls of the window are "window:Service"
  size_t window_begin = 0, window_end = 0;  // 0-based call indices, [begin, end)
  Strings messages;  // outside the window (all of them when no window was seen)
  Strings kept;      // records and pool blocks by name (collect_kept), sorted
  uint64_t kept_pages = 0;  // pages still allocated (all EfiLoaderData)
};

std::vector<uint8_t> tree_a, tree_b, firmware_tree;

// `devices`: also a random-number generator and an initrd device, so that the seed and the
// initrd steps publish their records.
void arrange(Firmware& fw, bool devices) {
  fw.add_memory(0x8f001000, 3, EfiRuntimeServicesCode, runtime_attribute);
  fw.add_memory(0x8f200000, 1024, EfiRuntimeServicesData, runtime_attribute);
  fw.add_memory(0xa0000000, 16, EfiMemoryMappedIO, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
  fw.loaded_image()->DeviceHandle = fw.add_handle();
  fake_uefi::Volume& volume = fake_uefi::add_volume(fw, fw.loaded_image()->DeviceHandle);
  volume.files[u"a.dtb"] = fake_uefi::FakeFile{tree_a, std::nullopt};
  volume.files[u"b.dtb"] = fake_uefi::FakeFile{tree_b, std::nullopt};
  fake_uefi::enable_device_path_text(fw);
  fw.set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, {0});
  fw.set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, 6, {0});
  fw.set_table(EFI_DTB_TABLE_GUID, firmware_tree.data());
  fw.set_load_options(load_options);
  if (devices) {
    fake_uefi::enable_rng(fw);
    fake_uefi::add_initrd_device(fw, std::vector<uint8_t>(5000, 0x1d));
  }

  real_install_table = fw.boot_services()->InstallConfigurationTable;
  fw.boot_services()->InstallConfigurationTable = noting_install_table;
  real_set_virtual_address_map = fw.runtime_services()->SetVirtualAddressMap;
  fw.runtime_services()->SetVirtualAddressMap = noting_set_virtual_address_map;
  marks = Landmarks();
}

std::string type_name(EFI_MEMORY_TYPE type) {
  switch (type) {
    case EfiLoaderData: return "LoaderData";
    case EfiBootServicesData: return "BootServicesData";
    case EfiACPIReclaimMemory: return "ACPIReclaimMemory";
    default: return std::to_string(type);
  }
}

// Names what the firmware still holds for the stub.
void collect_kept(Firmware& fw, Boot& boot) {
  const struct {
    EFI_GUID guid;
    const char* name;
    EFI_MEMORY_TYPE type;
  } records[] = {
      {cpu_state_handoff_guid, "cpu record", EfiLoaderData},
      {memreserve_handoff_guid, "memreserve record", EfiLoaderData},
      {memory_map_handoff_guid, "memory map record", EfiACPIReclaimMemory},
      {display_info_handoff_guid, "display record", EfiACPIReclaimMemory},
      {event_log_handoff_guid, "event log record", EfiACPIReclaimMemory},
      {seed_handoff_guid, "seed record", EfiACPIReclaimMemory},
      {ZARVO_EFI_INITRD_MEDIA_GUID, "initrd record", EfiLoaderData},
  };
  std::map<void*, fake_uefi::PoolBlock> pool = fw.pool_blocks();
  size_t tables_named = 1;  // the firmware's own tree
  EXPECT_EQ(fw.table(EFI_DTB_TABLE_GUID), firmware_tree.data());
  for (const auto& r : records) {
    void* table = fw.table(r.guid);
    if (table == nullptr) continue;
    ++tables_named;
    auto block = pool.find(table);
    if (block == pool.end()) {
      boot.kept.push_back(std::string(r.name) + " table without its block");
      continue;
    }
    EXPECT_EQ(block->second.type, r.type) << r.name;
    boot.kept.push_back(r.name);
    pool.erase(block);
  }
  EXPECT_EQ(fw.table_count(), tables_named) << "a table of no known record";
  for (const auto& [address, block] : pool) {
    const auto* bytes = static_cast<const char*>(address);
    if (block.type == EfiLoaderData && block.size == command_line.size() + 1 &&
        std::string(bytes, block.size) == command_line + '\0') {
      boot.kept.push_back("command line");
    } else if (address == marks.runtime_list) {
      boot.kept.push_back("runtime list");
    } else {
      boot.kept.push_back("pool:" + type_name(block.type));
    }
  }
  std::sort(boot.kept.begin(), boot.kept.end());
  boot.kept_pages = fw.allocated_pages();
  EXPECT_EQ(fw.allocated_pages(EfiLoaderData), boot.kept_pages) << "pages of another type";
}

// fail_number: the 1-based call to fail (0: none), with `status`.
Boot run_boot(size_t fail_number, EFI_STATUS status, bool devices = false) {
  Firmware fw;
  road::reset_stub_globals(fw.system_table());
  arrange(fw, devices);
  if (fail_number != 0) fw.fail_call_number(static_cast<int>(fail_number), status);
  handoff_entry_continuation = return_to_test;

  Boot boot;
  if (setjmp(at_kernel_entry) == 0) {
    boot.status = stub_image_entry(fw.image_handle(), fw.system_table());
  } else {
    boot.status = enters_kernel;
    boot.entered_kernel = true;
  }
  handoff_entry_continuation = nullptr;
  EXPECT_EQ(handoff_entry_calls, boot.entered_kernel ? 1u : 0u);

  const auto& calls = fw.calls();
  boot.window_begin = marks.cpu_state_installed;
  boot.window_end = marks.memreserve_installed >= 2 ? marks.memreserve_installed - 2 : 0;
  auto in_window = [&](size_t i) {
    return marks.cpu_state_installed != 0 && marks.memreserve_installed != 0 && i >= boot.window_begin &&
           i < boot.window_end;
  };
  std::map<std::string, int> seen;
  std::string text;
  size_t piece = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& service = calls[i].service;
    boot.keys.push_back(in_window(i) ? "window:" + service : service + "#" + std::to_string(++seen[service]));
    if (service == "ConOut.OutputString" && piece < fw.console_pieces().size()) {
      std::string printed = fake_uefi::utf16_to_utf8(fw.console_pieces()[piece++]);
      if (!in_window(i)) text += printed;
    }
  }
  EXPECT_EQ(piece, fw.console_pieces().size());
  boot.messages = fake_uefi::stub_messages(text);

  collect_kept(fw, boot);
  EXPECT_TRUE(fw.violations.empty()) << fw.violations.front();
  for (fake_uefi::Volume* v : fake_uefi::volumes(fw)) {
    EXPECT_EQ(v->volumes_open, 0) << "a volume left open";
    EXPECT_EQ(v->files_open, 0) << "a file left open";
  }
  if (boot.entered_kernel) {
    EXPECT_TRUE(fw.boot_services_exited());
    const void* tree = fake_uefi::host_pointer(last_handoff_entry_call.tree);
    EXPECT_EQ(fdt_check_header(tree), 0);
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    EXPECT_EQ(last_handoff_entry_call.tree_size, fdt_totalsize(tree));
    EXPECT_EQ(fw.page_type(last_handoff_entry_call.kernel_image_address - 0x5000), EfiLoaderData)
        << "the kernel region is held";
    EXPECT_EQ(last_handoff_entry_call.kernel_image_address % 0x200000, 0x8000u);
    // Runtime regions have their virtual addresses, or all ones when SetVirtualAddressMap failed.
    bool mapped = false;
    for (const auto& call : calls) {
      if (call.service == "SetVirtualAddressMap") mapped = call.status == EFI_SUCCESS;
    }
    auto* map = static_cast<memory_map_record*>(fw.table(memory_map_handoff_guid));
    EXPECT_NE(map, nullptr);
    for (uint32_t off = 0; map != nullptr && off + map->descriptor_size <= map->map_size;
         off += map->descriptor_size) {
      EFI_MEMORY_DESCRIPTOR d = read_memory_descriptor(memory_map_descriptors(map) + off);
      if ((d.Attribute & EFI_MEMORY_RUNTIME) == 0) continue;
      if (mapped) {
        EXPECT_GE(d.VirtualStart, runtime_virtual_base);
      } else {
        EXPECT_EQ(d.VirtualStart, ~0ull);
      }
    }
  }
  return boot;
}

struct Outcome {
  EFI_STATUS status;  // to the firmware, or enters_kernel
  Strings messages;
  Strings kept;       // records and pool blocks, as collect_kept names them
  uint64_t pages;     // EfiLoaderData pages still allocated
};

Strings operator+(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void expect_outcome(const Boot& boot, const Outcome& expected) {
  EXPECT_EQ(boot.status, expected.status);
  EXPECT_EQ(boot.entered_kernel, expected.status == enters_kernel);
  // Messages of the window's steps are theirs (the window rule); today there are none.
  EXPECT_EQ(boot.messages, expected.messages);
  Strings kept = expected.kept;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(boot.kept, kept);
  EXPECT_EQ(boot.kept_pages, expected.pages);
}

// Is `part` contained in `whole`, counting repeats?
bool sub_multiset(Strings part, Strings whole) {
  std::sort(part.begin(), part.end());
  std::sort(whole.begin(), whole.end());
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

class RoadSweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first file ends just below a page boundary, the second one crosses it.
    tree_a = road::make_tree(road::TreeSpec{true, "from the file", 2, 0, "file"});
    tree_a = road::make_tree(road::TreeSpec{true, "from the file", 2, 4000 - tree_a.size(), "file"});
    tree_b = road::make_tree(road::TreeSpec{false, std::nullopt, 0, 0, "second"});
    firmware_tree = road::make_tree(road::TreeSpec{true, "from the firmware", 1, 0, "firmware"});
  }
  void TearDown() override { handoff_entry_continuation = nullptr; }
};

// The window holds the graphics, TPM-log, initrd and random-seed steps. Its calls are not
// listed one by one, so that those steps can change without the tables here changing; each
// of them fails under one rule instead: the boot is not stopped, the messages outside the
// window stay as they were, and nothing is held beyond what the undisturbed boot holds (what
// those steps publish included); only a refused FreePool or FreePages may leave what it was
// asked to free.
void expect_window_rule(const Boot& boot, const Boot& undisturbed, const std::string& key) {
  EXPECT_TRUE(boot.entered_kernel);
  EXPECT_EQ(boot.messages, undisturbed.messages);
  if (key != "window:FreePool" && key != "window:FreePages") {
    EXPECT_TRUE(sub_multiset(boot.kept, undisturbed.kept));
    EXPECT_LE(boot.kept_pages, undisturbed.kept_pages);
  }
}

TEST_F(RoadSweep, EveryCallFails) {
  ASSERT_LE(tree_a.size(), 4096u);
  ASSERT_GT(tree_a.size() + tree_b.size(), 4096u);
  const std::string common = "ERROR: Failed to update FDT and exit boot services";
  const Strings start = {"Booting Zarvo Kernel...", "Entering in SVC mode with MMU enabled"};
  const Strings placement = {"Booting Zarvo Kernel...", "ERROR: Unable to allocate memory for uncompressed kernel.",
                             "ERROR: Failed to relocate kernel"};
  const Strings from_files = {"Using DTB from command line", "Exiting boot services..."};
  const Strings exit_failed = start + from_files + Strings{"ERROR: Exit boot services failed.", common};
  auto dtb_failed = [&](const std::string& reason) {
    return start + Strings{reason, "ERROR: Failed to load device tree!", common};
  };

  // What is held at the kernel entry: the records, the command line and the runtime list, with
  // the kernel region, the tree and the "dtb=" files' pages (the two files fill two pages).
  const Strings at_kernel = {"command line", "cpu record", "memreserve record", "memory map record", "runtime list"};
  // After a failed hand-off: the sequence's records and the command line; the region, the
  // tree, the files and the runtime list are given back.
  const Strings handoff_failed = {"command line", "cpu record", "memreserve record"};
  constexpr uint64_t region = 8192, tree = 512, files = 2, held = region + tree + files;
  const Outcome kernel = {enters_kernel, start + from_files, at_kernel, held};
  // A free that the firmware refuses leaves that block or those pages, and nothing else changes.
  auto refused_free = [&](const Strings& block, uint64_t pages) {
    return Outcome{enters_kernel, start + from_files, at_kernel + block, held + pages};
  };

  // Keyed by "Service#n": the n-th call of that service in the undisturbed boot, counted
  // without the calls of the window (below).
  const std::map<std::string, Outcome> expected = {
      {"HandleProtocol#1", {injected, {"ERROR: Failed to get loaded image protocol"}, {}, 0}},
      // The command line's measurement: without a measurement protocol it is silent anyway.
      {"LocateProtocol#1", kernel},
      {"LocateProtocol#2", kernel},
      {"AllocatePool#1", {EFI_OUT_OF_RESOURCES, {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL"}, {}, 0}},
      {"AllocatePool#2", {injected, {"ERROR: Failed to parse options"}, {}, 0}},
      {"FreePool#1", refused_free({"pool:LoaderData"}, 0)},  // the option parser's copy
      // Kernel placement: the first fit's private map, its allocation, the 2 MiB given back.
      {"GetMemoryMap#1", {EFI_LOAD_ERROR, placement, {"command line"}, 0}},
      {"AllocatePool#3", {injected, placement, {"command line"}, 0}},
      {"GetMemoryMap#2", {injected, placement, {"command line"}, 0}},
      {"AllocatePages#1", {EFI_NOT_FOUND, placement, {"command line"}, 0}},
      {"FreePool#2", refused_free({"pool:LoaderData"}, 0)},
      {"FreePages#1", refused_free({}, 3)},
      {"FreePages#2", refused_free({}, 509)},
      // Processor state.
      {"AllocatePool#4", {injected, start + Strings{"ERROR: allocate_pool() failed"}, {"command line"}, 0}},
      {"InstallConfigurationTable#1",
       {injected, start + Strings{"ERROR: install_configuration_table() failed"}, {"command line"}, 0}},
      // Memory reservation: the boot goes on without it.
      {"AllocatePool#5",
       {enters_kernel, start + Strings{"ERROR: Failed to allocate memreserve entry!"} + from_files,
        {"command line", "cpu record", "memory map record", "runtime list"}, held}},
      {"InstallConfigurationTable#2",
       {enters_kernel, start + Strings{"ERROR: Failed to install memreserve config table!"} + from_files,
        {"command line", "cpu record", "memory map record", "runtime list", "pool:LoaderData"}, held}},
      // The runtime list.
      {"GetMemoryMap#3",
       {EFI_LOAD_ERROR, start + Strings{"ERROR: Unable to retrieve UEFI memory map.", common}, handoff_failed, 0}},
      {"AllocatePool#6",
       {injected, start + Strings{"ERROR: Unable to retrieve UEFI memory map.", common}, handoff_failed, 0}},
      // Secure Boot: unreadable counts as enabled, so the files are ignored; an unreadable
      // "SetupMode" counts as not in setup mode.
      {"GetVariable#1",
       {enters_kernel,
        start + Strings{"ERROR: Could not determine UEFI Secure Boot status.", "ERROR: Ignoring DTB from command line.",
                        "Using DTB from configuration table", "Exiting boot services..."},
        at_kernel, region + tree}},
      {"GetVariable#2", kernel},
      // The first file: its name is no device path, so the image's own volume is used.
      {"LocateProtocol#3", kernel},
      {"DevicePathFromText.ConvertTextToDevicePath#1", kernel},
      {"LocateDevicePath#1", kernel},
      {"FreePool#3", refused_free({"pool:BootServicesData"}, 0)},  // the converted path
      {"HandleProtocol#2", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to handle fs_proto"), handoff_failed, 0}},
      {"SimpleFileSystem.OpenVolume#1", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open volume"), handoff_failed, 0}},
      {"File.Open#1", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open file: a.dtb"), handoff_failed, 0}},
      {"File.GetInfo#1", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to get file info"), handoff_failed, 0}},
      {"AllocatePages#2", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to allocate memory for files"), handoff_failed, 0}},
      {"File.Read#1", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to read file"), handoff_failed, 0}},
      {"File.Close#1", kernel},
      {"File.Close#2", kernel},
      // The second file, which makes the buffer grow: a failure gives back the first one too.
      {"DevicePathFromText.ConvertTextToDevicePath#2", kernel},
      {"LocateDevicePath#2", kernel},
      {"FreePool#4", refused_free({"pool:BootServicesData"}, 0)},
      {"HandleProtocol#3", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to handle fs_proto"), handoff_failed, 0}},
      {"SimpleFileSystem.OpenVolume#2", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open volume"), handoff_failed, 0}},
      {"File.Open#2", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to open file: b.dtb"), handoff_failed, 0}},
      {"File.GetInfo#2", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to get file info"), handoff_failed, 0}},
      {"AllocatePages#3", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to allocate memory for files"), handoff_failed, 0}},
      {"FreePages#3", refused_free({}, 1)},  // the first file's page, after the copy
      {"File.Read#2", {EFI_LOAD_ERROR, dtb_failed("ERROR: Failed to read file"), handoff_failed, 0}},
      {"File.Close#3", kernel},
      {"File.Close#4", kernel},
      // The 2 MiB tree.
      {"AllocatePages#4",
       {EFI_LOAD_ERROR, start + from_files + Strings{"ERROR: Unable to allocate memory for new device tree.", common},
        handoff_failed, 0}},
      // The final memory map: size query, record, table, fill; then the exit.
      {"GetMemoryMap#4", {EFI_LOAD_ERROR, exit_failed, handoff_failed, 0}},
      {"AllocatePool#7", {EFI_LOAD_ERROR, exit_failed, handoff_failed, 0}},
      {"InstallConfigurationTable#3", {EFI_LOAD_ERROR, exit_failed, handoff_failed, 0}},
      {"GetMemoryMap#5", {EFI_LOAD_ERROR, exit_failed, handoff_failed, 0}},
      // A refused exit leaves the published map.
      {"ExitBootServices#1", {EFI_LOAD_ERROR, exit_failed, handoff_failed + Strings{"memory map record"}, 0}},
      // After the exit nothing can fail the boot any more: a refused virtual map is silent.
      {"SetVirtualAddressMap#1", kernel},
  };

  const Boot undisturbed = run_boot(0, 0);
  {
    SCOPED_TRACE("undisturbed");
    expect_outcome(undisturbed, kernel);
  }
  ASSERT_NE(undisturbed.window_end, 0u) << "the memory reservation was not seen";

  // This firmware offers none of the window's devices (no graphics output, no measurement
  // protocol, no "initrd=" nor initrd device path, no RNG protocol nor "RandomSeed"), so the
  // window publishes nothing and the rows outside it stay valid as those steps change.
  std::set<std::string> used;
  for (size_t i = 0; i < undisturbed.keys.size(); ++i) {
    const std::string& key = undisturbed.keys[i];
    // Console output is never failed: the messages must stay visible.
    if (key.rfind("ConOut.", 0) == 0 || key.rfind("window:ConOut.", 0) == 0) continue;
    SCOPED_TRACE(key);
    const Boot boot = run_boot(i + 1, injected);
    if (key.rfind("window:", 0) == 0) {
      expect_window_rule(boot, undisturbed, key);
      continue;
    }
    auto it = expected.find(key);
    ASSERT_NE(it, expected.end()) << "no expectation for this call";
    used.insert(key);
    expect_outcome(boot, it->second);
  }
  for (const auto& [key, outcome] : expected) {
    (void)outcome;
    EXPECT_EQ(used.count(key), 1u) << key << ": no such call in the undisturbed boot";
  }
}

// Faults that the road answers otherwise than EFI_DEVICE_ERROR.
TEST_F(RoadSweep, OtherFaults) {
  const Boot undisturbed = run_boot(0, 0);
  const struct {
    const char* key;
    EFI_STATUS fault;
    EFI_STATUS status;
    Strings extra_messages;
  } cases[] = {
      // A stale map key on the first exit: the map is read again and the second exit succeeds.
      {"ExitBootServices#1", EFI_INVALID_PARAMETER, enters_kernel, {}},
      // A size query of the final map that reports no need of a buffer.
      {"GetMemoryMap#4", EFI_SUCCESS, EFI_LOAD_ERROR,
       {"ERROR: Exit boot services failed.", "ERROR: Failed to update FDT and exit boot services"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto at = std::find(undisturbed.keys.begin(), undisturbed.keys.end(), c.key);
    ASSERT_NE(at, undisturbed.keys.end());
    const Boot boot = run_boot(static_cast<size_t>(at - undisturbed.keys.begin()) + 1, c.fault);
    EXPECT_EQ(boot.status, c.status);
    EXPECT_EQ(boot.messages, undisturbed.messages + c.extra_messages);
    if (c.status == enters_kernel) {
      EXPECT_EQ(boot.kept, undisturbed.kept);
      EXPECT_EQ(boot.kept_pages, undisturbed.kept_pages);
      EXPECT_EQ(std::count(boot.keys.begin(), boot.keys.end(), "ExitBootServices#2"), 1);
      EXPECT_EQ(std::count(boot.keys.begin(), boot.keys.end(), "GetMemoryMap#6"), 1) << "one refresh";
    } else {
      EXPECT_EQ(boot.kept, (Strings{"command line", "cpu record", "memreserve record"}));
      EXPECT_EQ(boot.kept_pages, 0u);
    }
  }
}

// The window's steps with devices that make them publish: the seed record and the initrd
// with its record stay for the kernel, and each of their calls fails under the window rule.
TEST_F(RoadSweep, WindowStepsWithDevices) {
  const Boot undisturbed = run_boot(0, 0, true);
  EXPECT_TRUE(undisturbed.entered_kernel);
  EXPECT_TRUE(sub_multiset({"seed record", "initrd record"}, undisturbed.kept));
  int swept = 0;
  for (size_t i = 0; i < undisturbed.keys.size(); ++i) {
    const std::string& key = undisturbed.keys[i];
    if (key.rfind("window:", 0) != 0 || key.rfind("window:ConOut.", 0) == 0) continue;
    SCOPED_TRACE(key);
    expect_window_rule(run_boot(i + 1, injected, true), undisturbed, key);
    ++swept;
  }
  EXPECT_GT(swept, 0);
}

}  // namespace
