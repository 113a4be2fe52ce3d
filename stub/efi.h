// UEFI types as the stub sees them on 32-bit ARM: UINTN and pointers are 32 bits, UINT64 is
// 8-byte aligned (AAPCS), EFI_STATUS is a UINTN, that is 32 bits. A 64-bit host build keeps
// EFI_STATUS at 32 bits too, so the codes are the same numbers everywhere. Written from the UEFI specification; members
// the stub never calls are kept in their place as opaque entries so that every offset is right.
//
// The same header serves host tests. Built with -m32 it gives the ARM layout exactly (UINT64
// carries its 8-byte alignment explicitly, so i386 does not pack it to 4); the static_asserts
// at the end check every offset whenever pointers are 32 bits wide. On a 64-bit host the
// layout follows the host's pointer size and the asserts are skipped.
#ifndef ZARVO_STUB_EFI_H
#define ZARVO_STUB_EFI_H

#include <cstddef>
#include <cstdint>

#define EFIAPI

typedef uint8_t UINT8;
typedef int8_t INT8;
typedef uint16_t UINT16;
typedef int16_t INT16;
typedef uint32_t UINT32;
typedef int32_t INT32;
// The explicit alignment decides member offsets: in EFI_MEMORY_DESCRIPTOR it moves PhysicalStart
// from byte 4 to byte 8 on i386, where the firmware's layout has it.
typedef uint64_t __attribute__((aligned(8))) UINT64;
typedef int64_t __attribute__((aligned(8))) INT64;
// Follows the pointer size: 4 bytes on ARM, 8 on a 64-bit host. A variable whose address goes to a
// UINTN* parameter must therefore be a UINTN; a uint32_t would be too small on such a host.
typedef uintptr_t UINTN;
typedef intptr_t INTN;
typedef UINT8 BOOLEAN;
// char16_t is 2 bytes on both ARM and the hosts, unlike wchar_t, and lets u"..." literals be
// passed directly as firmware strings.
typedef char16_t CHAR16;
typedef char CHAR8;
typedef void VOID;

typedef UINT32 EFI_STATUS;
// Being void*, handles and events convert to each other and from any object pointer without a
// diagnostic, so the compiler does not catch swapped arguments.
typedef void* EFI_HANDLE;
typedef void* EFI_EVENT;
typedef UINTN EFI_TPL;
// 64 bits wide even where pointers have 32, so an address must be known to lie below 4 GiB before
// it is narrowed to a pointer.
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT64 EFI_VIRTUAL_ADDRESS;

// Status codes: the error bit is bit 31.
#define EFI_ERROR_BIT static_cast<EFI_STATUS>(0x80000000u)
// Sets bit 31 over the plain number: EFIERR(9) is 0x80000009.
#define EFIERR(n) (EFI_ERROR_BIT | static_cast<EFI_STATUS>(n))
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFIERR(1);
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFIERR(2);
constexpr EFI_STATUS EFI_UNSUPPORTED = EFIERR(3);
constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFIERR(4);
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFIERR(5);
// complete_boot_handoff does not take this status from load_files_named_by_option as a failure: it
// goes on with the firmware's tree or an empty one. Other errors end the hand-off.
constexpr EFI_STATUS EFI_NOT_READY = EFIERR(6);
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFIERR(7);
constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFIERR(8);
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFIERR(9);
constexpr EFI_STATUS EFI_VOLUME_CORRUPTED = EFIERR(10);
constexpr EFI_STATUS EFI_VOLUME_FULL = EFIERR(11);
constexpr EFI_STATUS EFI_NO_MEDIA = EFIERR(12);
constexpr EFI_STATUS EFI_MEDIA_CHANGED = EFIERR(13);
constexpr EFI_STATUS EFI_NOT_FOUND = EFIERR(14);
constexpr EFI_STATUS EFI_ACCESS_DENIED = EFIERR(15);
constexpr EFI_STATUS EFI_NO_RESPONSE = EFIERR(16);
constexpr EFI_STATUS EFI_NO_MAPPING = EFIERR(17);
constexpr EFI_STATUS EFI_TIMEOUT = EFIERR(18);
constexpr EFI_STATUS EFI_NOT_STARTED = EFIERR(19);
constexpr EFI_STATUS EFI_ALREADY_STARTED = EFIERR(20);
constexpr EFI_STATUS EFI_ABORTED = EFIERR(21);
// The numbers are not consecutive: 22 to 25 have no name here, and this one is 0x8000001a.
constexpr EFI_STATUS EFI_SECURITY_VIOLATION = EFIERR(26);
// Warnings have the top bit clear; the stub counts every non-zero status as a failure.
constexpr EFI_STATUS EFI_WARN_UNKNOWN_GLYPH = 1;
// Shares its low bits with EFI_BAD_BUFFER_SIZE, 0x80000004; only the top bit tells the two apart,
// so a status must be compared whole.
constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// The first three members are stored little-endian, Data4 as plain bytes: 0x5b1b31a1 lies in
// memory as a1 31 1b 5b. The struct needs 4-byte alignment, so a GUID inside byte-aligned data has
// to be copied or compared bytewise.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};

// Writes a GUID as it is printed: EFI_GUID_OF(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, ...).
#define EFI_GUID_OF(d1, d2, d3, a, b, c, d, e, f, g, h) \
  EFI_GUID { d1, d2, d3, { a, b, c, d, e, f, g, h } }

// Starts the system, boot services and runtime services tables. Its 24 bytes (8 + 4 * 4) put the
// first member after it at offset 24, which the asserts at the end check for all three.
struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};

// The text reads from the low byte up: 0x49 is 'I', 0x42 is 'B'. A little-endian processor thus
// has the letters in order in memory.
constexpr uint64_t EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ull;  // "IBI SYST"
constexpr uint64_t EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ull;  // "BOOTSERV"
constexpr uint64_t EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ull;  // "RUNTSERV"

// An entry the stub never calls: kept for its place in a table.
typedef void (*EFI_UNUSED_ENTRY)();

// ---- Memory -------------------------------------------------------------------------------

enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  // Used for the command line and the processor-state record. The firmware does not reuse this
  // type after ExitBootServices, so the kernel can still read both until it reclaims the memory
  // itself.
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  // The type of free memory; the other types mark ranges that are in use, reserved or special in
  // some way.
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  // A bound and not a type: the named types are 0 to 15. Firmware may also report larger numbers,
  // which a table indexed by type has to allow for.
  EfiMaxMemoryType = 16,
};

