// A fake UEFI firmware for host tests of the EFI stub.
//
// One `fake_uefi::Firmware` object is the firmware of one test: construct it, hand
// `fw.system_table()` and `fw.image_handle()` to the code under test, then look at what the
// code did. Only one Firmware exists at a time (`Firmware::current()`); the service functions
// in the tables reach it through that.
//
// What it models
// - System table with boot services, runtime services, ConIn/ConOut; the header signature can
//   be spoiled (`system_table()->Hdr.Signature = ...`).
// - Console: every OutputString call is kept as one piece (`console_pieces()`), and the whole
//   output as UTF-16 (`console_units()`) or converted to UTF-8 (`console_text()`).
// - Pool: AllocatePool takes host heap (so AddressSanitizer sees overruns); every live block
//   is tracked with its size and memory type (`pool_blocks()`). FreePool of an unknown pointer
//   fails with EFI_INVALID_PARAMETER and is recorded as a violation. Freed blocks are never
//   handed out again (they stay reserved and poisoned for AddressSanitizer), so a second
//   FreePool of a block is always caught (`pool_freed_before()`).
// - Pages and memory map: a list of page ranges, each with its EFI memory type and attributes.
//   One range of conventional memory is backed by real host memory below 4 GiB (mmap), so the
//   code under test may write what it allocates there; further ranges (`add_memory()`) are
//   bookkeeping only. AllocatePages (any, max address, fixed address), FreePages (only pages
//   that AllocatePages handed out), GetMemoryMap (stride `descriptor_size`, map key bumped at
//   every change; address order unless `map_order` scripts another), ExitBootServices (checks the key; later boot-service calls are violations).
//   `page_type(address)` and `allocated_pages(type)` tell what stays allocated.
// - Handles and protocols: `add_handle()`, `install_protocol()`; HandleProtocol, OpenProtocol,
//   LocateProtocol, LocateHandle and LocateHandleBuffer search them. The image handle carries
//   EFI_LOADED_IMAGE_PROTOCOL, whose load options `set_load_options()` sets.
// - Configuration tables: InstallConfigurationTable adds, replaces and removes entries of the
//   array the system table points at; `table(guid)` reads it back.
// - TCG2 and CC measurement protocols (`enable_tcg2()`, `enable_cc()`): HashLogExtendEvent
//   records its arguments and copies of the data and of the event.
// - Variables: GetVariable, SetVariable, GetNextVariableName over `variables()`.
// - SetVirtualAddressMap and ResetSystem are recorded.
//
// Call log and fault injection
// - Every service call is appended to `calls()` as {service name, status}. Names are the
//   UEFI member names ("AllocatePool"); protocol members are prefixed with the protocol
//   ("ConOut.OutputString", "Tcg2.HashLogExtendEvent", "Cc.MapPcrToMrIndex").
// - `fail_nth("AllocatePool", 2, EFI_OUT_OF_RESOURCES)` makes the 2nd AllocatePool call from
//   now on return that status without doing anything; `fail_call_number(k, status)` fails the
//   k-th logged call of any service (1-based), which is what a fault sweep uses.
//   Console output is never failed by fail_call_number (so messages stay visible) unless
//   `sweep_console` is set.
//
// Adding and replacing services
// - Per test: assign your own function to the table entry (`fw.boot_services()->Stall = ...`).
//   Inside it, `Firmware::current()` gives the firmware; start with
//   `EFI_STATUS s; if (fw.enter("Stall", &s)) return s;` and end with `return fw.leave(s);`
//   to keep logging and fault injection.
// - For everyone: put the service in a new file of this directory and register it with
//   FAKE_UEFI_EXTENSION(name) { fw.boot_services()->X = ...; } — the body runs in every
//   Firmware constructor after the built-in services are set up. State of your own can live
//   in `fw.extension_state<T>()` (one default-constructed T per Firmware).
#ifndef ZARVO_TESTS_FAKE_UEFI_H
#define ZARVO_TESTS_FAKE_UEFI_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "stub/efi.h"