enum EFI_ALLOCATE_TYPE : UINT32 {
  AllocateAnyPages = 0,
  // The Memory argument of AllocatePages works both ways: here it brings in the highest address
  // the block may reach and takes back the address chosen.
  AllocateMaxAddress = 1,
  // Memory must hold the exact start wanted; the call fails if any page of that range is taken.
  AllocateAddress = 2,
  MaxAllocateType = 3,
};

// Must stay equal to 1 << EFI_PAGE_SHIFT. Sizes are rounded up to it before they become page
// counts: 0x200000 bytes are 512 pages, 0x200001 bytes are 513.
constexpr UINT32 EFI_PAGE_SIZE = 4096;
constexpr UINT32 EFI_PAGE_SHIFT = 12;

// Memory attributes of a descriptor.
constexpr uint64_t EFI_MEMORY_UC = 0x1;
// The cacheability bits in a memory map say what a range is capable of, not how it is mapped at
// the moment, so several of them can be set together.
constexpr uint64_t EFI_MEMORY_WC = 0x2;
constexpr uint64_t EFI_MEMORY_WT = 0x4;
constexpr uint64_t EFI_MEMORY_WB = 0x8;
constexpr uint64_t EFI_MEMORY_UCE = 0x10;
constexpr uint64_t EFI_MEMORY_WP = 0x1000;
constexpr uint64_t EFI_MEMORY_RP = 0x2000;
// RP, XP and RO forbid an access when set; a range without them is readable, executable and
// writable as far as these bits go.
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_NV = 0x8000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_CPU_CRYPTO = 0x80000;
// Bit 63: a test on a 32-bit copy of Attribute would lose it. It marks the ranges that runtime
// services still need after the exit, and so the ones to be given virtual addresses.
constexpr uint64_t EFI_MEMORY_RUNTIME = 0x8000000000000000ull;

constexpr UINT32 EFI_MEMORY_DESCRIPTOR_VERSION = 1;

// Step through a memory map by the DescriptorSize the firmware returns, not by sizeof: firmware
// may use longer entries, and with a stride of 48 the second entry starts at byte 48, not 40. This
// is why complete_boot_handoff carries descriptor_size and descriptor_version along to the code
// after the exit.
struct EFI_MEMORY_DESCRIPTOR {
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  // Meaningful to the firmware only in the list given to SetVirtualAddressMap, where the caller
  // fills it in.
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counts 4 KiB pages whatever page size the processor uses. The end of a range is PhysicalStart
  // + NumberOfPages * 4096, to be computed in 64 bits: 0x100000 pages already make 4 GiB.
  UINT64 NumberOfPages;
  UINT64 Attribute;
};

// ---- Time, events, timers -----------------------------------------------------------------

struct EFI_TIME {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Explicit padding: the year and five single bytes take 7 bytes, and this one brings Nanosecond
  // to offset 8.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed, in minutes, so it must not be read through an unsigned type.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
};

typedef void(EFIAPI* EFI_EVENT_NOTIFY)(EFI_EVENT Event, void* Context);

constexpr UINT32 EVT_TIMER = 0x80000000u;
constexpr UINT32 EVT_RUNTIME = 0x40000000u;
constexpr UINT32 EVT_NOTIFY_WAIT = 0x00000100u;
constexpr UINT32 EVT_NOTIFY_SIGNAL = 0x00000200u;
// A complete type value that already contains the EVT_NOTIFY_SIGNAL bit (0x200); the low 1 is part
// of the code and not a flag of its own.
constexpr UINT32 EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;
// Likewise complete: it contains EVT_RUNTIME (0x40000000) and EVT_NOTIFY_SIGNAL (0x200).
constexpr UINT32 EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE = 0x60000202u;

// A larger number is more urgent. Code running at a raised level holds back notifications at or
// below that level, so it has to be short.
constexpr EFI_TPL TPL_APPLICATION = 4;
constexpr EFI_TPL TPL_CALLBACK = 8;
constexpr EFI_TPL TPL_NOTIFY = 16;
constexpr EFI_TPL TPL_HIGH_LEVEL = 31;

enum EFI_TIMER_DELAY : UINT32 {
  TimerCancel = 0,
  TimerPeriodic = 1,
  TimerRelative = 2,
};

// ---- Protocol handling --------------------------------------------------------------------

enum EFI_LOCATE_SEARCH_TYPE : UINT32 {
  // The search type decides which arguments LocateHandle and LocateHandleBuffer look at: none for
  // AllHandles, SearchKey for ByRegisterNotify, Protocol for ByProtocol.
  AllHandles = 0,
  ByRegisterNotify = 1,
  ByProtocol = 2,
};

enum EFI_INTERFACE_TYPE : UINT32 {
  EFI_NATIVE_INTERFACE = 0,
};

constexpr UINT32 EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x00000001u;
// Opening a protocol this way leaves nothing that has to be closed, unlike BY_DRIVER and
// EXCLUSIVE, which keep a claim on it until CloseProtocol.
constexpr UINT32 EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x00000002u;
constexpr UINT32 EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x00000004u;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x00000008u;
constexpr UINT32 EFI_OPEN_PROTOCOL_BY_DRIVER = 0x00000010u;
constexpr UINT32 EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x00000020u;

// A device path node; nodes follow each other, each Length bytes long (little-endian).
struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  // Two bytes instead of a UINT16, as nodes follow each other without alignment. The value is
  // Length[0] | Length[1] << 8 and includes this 4-byte header, so a walk must refuse values below
  // 4: with 0 it would stay on the same node for good.
  UINT8 Length[2];
};
typedef EFI_DEVICE_PATH_PROTOCOL EFI_DEVICE_PATH;

constexpr UINT8 HARDWARE_DEVICE_PATH = 0x01;
constexpr UINT8 ACPI_DEVICE_PATH = 0x02;
constexpr UINT8 MESSAGING_DEVICE_PATH = 0x03;
constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
constexpr UINT8 BBS_DEVICE_PATH = 0x05;
constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7f;
// Ends the whole path. A walk has to test both bytes, since subtype 0x01 under the same type ends
// just one instance and more nodes follow.
constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;
constexpr UINT8 END_INSTANCE_DEVICE_PATH_SUBTYPE = 0x01;
// A subtype has meaning only together with its type; by number alone this equals
// MESSAGING_DEVICE_PATH.
constexpr UINT8 MEDIA_VENDOR_DP = 0x03;
constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;

// MEDIA_DEVICE_PATH / MEDIA_VENDOR_DP node: header, then the vendor GUID (no padding: the
// GUID starts at byte 4, so the node is byte-aligned in memory).
struct VENDOR_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // A byte array and not an EFI_GUID because of the alignment; compare it bytewise. The node's
  // Length is 4 + 16 = 20.
  UINT8 Guid[16];
};

// MEDIA_DEVICE_PATH / MEDIA_FILEPATH_DP node: header, then a NUL-terminated UTF-16 path.
struct FILEPATH_DEVICE_PATH {
  EFI_DEVICE_PATH_PROTOCOL Header;
  // Declared with one unit but as long as the node: the path takes Length - 4 bytes. A path of two
  // characters and its NUL takes 6 bytes, which makes Length 10.
  CHAR16 PathName[1];
};

// ---- Boot services ------------------------------------------------------------------------

struct EFI_BOOT_SERVICES {
  // The order of the members after the header is the interface: a call jumps through a fixed
  // offset, so an entry added, dropped or moved sends the calls after it to the wrong service.
  EFI_TABLE_HEADER Hdr;

  // Task priority
  EFI_TPL(EFIAPI* RaiseTPL)(EFI_TPL NewTpl);
  // Takes the level that the matching RaiseTPL returned; the pairs nest.
  void(EFIAPI* RestoreTPL)(EFI_TPL OldTpl);

  // Memory
  EFI_STATUS(EFIAPI* AllocatePages)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                    UINTN Pages, EFI_PHYSICAL_ADDRESS* Memory);
  // Wants the page count again, as the firmware does not look up the size of the block from its
  // address.
  EFI_STATUS(EFIAPI* FreePages)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
  // MemoryMapSize goes in as the buffer's size in bytes and comes back as the map's. If the buffer
  // is too small the call returns EFI_BUFFER_TOO_SMALL with the size needed; allocating that
  // buffer can itself add descriptors, so leave room for a few more. MapKey names this state of
  // the map and is out of date after the next change to it.
  EFI_STATUS(EFIAPI* GetMemoryMap)(UINTN* MemoryMapSize, EFI_MEMORY_DESCRIPTOR* MemoryMap,
                                   UINTN* MapKey, UINTN* DescriptorSize,
                                   UINT32* DescriptorVersion);
  // Writes the address through Buffer, which is why load_options_to_utf8 casts its char** while
  // record_entry_cpu_state passes a void* variable. The contents are not cleared.
  EFI_STATUS(EFIAPI* AllocatePool)(EFI_MEMORY_TYPE PoolType, UINTN Size, void** Buffer);
  // For blocks from AllocatePool only; page blocks go back through FreePages.
  EFI_STATUS(EFIAPI* FreePool)(void* Buffer);

  // Events and timers
  EFI_STATUS(EFIAPI* CreateEvent)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                  void* NotifyContext, EFI_EVENT* Event);
  // TriggerTime is in units of 100 ns, so one second is 10000000. Stall counts microseconds and
  // SetWatchdogTimer seconds.
  EFI_STATUS(EFIAPI* SetTimer)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
  // Blocks until one of the events is signalled and stores its position in the array, not the
  // event, in *Index. It can be called only at TPL_APPLICATION.
  EFI_STATUS(EFIAPI* WaitForEvent)(UINTN NumberOfEvents, EFI_EVENT* Event, UINTN* Index);
  EFI_STATUS(EFIAPI* SignalEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CloseEvent)(EFI_EVENT Event);
  EFI_STATUS(EFIAPI* CheckEvent)(EFI_EVENT Event);

  // Protocol handlers
  EFI_UNUSED_ENTRY InstallProtocolInterface;
  EFI_UNUSED_ENTRY ReinstallProtocolInterface;
  EFI_UNUSED_ENTRY UninstallProtocolInterface;
  EFI_STATUS(EFIAPI* HandleProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                     void** Interface);
  // A data slot among the entries: at offset 92 it keeps LocateHandle at 100.
  void* Reserved;
  EFI_UNUSED_ENTRY RegisterProtocolNotify;
  // BufferSize is in bytes, not handles: three handles need 12 bytes on ARM. A buffer that is too
  // small gives EFI_BUFFER_TOO_SMALL and the size needed.
  EFI_STATUS(EFIAPI* LocateHandle)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                   void* SearchKey, UINTN* BufferSize, EFI_HANDLE* Buffer);
  // Moves *DevicePath on to the part that the device found does not cover, so pass a copy of the
  // pointer if the start is still needed.
  EFI_STATUS(EFIAPI* LocateDevicePath)(const EFI_GUID* Protocol,
                                       EFI_DEVICE_PATH_PROTOCOL** DevicePath,
                                       EFI_HANDLE* Device);
  // The firmware keeps the Table pointer and makes no copy, so the memory must outlive the entry.
  // A null Table removes the entry: record_entry_cpu_state does this before it frees its record,
  // so that no entry is left pointing to released memory.
  EFI_STATUS(EFIAPI* InstallConfigurationTable)(const EFI_GUID* Guid, void* Table);

  // Images
  EFI_UNUSED_ENTRY LoadImage;
  EFI_UNUSED_ENTRY StartImage;
  // Ends the image with ExitStatus and, when it succeeds, does not come back to the caller.
  EFI_STATUS(EFIAPI* Exit)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                           CHAR16* ExitData);
  EFI_UNUSED_ENTRY UnloadImage;
  // Succeeds only with the MapKey of the current memory map, so nothing may be allocated or freed
  // between GetMemoryMap and this call. After success the boot services and the console are gone,
  // and neither stub_log nor FreePool may be used any more.
  EFI_STATUS(EFIAPI* ExitBootServices)(EFI_HANDLE ImageHandle, UINTN MapKey);

  // Miscellaneous
  EFI_UNUSED_ENTRY GetNextMonotonicCount;
  EFI_STATUS(EFIAPI* Stall)(UINTN Microseconds);
  // A Timeout of 0 switches the watchdog off. The 64-bit WatchdogCode shows why the argument types
  // must be exact: on ARM it goes in r2 and r3, r1 stays empty, and DataSize moves to the stack.
  EFI_STATUS(EFIAPI* SetWatchdogTimer)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                       CHAR16* WatchdogData);

  // Driver support
  EFI_STATUS(EFIAPI* ConnectController)(EFI_HANDLE ControllerHandle,
                                        EFI_HANDLE* DriverImageHandle,
                                        EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                        BOOLEAN Recursive);
  EFI_STATUS(EFIAPI* DisconnectController)(EFI_HANDLE ControllerHandle,
                                           EFI_HANDLE DriverImageHandle,
                                           EFI_HANDLE ChildHandle);

  // Open and close protocol
  EFI_STATUS(EFIAPI* OpenProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol, void** Interface,
                                   EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                   UINT32 Attributes);
  // The agent and controller must be the ones given to OpenProtocol, or the matching entry is not
  // found.
  EFI_STATUS(EFIAPI* CloseProtocol)(EFI_HANDLE Handle, const EFI_GUID* Protocol,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
  EFI_UNUSED_ENTRY OpenProtocolInformation;

  // Library
  EFI_UNUSED_ENTRY ProtocolsPerHandle;
  // Unlike LocateHandle it allocates the array itself and counts handles, not bytes; the caller
  // releases the array with FreePool.
  EFI_STATUS(EFIAPI* LocateHandleBuffer)(EFI_LOCATE_SEARCH_TYPE SearchType,
                                         const EFI_GUID* Protocol, void* SearchKey,
                                         UINTN* NoHandles, EFI_HANDLE** Buffer);
  // Returns one instance without saying which handle it is on; where several devices may offer the
  // protocol, go through the handles instead.
  EFI_STATUS(EFIAPI* LocateProtocol)(const EFI_GUID* Protocol, void* Registration,
                                     void** Interface);
  EFI_UNUSED_ENTRY InstallMultipleProtocolInterfaces;
  EFI_UNUSED_ENTRY UninstallMultipleProtocolInterfaces;

  // CRC
  EFI_STATUS(EFIAPI* CalculateCrc32)(void* Data, UINTN DataSize, UINT32* Crc32);

  // Memory utilities
  void(EFIAPI* CopyMem)(void* Destination, void* Source, UINTN Length);
  // The size comes before the value, the reverse of memset; swapped arguments would still compile.
  void(EFIAPI* SetMem)(void* Buffer, UINTN Size, UINT8 Value);
  EFI_STATUS(EFIAPI* CreateEventEx)(UINT32 Type, EFI_TPL NotifyTpl,
                                    EFI_EVENT_NOTIFY NotifyFunction, const void* NotifyContext,
                                    const EFI_GUID* EventGroup, EFI_EVENT* Event);
};