namespace fake_uefi {

bool operator==(const EFI_GUID& a, const EFI_GUID& b);
inline bool operator!=(const EFI_GUID& a, const EFI_GUID& b) { return !(a == b); }
std::string guid_text(const EFI_GUID& g);
std::string utf16_to_utf8(const std::u16string& units);  // lone surrogates as U+FFFD
std::u16string utf8_to_utf16(const std::string& text);
// Console text as the stub's messages in order, each without "EFI stub: " and its CR LF.
std::vector<std::string> stub_messages(const std::string& text);

struct Call {
  std::string service;
  EFI_STATUS status;
};

struct PoolBlock {
  size_t size;
  EFI_MEMORY_TYPE type;
};

struct MemoryRange {
  uint64_t start;  // page aligned
  uint64_t pages;
  uint32_t type;
  uint64_t attribute;
  bool allocated;  // handed out by AllocatePages (may be freed)
};

struct Variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct Measurement {
  uint64_t flags;
  std::vector<uint8_t> data;   // DataToHash .. + DataToHashLen
  std::vector<uint8_t> event;  // the event as passed (Size bytes)
};

struct FakeTcg2 {
  EFI_TCG2_PROTOCOL protocol;
  std::vector<Measurement> measurements;
  EFI_STATUS hash_status = EFI_SUCCESS;  // what HashLogExtendEvent answers
  // GetEventLog: what it reports.
  EFI_STATUS event_log_status = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS event_log_location = 0;
  EFI_PHYSICAL_ADDRESS event_log_last_entry = 0;
  BOOLEAN event_log_truncated = 0;
};

struct FakeCc {
  EFI_CC_MEASUREMENT_PROTOCOL protocol;
  std::vector<Measurement> measurements;
  std::vector<uint32_t> mapped_pcrs;  // arguments of MapPcrToMrIndex
  EFI_STATUS hash_status = EFI_SUCCESS;
  EFI_STATUS map_status = EFI_SUCCESS;
  uint32_t mr_index = 3;  // MapPcrToMrIndex answers this for every PCR
  EFI_STATUS event_log_status = EFI_SUCCESS;
  EFI_PHYSICAL_ADDRESS event_log_location = 0;
  EFI_PHYSICAL_ADDRESS event_log_last_entry = 0;
  BOOLEAN event_log_truncated = 0;
};

struct Options {
  uint64_t ram_size = 128ull << 20;  // backed conventional memory
  uint64_t ram_base = 0;             // 0: anywhere below 4 GiB, 2 MiB aligned; else fixed
  UINTN descriptor_size = 48;        // GetMemoryMap stride (EDK2 reports 48)
  UINT32 revision = (2u << 16) | 70u;
  bool pool_changes_map_key = false;  // AllocatePool/FreePool bump the map key
};

class Firmware {
 public:
  explicit Firmware(const Options& options = Options());
  ~Firmware();
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  static Firmware& current();

  EFI_SYSTEM_TABLE* system_table() { return &system_table_; }
  EFI_BOOT_SERVICES* boot_services() { return &boot_services_; }
  EFI_RUNTIME_SERVICES* runtime_services() { return &runtime_services_; }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* con_out() { return &con_out_; }
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* con_in() { return &con_in_; }
  EFI_HANDLE image_handle() { return image_handle_; }
  EFI_LOADED_IMAGE_PROTOCOL* loaded_image() { return &loaded_image_; }
  const Options& options() const { return options_; }

  // Load options: kept in a buffer of exactly the given size (no NUL added), so reads past
  // the end are caught.
  void set_load_options(const std::u16string& units);
  void set_load_options_bytes(const std::vector<uint8_t>& bytes);

  // ---- Call log and faults ----
  const std::vector<Call>& calls() const { return calls_; }
  // The calls as "Service#n", n counting that service's calls from 1: the keys of fault sweeps.
  std::vector<std::string> call_keys() const;
  std::vector<std::string> call_names() const;
  int call_count(const std::string& service) const;
  void fail_nth(const std::string& service, int nth, EFI_STATUS status);
  void fail_call_number(int number, EFI_STATUS status);
  bool sweep_console = false;
  // For service implementations: logs the call; true (with *status set) when it is to fail.
  bool enter(const char* service, EFI_STATUS* status);
  EFI_STATUS leave(EFI_STATUS status);  // records the result of the call entered last
  // Misuse seen by the services (bad frees, calls after ExitBootServices, ...).
  std::vector<std::string> violations;

  // ---- Console ----
  const std::vector<std::u16string>& console_pieces() const { return console_pieces_; }
  std::u16string console_units() const;
  std::string console_text() const;
  // The console text as the stub's messages in order, each without "EFI stub: " and its CR LF.
  std::vector<std::string> console_messages() const;
  void clear_console() { console_pieces_.clear(); }
  std::vector<EFI_INPUT_KEY> pending_keys;  // ReadKeyStroke takes from the front

  // ---- Pool ----
  const std::map<void*, PoolBlock>& pool_blocks() const { return pool_; }
  size_t pool_count(EFI_MEMORY_TYPE type) const;
  void* pool_allocate(EFI_MEMORY_TYPE type, size_t size);  // as AllocatePool, not logged
  bool pool_free(void* block);
  bool pool_freed_before(void* block) const;  // freed, and not allocated since

  // ---- Pages and the memory map ----
  uint64_t ram_base() const { return ram_base_; }
  uint64_t ram_size() const { return options_.ram_size; }
  // Adds (unbacked) memory of a type; conventional memory added here can be allocated but not
  // written. Overlaps with existing ranges are refused (returns false).
  bool add_memory(uint64_t start, uint64_t pages, uint32_t type, uint64_t attribute = EFI_MEMORY_WB);
  const std::vector<MemoryRange>& memory_ranges() const { return ranges_; }
  // GetMemoryMap lists the ranges in this order (a stable sort; address order when unset), as
  // firmware whose map is not sorted by address does.
  std::function<bool(const MemoryRange&, const MemoryRange&)> map_order;
  // Type of the page holding `address`, or -1 outside every range.
  int64_t page_type(uint64_t address) const;
  uint64_t allocated_pages(uint32_t type) const;  // pages handed out by AllocatePages
  uint64_t allocated_pages() const;
  UINTN map_key() const { return map_key_; }
  void bump_map_key() { ++map_key_; }
  bool boot_services_exited() const { return exited_; }
  // Page allocator itself, not logged (for services and fixtures).
  EFI_STATUS allocate_pages(EFI_ALLOCATE_TYPE how, uint32_t type, uint64_t pages, uint64_t* address);
  EFI_STATUS free_pages(uint64_t address, uint64_t pages);