// ---- Runtime services ---------------------------------------------------------------------

enum EFI_RESET_TYPE : UINT32 {
  EfiResetCold = 0,
  EfiResetWarm = 1,
  EfiResetShutdown = 2,
  EfiResetPlatformSpecific = 3,
};

// Flags to be combined. RUNTIME_ACCESS is valid only together with BOOTSERVICE_ACCESS, that is as
// 0x6, or as 0x7 for a variable that also survives a reset.
constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001u;
constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002u;
constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004u;

struct EFI_RUNTIME_SERVICES {
  EFI_TABLE_HEADER Hdr;

  // Time
  EFI_UNUSED_ENTRY GetTime;
  EFI_UNUSED_ENTRY SetTime;
  EFI_UNUSED_ENTRY GetWakeupTime;
  EFI_UNUSED_ENTRY SetWakeupTime;

  // Virtual memory
  EFI_STATUS(EFIAPI* SetVirtualAddressMap)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                           UINT32 DescriptorVersion,
                                           EFI_MEMORY_DESCRIPTOR* VirtualMap);
  EFI_UNUSED_ENTRY ConvertPointer;

  // Variables
  EFI_STATUS(EFIAPI* GetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                  UINT32* Attributes, UINTN* DataSize, void* Data);
  // Both the name and the GUID work both ways: each call takes the previous variable and returns
  // the next one, starting from an empty name. VariableNameSize is in bytes and must give the full
  // buffer size again before each call.
  EFI_STATUS(EFIAPI* GetNextVariableName)(UINTN* VariableNameSize, CHAR16* VariableName,
                                          EFI_GUID* VendorGuid);
  // A DataSize of 0 with no append attribute deletes the variable.
  EFI_STATUS(EFIAPI* SetVariable)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                  UINT32 Attributes, UINTN DataSize, const void* Data);

  // Miscellaneous
  EFI_UNUSED_ENTRY GetNextHighMonotonicCount;
  // Has no status to check, since the machine resets and the call does not return.
  void(EFIAPI* ResetSystem)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                            void* ResetData);

  // Capsules
  EFI_UNUSED_ENTRY UpdateCapsule;
  EFI_UNUSED_ENTRY QueryCapsuleCapabilities;

  // Variable information
  EFI_UNUSED_ENTRY QueryVariableInfo;
};

// ---- Console ------------------------------------------------------------------------------

struct EFI_INPUT_KEY {
  // Non-zero for keys without a character, such as the arrows; UnicodeChar is then 0.
  UINT16 ScanCode;
  CHAR16 UnicodeChar;
};

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // Does not wait: with no key pressed it returns EFI_NOT_READY. To block, pass WaitForKey to
  // WaitForEvent first.
  EFI_STATUS(EFIAPI* ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  EFI_EVENT WaitForKey;
};

struct SIMPLE_TEXT_OUTPUT_MODE {
  // A count: the valid mode numbers are 0 to MaxMode - 1.
  INT32 MaxMode;
  INT32 Mode;
  INT32 Attribute;
  INT32 CursorColumn;
  INT32 CursorRow;
  BOOLEAN CursorVisible;
};

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
  EFI_STATUS(EFIAPI* Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN ExtendedVerification);
  // The text must end with a NUL unit, which console_write_utf8 adds to each piece. As with other
  // protocols, the protocol pointer is passed again as the first argument, because these are plain
  // function pointers and not C++ methods.
  EFI_STATUS(EFIAPI* OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  EFI_STATUS(EFIAPI* TestString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  EFI_UNUSED_ENTRY QueryMode;
  EFI_UNUSED_ENTRY SetMode;
  EFI_UNUSED_ENTRY SetAttribute;
  EFI_STATUS(EFIAPI* ClearScreen)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  EFI_UNUSED_ENTRY SetCursorPosition;
  EFI_UNUSED_ENTRY EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE* Mode;
};

// ---- System table -------------------------------------------------------------------------

struct EFI_CONFIGURATION_TABLE {
  // Held by value, so entries are 20 bytes apart on ARM and 24 on a 64-bit host, where VendorTable
  // needs 8-byte alignment. Let the compiler index the array.
  EFI_GUID VendorGuid;
  void* VendorTable;
};

struct EFI_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // The length of ConfigurationTable. InstallConfigurationTable may change both members, so read
  // them again for each search.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
};

// The runtime-properties configuration table.
struct EFI_RT_PROPERTIES_TABLE {
  UINT16 Version;
  UINT16 Length;
  // One bit per runtime service, set if the service still works after the exit. Firmware that
  // publishes no such table is taken to support them all.
  UINT32 RuntimeServicesSupported;
};
constexpr UINT32 EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP = 0x0080;

// ---- Loaded image -------------------------------------------------------------------------

struct EFI_LOADED_IMAGE_PROTOCOL {
  UINT32 Revision;
  EFI_HANDLE ParentHandle;
  EFI_SYSTEM_TABLE* SystemTable;
  EFI_HANDLE DeviceHandle;
  EFI_DEVICE_PATH_PROTOCOL* FilePath;
  void* Reserved;
  // In bytes: load_options_to_utf8 halves it to get the CHAR16 count.
  UINT32 LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  // Its 8-byte alignment leaves 4 unused bytes after ImageBase on ARM, from 36 to 40.
  UINT64 ImageSize;
  EFI_MEMORY_TYPE ImageCodeType;
  EFI_MEMORY_TYPE ImageDataType;
  EFI_STATUS(EFIAPI* Unload)(EFI_HANDLE ImageHandle);
};
constexpr UINT32 EFI_LOADED_IMAGE_PROTOCOL_REVISION = 0x1000;

// ---- Files --------------------------------------------------------------------------------

constexpr uint64_t EFI_FILE_MODE_READ = 0x0000000000000001ull;
constexpr uint64_t EFI_FILE_MODE_WRITE = 0x0000000000000002ull;
// Bit 63, valid only together with both READ and WRITE.
constexpr uint64_t EFI_FILE_MODE_CREATE = 0x8000000000000000ull;

constexpr uint64_t EFI_FILE_READ_ONLY = 0x01;
constexpr uint64_t EFI_FILE_HIDDEN = 0x02;
constexpr uint64_t EFI_FILE_SYSTEM = 0x04;
constexpr uint64_t EFI_FILE_RESERVED = 0x08;
// Open succeeds on directories too, so test this bit in EFI_FILE_INFO before treating the contents
// as file data.
constexpr uint64_t EFI_FILE_DIRECTORY = 0x10;
constexpr uint64_t EFI_FILE_ARCHIVE = 0x20;

struct EFI_FILE_PROTOCOL {
  UINT64 Revision;
  // FileName is taken relative to This, normally the root from OpenVolume, and uses backslashes as
  // separators. Each handle obtained needs its own Close.
  EFI_STATUS(EFIAPI* Open)(EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** NewHandle,
                           const CHAR16* FileName, UINT64 OpenMode, UINT64 Attributes);
  EFI_STATUS(EFIAPI* Close)(EFI_FILE_PROTOCOL* This);
  EFI_STATUS(EFIAPI* Delete)(EFI_FILE_PROTOCOL* This);
  // BufferSize goes in as the room available and comes back as the bytes read; 0 with EFI_SUCCESS
  // means the end of the file. A loop must set it again for each call.
  EFI_STATUS(EFIAPI* Read)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, void* Buffer);
  EFI_STATUS(EFIAPI* Write)(EFI_FILE_PROTOCOL* This, UINTN* BufferSize, const void* Buffer);
  EFI_STATUS(EFIAPI* GetPosition)(EFI_FILE_PROTOCOL* This, UINT64* Position);
  // Position is 64-bit and so goes in r2 and r3 on ARM. The value with all bits set moves to the
  // end of the file.
  EFI_STATUS(EFIAPI* SetPosition)(EFI_FILE_PROTOCOL* This, UINT64 Position);
  // For EFI_FILE_INFO a buffer of sizeof bytes is too small for most names; the call then returns
  // EFI_BUFFER_TOO_SMALL with the size needed in *BufferSize.
  EFI_STATUS(EFIAPI* GetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                              UINTN* BufferSize, void* Buffer);
  EFI_STATUS(EFIAPI* SetInfo)(EFI_FILE_PROTOCOL* This, const EFI_GUID* InformationType,
                              UINTN BufferSize, void* Buffer);
  EFI_STATUS(EFIAPI* Flush)(EFI_FILE_PROTOCOL* This);
  // Revision 2 members.
  EFI_UNUSED_ENTRY OpenEx;
  EFI_UNUSED_ENTRY ReadEx;
  EFI_UNUSED_ENTRY WriteEx;
  EFI_UNUSED_ENTRY FlushEx;
};
typedef EFI_FILE_PROTOCOL* EFI_FILE_HANDLE;

struct EFI_FILE_INFO {
  // The size of this record, name included; the length of the file is FileSize.
  UINT64 Size;
  UINT64 FileSize;
  UINT64 PhysicalSize;
  EFI_TIME CreateTime;
  EFI_TIME LastAccessTime;
  EFI_TIME ModificationTime;
  UINT64 Attribute;
  CHAR16 FileName[1];
};
// Not the same as sizeof less one unit: the name starts at 80, but tail padding makes the struct
// 88 bytes. A name of 8 characters and its NUL takes 80 + 18 = 98 bytes. The record has no
// pointers, so the offset also holds on a 64-bit host.
constexpr UINTN EFI_FILE_INFO_NAME_OFFSET = 80;  // offsetof(EFI_FILE_INFO, FileName)

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
  UINT64 Revision;
  EFI_STATUS(EFIAPI* OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** Root);
};

struct EFI_LOAD_FILE2_PROTOCOL {
  // Called with a null Buffer it returns EFI_BUFFER_TOO_SMALL and the size needed, so a load takes
  // two calls. BootPolicy must be false for this protocol.
  EFI_STATUS(EFIAPI* LoadFile)(EFI_LOAD_FILE2_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                               BOOLEAN BootPolicy, UINTN* BufferSize, void* Buffer);
};

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
  // Both conversions return a pool block that the caller frees, or null on failure, as there is no
  // status.
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDeviceNode)(const CHAR16* TextDeviceNode);
  EFI_DEVICE_PATH_PROTOCOL*(EFIAPI* ConvertTextToDevicePath)(const CHAR16* TextDevicePath);
};