  // ---- Handles, protocols, configuration tables ----
  EFI_HANDLE add_handle();
  void install_protocol(EFI_HANDLE handle, const EFI_GUID& guid, void* interface);
  void* protocol(EFI_HANDLE handle, const EFI_GUID& guid) const;
  std::vector<EFI_HANDLE> handles_with(const EFI_GUID& guid) const;
  bool is_handle(EFI_HANDLE handle) const;
  void set_table(const EFI_GUID& guid, void* table);  // not logged; null removes
  void* table(const EFI_GUID& guid) const;
  size_t table_count() const { return tables_.size(); }

  // ---- Measurement ----
  FakeTcg2& enable_tcg2();
  FakeCc& enable_cc();
  FakeTcg2* tcg2() { return tcg2_.get(); }
  FakeCc* cc() { return cc_.get(); }

  // ---- Variables ----
  std::map<std::pair<std::u16string, std::string>, Variable>& variables() { return variables_; }
  void set_variable(const std::u16string& name, const EFI_GUID& vendor, uint32_t attributes,
                    const std::vector<uint8_t>& data);
  const Variable* variable(const std::u16string& name, const EFI_GUID& vendor) const;

  // ---- Runtime ----
  std::vector<std::vector<uint8_t>> virtual_maps;  // each SetVirtualAddressMap's map bytes
  EFI_STATUS set_virtual_address_map_status = EFI_SUCCESS;
  std::vector<EFI_RESET_TYPE> resets;
  std::vector<EFI_STATUS> exits;  // Exit's ExitStatus values

  // ---- Extensions ----
  template <typename T>
  T& extension_state() {
    auto& slot = extension_states_[std::type_index(typeid(T))];
    if (!slot) slot = std::shared_ptr<void>(new T(), [](void* p) { delete static_cast<T*>(p); });
    return *static_cast<T*>(slot.get());
  }

  // Internals used by the services.
  void record_output(const CHAR16* text);
  void mark_exited() { exited_ = true; }
  bool ranges_allow_write(uint64_t start, uint64_t length) const;

 private:
  void build_tables();
  void sync_tables();
  void normalise_ranges();
  bool claim(uint64_t start, uint64_t pages, uint32_t type);

  Options options_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out_{};
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in_{};
  EFI_LOADED_IMAGE_PROTOCOL loaded_image_{};
  std::u16string vendor_;
  std::unique_ptr<uint8_t[]> load_options_;
  EFI_HANDLE image_handle_ = nullptr;
  EFI_HANDLE console_handle_ = nullptr;

  std::vector<Call> calls_;
  std::map<std::string, int> calls_by_service_;
  struct Fault {
    std::string service;  // empty: by call number
    int nth;
    EFI_STATUS status;
  };
  std::vector<Fault> faults_;
  size_t open_call_ = SIZE_MAX;

  std::vector<std::u16string> console_pieces_;
  std::map<void*, PoolBlock> pool_;
  std::map<void*, size_t> freed_pool_;  // reserved until the end, poisoned

  void* ram_ = nullptr;
  size_t ram_mapping_size_ = 0;
  uint64_t ram_base_ = 0;
  std::vector<MemoryRange> ranges_;
  UINTN map_key_ = 1;
  bool exited_ = false;

  struct HandleEntry {
    std::unique_ptr<char> identity;
    std::vector<std::pair<EFI_GUID, void*>> protocols;
  };
  std::vector<HandleEntry> handles_;
  std::vector<EFI_CONFIGURATION_TABLE> tables_;

  std::unique_ptr<FakeTcg2> tcg2_;
  std::unique_ptr<FakeCc> cc_;
  std::map<std::pair<std::u16string, std::string>, Variable> variables_;
  std::map<std::type_index, std::shared_ptr<void>> extension_states_;
};

// Registration of services from other files (see the header comment).
struct Extension {
  Extension(const char* name, void (*install)(Firmware&));
};
#define FAKE_UEFI_EXTENSION(name)                                                  \
  static void fake_uefi_extension_##name(::fake_uefi::Firmware& fw);               \
  static ::fake_uefi::Extension fake_uefi_extension_object_##name(                 \
      #name, fake_uefi_extension_##name);                                          \
  static void fake_uefi_extension_##name([[maybe_unused]] ::fake_uefi::Firmware& fw)

// Converts between the 64-bit physical addresses of UEFI and host pointers.
inline void* host_pointer(uint64_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}
inline uint64_t physical(const void* pointer) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

}  // namespace fake_uefi

#endif