// ---- Random numbers -----------------------------------------------------------------------

struct EFI_RNG_PROTOCOL {
  EFI_STATUS(EFIAPI* GetInfo)(EFI_RNG_PROTOCOL* This, UINTN* RNGAlgorithmListSize,
                              EFI_GUID* RNGAlgorithmList);
  // RNGAlgorithm may be null for the firmware's default. RNGValueLength is in bytes.
  EFI_STATUS(EFIAPI* GetRNG)(EFI_RNG_PROTOCOL* This, const EFI_GUID* RNGAlgorithm,
                             UINTN RNGValueLength, UINT8* RNGValue);
};

// ---- Graphics output ----------------------------------------------------------------------

enum EFI_GRAPHICS_PIXEL_FORMAT : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  // Only with this format does PixelInformation describe the colours; otherwise the format itself
  // fixes the byte order.
  PixelBitMask = 2,
  // There is no frame buffer to write to in this format, so FrameBufferBase must not be used.
  PixelBltOnly = 3,
  PixelFormatMax = 4,
};

struct EFI_PIXEL_BITMASK {
  UINT32 RedMask;
  UINT32 GreenMask;
  UINT32 BlueMask;
  UINT32 ReservedMask;
};

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
  UINT32 Version;
  UINT32 HorizontalResolution;
  UINT32 VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
  EFI_PIXEL_BITMASK PixelInformation;
  UINT32 PixelsPerScanLine;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
  UINT32 MaxMode;
  UINT32 Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info;
  UINTN SizeOfInfo;
  EFI_PHYSICAL_ADDRESS FrameBufferBase;
  UINTN FrameBufferSize;
};

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
  // Info is a new pool block that the caller frees, unlike the Info in Mode, which belongs to the
  // firmware.
  EFI_STATUS(EFIAPI* QueryMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber,
                                UINTN* SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
  EFI_STATUS(EFIAPI* SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
  EFI_UNUSED_ENTRY Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE* Mode;
};

// ---- PCI I/O ------------------------------------------------------------------------------

enum EFI_PCI_IO_PROTOCOL_WIDTH : UINT32 {
  // The value is the base-2 logarithm of the access size: 1 << EfiPciIoWidthUint32 is 4 bytes.
  EfiPciIoWidthUint8 = 0,
  EfiPciIoWidthUint16 = 1,
  EfiPciIoWidthUint32 = 2,
  EfiPciIoWidthUint64 = 3,
};

struct EFI_PCI_IO_PROTOCOL;
// Count is in units of Width, not bytes: width Uint16 with a count of 2 fills 4 bytes of Buffer.
typedef EFI_STATUS(EFIAPI* EFI_PCI_IO_PROTOCOL_CONFIG)(EFI_PCI_IO_PROTOCOL* This,
                                                       EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                                       UINT32 Offset, UINTN Count, void* Buffer);
struct EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS {
  EFI_PCI_IO_PROTOCOL_CONFIG Read;
  EFI_PCI_IO_PROTOCOL_CONFIG Write;
};
struct EFI_PCI_IO_PROTOCOL_ACCESS {
  // Unused, but the pair still takes 8 bytes; Mem and Io together put Pci at offset 24.
  EFI_UNUSED_ENTRY Read;
  EFI_UNUSED_ENTRY Write;
};

struct EFI_PCI_IO_PROTOCOL {
  EFI_UNUSED_ENTRY PollMem;
  EFI_UNUSED_ENTRY PollIo;
  EFI_PCI_IO_PROTOCOL_ACCESS Mem;
  EFI_PCI_IO_PROTOCOL_ACCESS Io;
  EFI_PCI_IO_PROTOCOL_CONFIG_ACCESS Pci;
  EFI_UNUSED_ENTRY CopyMem;
  EFI_UNUSED_ENTRY Map;
  EFI_UNUSED_ENTRY Unmap;
  EFI_UNUSED_ENTRY AllocateBuffer;
  EFI_UNUSED_ENTRY FreeBuffer;
  EFI_UNUSED_ENTRY Flush;
  EFI_STATUS(EFIAPI* GetLocation)(EFI_PCI_IO_PROTOCOL* This, UINTN* SegmentNumber,
                                  UINTN* BusNumber, UINTN* DeviceNumber, UINTN* FunctionNumber);
  EFI_UNUSED_ENTRY Attributes;
  EFI_UNUSED_ENTRY GetBarAttributes;
  EFI_UNUSED_ENTRY SetBarAttributes;
  UINT64 RomSize;
  void* RomImage;
};

// ---- Memory attributes --------------------------------------------------------------------

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
  EFI_STATUS(EFIAPI* GetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                          EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                          UINT64* Attributes);
  // Adds the given bits and leaves the others as they are. Turning writable memory into read-only
  // code takes this call for RO and ClearMemoryAttributes for XP.
  EFI_STATUS(EFIAPI* SetMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                          EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                          UINT64 Attributes);
  EFI_STATUS(EFIAPI* ClearMemoryAttributes)(EFI_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                            EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                            UINT64 Attributes);
};

// ---- Measurement (TCG2 and confidential computing) ----------------------------------------

#pragma pack(push, 1)
struct EFI_TCG2_EVENT_HEADER {
  UINT32 HeaderSize;
  UINT16 HeaderVersion;
  // Lies at byte 6 because of the packing, so use it through the struct: a plain UINT32* to it
  // would be misaligned.
  UINT32 PCRIndex;
  UINT32 EventType;
};
struct EFI_TCG2_EVENT {
  // Covers the whole event, this field included: 4 + 14 + the length of Event. For 8 bytes of data
  // that is 26; sizeof gives 19, as it counts one byte of Event.
  UINT32 Size;
  EFI_TCG2_EVENT_HEADER Header;
  UINT8 Event[1];
};
// EFI_CC_EVENT has the same layout; its index field is the measurement register (MrIndex).
typedef EFI_TCG2_EVENT EFI_CC_EVENT;
#pragma pack(pop)

constexpr UINT32 EFI_TCG2_EVENT_HEADER_VERSION = 1;
constexpr UINT32 EV_EVENT_TAG = 6;

typedef UINT32 EFI_TCG2_EVENT_LOG_FORMAT;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
typedef UINT32 EFI_CC_EVENT_LOG_FORMAT;
constexpr EFI_CC_EVENT_LOG_FORMAT EFI_CC_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;
typedef UINT32 EFI_CC_MR_INDEX;

struct EFI_TCG2_PROTOCOL {
  EFI_UNUSED_ENTRY GetCapability;
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_TCG2_PROTOCOL* This, EFI_TCG2_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                  BOOLEAN* EventLogTruncated);
  // Hashes the DataToHash range, while EfiTcgEvent only describes it in the log, so the logged
  // bytes may differ from the measured ones.
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_TCG2_PROTOCOL* This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_TCG2_EVENT* EfiTcgEvent);
  EFI_UNUSED_ENTRY SubmitCommand;
  EFI_UNUSED_ENTRY GetActivePcrBanks;
  EFI_UNUSED_ENTRY SetActivePcrBanks;
  EFI_UNUSED_ENTRY GetResultOfSetActivePcrBanks;
};

struct EFI_CC_MEASUREMENT_PROTOCOL {
  EFI_UNUSED_ENTRY GetCapability;
  EFI_STATUS(EFIAPI* GetEventLog)(EFI_CC_MEASUREMENT_PROTOCOL* This,
                                  EFI_CC_EVENT_LOG_FORMAT EventLogFormat,
                                  EFI_PHYSICAL_ADDRESS* EventLogLocation,
                                  EFI_PHYSICAL_ADDRESS* EventLogLastEntry,
                                  BOOLEAN* EventLogTruncated);
  // Same offset (8) and argument shape as in EFI_TCG2_PROTOCOL, but the event's index field must
  // hold a register number from MapPcrToMrIndex, not a PCR number.
  EFI_STATUS(EFIAPI* HashLogExtendEvent)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT64 Flags,
                                         EFI_PHYSICAL_ADDRESS DataToHash, UINT64 DataToHashLen,
                                         EFI_CC_EVENT* CcEvent);
  EFI_STATUS(EFIAPI* MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL* This, UINT32 PcrIndex,
                                      EFI_CC_MR_INDEX* MrIndex);
};

// ---- GUIDs of the UEFI specification ------------------------------------------------------

#define EFI_LOADED_IMAGE_PROTOCOL_GUID \
  EFI_GUID_OF(0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_DEVICE_PATH_PROTOCOL_GUID \
  EFI_GUID_OF(0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID \
  EFI_GUID_OF(0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
// Differs from EFI_DEVICE_PATH_PROTOCOL_GUID only in the last digit of Data1, so a comparison must
// take in all 16 bytes. It names a kind of information for GetInfo, not a protocol.
#define EFI_FILE_INFO_ID \
  EFI_GUID_OF(0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b)
#define EFI_LOAD_FILE2_PROTOCOL_GUID \
  EFI_GUID_OF(0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d)
#define EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID \
  EFI_GUID_OF(0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e)
#define EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID \
  EFI_GUID_OF(0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a)
#define EFI_CONSOLE_OUT_DEVICE_GUID \
  EFI_GUID_OF(0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d)
#define EFI_PCI_IO_PROTOCOL_GUID \
  EFI_GUID_OF(0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a)
#define EFI_RNG_PROTOCOL_GUID \
  EFI_GUID_OF(0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44)
#define EFI_RNG_ALGORITHM_RAW \
  EFI_GUID_OF(0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61)
#define EFI_TCG2_PROTOCOL_GUID \
  EFI_GUID_OF(0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f)
#define EFI_CC_MEASUREMENT_PROTOCOL_GUID \
  EFI_GUID_OF(0x96751a3d, 0x72f4, 0x41a6, 0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b)
// Holds the events logged after the first GetEventLog call, which the log returned by that call
// does not contain.
#define EFI_TCG2_FINAL_EVENTS_TABLE_GUID \
  EFI_GUID_OF(0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25)
#define EFI_CC_FINAL_EVENTS_TABLE_GUID \
  EFI_GUID_OF(0xdd4a4648, 0x2de7, 0x4665, 0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46)
#define EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID \
  EFI_GUID_OF(0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89)
#define EFI_RT_PROPERTIES_TABLE_GUID \
  EFI_GUID_OF(0xeb66918a, 0x7eef, 0x402a, 0x84, 0x2e, 0x93, 0x1d, 0x21, 0xc3, 0x8a, 0xe9)
// Searched for by tree_from_configuration_table. Like the others it expands to a temporary, whose
// address cannot be taken with &; cpu_state.cpp uses a named variable where it needs a pointer.
#define EFI_DTB_TABLE_GUID \
  EFI_GUID_OF(0xb1b621d5, 0xf19c, 0x41a5, 0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0)
// The vendor GUID of the variables that the specification itself defines, for use with
// GetVariable.
#define EFI_GLOBAL_VARIABLE \
  EFI_GUID_OF(0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c)

// ---- The 32-bit ARM layout ----------------------------------------------------------------

#if __SIZEOF_POINTER__ == 4
#define ZARVO_EFI_AT(type, member, offset) \
  static_assert(offsetof(type, member) == (offset), #type "." #member)
// The message carries the type name, so a failing build says which structure moved.
#define ZARVO_EFI_SIZE(type, size) static_assert(sizeof(type) == (size), "sizeof " #type)

ZARVO_EFI_SIZE(EFI_GUID, 16);
ZARVO_EFI_AT(EFI_GUID, Data4, 8);
ZARVO_EFI_SIZE(EFI_TABLE_HEADER, 24);
ZARVO_EFI_AT(EFI_TABLE_HEADER, Revision, 8);
ZARVO_EFI_AT(EFI_TABLE_HEADER, CRC32, 16);

// Without 8-byte alignment of UINT64 this would be 4 + 4 * 8 = 36.
ZARVO_EFI_SIZE(EFI_MEMORY_DESCRIPTOR, 40);
ZARVO_EFI_AT(EFI_MEMORY_DESCRIPTOR, PhysicalStart, 8);
ZARVO_EFI_AT(EFI_MEMORY_DESCRIPTOR, VirtualStart, 16);
ZARVO_EFI_AT(EFI_MEMORY_DESCRIPTOR, NumberOfPages, 24);
ZARVO_EFI_AT(EFI_MEMORY_DESCRIPTOR, Attribute, 32);
ZARVO_EFI_SIZE(EFI_TIME, 16);
ZARVO_EFI_AT(EFI_TIME, Nanosecond, 8);
ZARVO_EFI_AT(EFI_TIME, TimeZone, 12);

ZARVO_EFI_AT(EFI_BOOT_SERVICES, RaiseTPL, 24);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, AllocatePages, 32);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, FreePages, 36);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, GetMemoryMap, 40);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, AllocatePool, 44);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, FreePool, 48);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, CreateEvent, 52);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, SetTimer, 56);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, WaitForEvent, 60);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, CloseEvent, 68);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, HandleProtocol, 88);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, LocateHandle, 100);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, LocateDevicePath, 104);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, InstallConfigurationTable, 108);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, Exit, 120);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, ExitBootServices, 128);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, Stall, 136);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, DisconnectController, 148);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, OpenProtocol, 152);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, LocateHandleBuffer, 168);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, LocateProtocol, 172);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, CalculateCrc32, 184);
ZARVO_EFI_AT(EFI_BOOT_SERVICES, CreateEventEx, 196);
// 24 bytes of header and 44 entries of 4 bytes; a lost or doubled entry shows here even if it is
// not among the offsets checked above.
ZARVO_EFI_SIZE(EFI_BOOT_SERVICES, 200);

ZARVO_EFI_AT(EFI_RUNTIME_SERVICES, GetTime, 24);
ZARVO_EFI_AT(EFI_RUNTIME_SERVICES, SetVirtualAddressMap, 40);
ZARVO_EFI_AT(EFI_RUNTIME_SERVICES, GetVariable, 48);
ZARVO_EFI_AT(EFI_RUNTIME_SERVICES, GetNextVariableName, 52);
ZARVO_EFI_AT(EFI_RUNTIME_SERVICES, SetVariable, 56);
ZARVO_EFI_AT(EFI_RUNTIME_SERVICES, ResetSystem, 64);
// 24 + 14 * 4, checked in the same way.
ZARVO_EFI_SIZE(EFI_RUNTIME_SERVICES, 80);

ZARVO_EFI_AT(EFI_SYSTEM_TABLE, FirmwareVendor, 24);
ZARVO_EFI_AT(EFI_SYSTEM_TABLE, FirmwareRevision, 28);
ZARVO_EFI_AT(EFI_SYSTEM_TABLE, ConIn, 36);
ZARVO_EFI_AT(EFI_SYSTEM_TABLE, ConOut, 44);
ZARVO_EFI_AT(EFI_SYSTEM_TABLE, RuntimeServices, 56);
ZARVO_EFI_AT(EFI_SYSTEM_TABLE, BootServices, 60);
ZARVO_EFI_AT(EFI_SYSTEM_TABLE, NumberOfTableEntries, 64);
ZARVO_EFI_AT(EFI_SYSTEM_TABLE, ConfigurationTable, 68);
ZARVO_EFI_SIZE(EFI_SYSTEM_TABLE, 72);
ZARVO_EFI_SIZE(EFI_CONFIGURATION_TABLE, 20);
ZARVO_EFI_AT(EFI_RT_PROPERTIES_TABLE, RuntimeServicesSupported, 4);

ZARVO_EFI_AT(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke, 4);
ZARVO_EFI_AT(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey, 8);
ZARVO_EFI_SIZE(EFI_INPUT_KEY, 4);
ZARVO_EFI_AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString, 4);
ZARVO_EFI_AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen, 24);
ZARVO_EFI_AT(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode, 36);

ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, SystemTable, 8);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle, 12);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, FilePath, 16);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize, 24);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions, 28);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, ImageBase, 32);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, ImageSize, 40);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType, 48);
ZARVO_EFI_AT(EFI_LOADED_IMAGE_PROTOCOL, Unload, 56);
// The last member ends at 60; the 8-byte alignment rounds the size up to 64.
ZARVO_EFI_SIZE(EFI_LOADED_IMAGE_PROTOCOL, 64);

ZARVO_EFI_SIZE(EFI_DEVICE_PATH_PROTOCOL, 4);
ZARVO_EFI_SIZE(VENDOR_DEVICE_PATH, 20);
ZARVO_EFI_AT(FILEPATH_DEVICE_PATH, PathName, 4);

ZARVO_EFI_AT(EFI_FILE_PROTOCOL, Open, 8);
ZARVO_EFI_AT(EFI_FILE_PROTOCOL, Close, 12);
ZARVO_EFI_AT(EFI_FILE_PROTOCOL, Read, 20);
ZARVO_EFI_AT(EFI_FILE_PROTOCOL, GetInfo, 36);
ZARVO_EFI_AT(EFI_FILE_PROTOCOL, Flush, 44);
ZARVO_EFI_SIZE(EFI_FILE_PROTOCOL, 64);
ZARVO_EFI_AT(EFI_FILE_INFO, FileSize, 8);
ZARVO_EFI_AT(EFI_FILE_INFO, CreateTime, 24);
ZARVO_EFI_AT(EFI_FILE_INFO, Attribute, 72);
ZARVO_EFI_AT(EFI_FILE_INFO, FileName, EFI_FILE_INFO_NAME_OFFSET);
ZARVO_EFI_AT(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume, 8);

ZARVO_EFI_AT(EFI_RNG_PROTOCOL, GetRNG, 4);
ZARVO_EFI_SIZE(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, 36);
ZARVO_EFI_AT(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info, 8);
ZARVO_EFI_AT(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo, 12);
ZARVO_EFI_AT(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase, 16);
ZARVO_EFI_AT(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize, 24);
ZARVO_EFI_AT(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode, 12);
ZARVO_EFI_AT(EFI_PCI_IO_PROTOCOL, Pci, 24);
ZARVO_EFI_AT(EFI_PCI_IO_PROTOCOL, GetLocation, 56);
ZARVO_EFI_AT(EFI_PCI_IO_PROTOCOL, RomSize, 72);
ZARVO_EFI_AT(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes, 8);

// 14 shows that the packing is in force; natural alignment would give 16 and move Event from 18 to
// 20.
ZARVO_EFI_SIZE(EFI_TCG2_EVENT_HEADER, 14);
ZARVO_EFI_AT(EFI_TCG2_EVENT, Header, 4);
ZARVO_EFI_AT(EFI_TCG2_EVENT, Event, 18);
ZARVO_EFI_AT(EFI_TCG2_PROTOCOL, HashLogExtendEvent, 8);
ZARVO_EFI_SIZE(EFI_TCG2_PROTOCOL, 28);
ZARVO_EFI_AT(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex, 12);

#undef ZARVO_EFI_AT
#undef ZARVO_EFI_SIZE
#endif

#endif
