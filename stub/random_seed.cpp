// Random seed hand-off: 32 bytes of the firmware's RNG, the "RandomSeed" variable (read once,
// then deleted) and a seed table of an earlier stage, gathered into one seed_record.
//
// Every buffer that held seed bytes is wiped before it goes back to the firmware.
#include "stub/random_seed.h"

#include "lib/string.h"
#include "stub/log.h"
#include "stub/stub.h"

namespace {

const CHAR16 random_seed_variable[] = u"RandomSeed";

// Fills with zeros in a way the compiler keeps even though the memory is freed next.
void wipe(void* buffer, uint32_t size) {
  memset(buffer, 0, size);
  __asm__ __volatile__("" : : "r"(buffer) : "memory");
}

uint32_t saturating_add(uint32_t a, uint64_t b) {
  return b > UINT32_MAX - a ? UINT32_MAX : a + static_cast<uint32_t>(b);
}

uint32_t smaller(uint64_t a, uint32_t b) { return a < b ? static_cast<uint32_t>(a) : b; }

}  // namespace

EFI_STATUS rng_protocol_fill(uint32_t length, uint8_t* buffer) {
  const EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status =
      efi_boot_services()->LocateProtocol(&rng_guid, nullptr, reinterpret_cast<void**>(&rng));
  if (status != EFI_SUCCESS) return status;
  if (rng == nullptr) return EFI_NOT_FOUND;
  return rng->GetRNG(rng, nullptr, length, buffer);
}

EFI_STATUS publish_random_seed() {
  EFI_BOOT_SERVICES* bs = efi_boot_services();
  EFI_RUNTIME_SERVICES* rt = efi_runtime_services();
  const EFI_GUID seed_guid = seed_handoff_guid;

  const EFI_GUID rng_guid = EFI_RNG_PROTOCOL_GUID;
  EFI_RNG_PROTOCOL* rng = nullptr;
  EFI_STATUS status = bs->LocateProtocol(&rng_guid, nullptr, reinterpret_cast<void**>(&rng));
  if (status == EFI_SUCCESS && rng == nullptr) status = EFI_NOT_FOUND;
  if (status != EFI_SUCCESS) rng = nullptr;

  UINTN variable_size = 0;
  rt->GetVariable(random_seed_variable, &seed_guid, nullptr, &variable_size, nullptr);
  if (rng == nullptr && variable_size == 0) return status;

  auto* previous = static_cast<uint8_t*>(find_configuration_table(seed_handoff_guid));
  uint32_t previous_count = 0;
  bool take_previous = false;
  if (previous != nullptr) {
    memcpy(&previous_count, previous, 4);
    take_previous = previous_count <= previous_seed_limit;
    if (!take_previous) previous_count = 0;  // adds nothing
  }

  uint32_t record_size = seed_header_size;
  if (rng != nullptr) record_size += rng_seed_bytes;
  record_size = saturating_add(record_size, variable_size);
  record_size = saturating_add(record_size, previous_count);

  uint8_t* record = nullptr;
  EFI_STATUS allocated = bs->AllocatePool(EfiACPIReclaimMemory, record_size, reinterpret_cast<void**>(&record));
  if (allocated != EFI_SUCCESS) {
    stub_log(STUB_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
    if (previous != nullptr) stub_log(STUB_WARN "WARNING: Retaining bootloader-supplied seed only\n");
    return allocated;
  }
  uint8_t* const seed = record + seed_header_size;
  const uint32_t seed_space = record_size - seed_header_size;

  uint32_t gathered = 0;
  if (rng != nullptr) {
    const EFI_GUID raw = EFI_RNG_ALGORITHM_RAW;
    status = rng->GetRNG(rng, &raw, rng_seed_bytes, seed);
    if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_seed_bytes, seed);
    if (status == EFI_SUCCESS) gathered = rng_seed_bytes;
  }

  if (variable_size != 0) {
    // The space set aside for the variable; only a 4 GiB sum can make it shorter.
    const uint32_t space = smaller(variable_size, seed_space - (rng != nullptr ? rng_seed_bytes : 0));
    UINTN size = space;
    EFI_STATUS read = rt->GetVariable(random_seed_variable, &seed_guid, nullptr, &size, seed + gathered);
    // A read that reports more than the buffer took is not believed: it counts as the read
    // of a variable too large for its place.
    if (read == EFI_SUCCESS && size > space) read = EFI_BUFFER_TOO_SMALL;
    EFI_STATUS deleted = read;
    if (read == EFI_SUCCESS) {
      deleted = rt->SetVariable(random_seed_variable, &seed_guid, 0, 0, nullptr);
    }
    if (read == EFI_SUCCESS && deleted == EFI_SUCCESS) {
      gathered += static_cast<uint32_t>(size);
    } else {
      status = deleted;
      wipe(seed + gathered, smaller(size, space));
    }
  }

  if (gathered != 0) {
    // Only a record whose size saturated can lack the room; the table then stays as it is.
    if (take_previous && previous_count > seed_space - gathered) take_previous = false;
    if (take_previous) {
      memcpy(seed + gathered, previous + seed_header_size, previous_count);
      gathered += previous_count;
    }
    memcpy(record, &gathered, 4);
    status = bs->InstallConfigurationTable(&seed_guid, record);
    if (status == EFI_SUCCESS) {
      if (take_previous) {
        wipe(previous + seed_header_size, previous_count);
        bs->FreePool(previous);
      }
      return EFI_SUCCESS;
    }
  }

  wipe(record, record_size);
  bs->FreePool(record);
  stub_log(STUB_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
  if (previous != nullptr) stub_log(STUB_WARN "WARNING: Retaining bootloader-supplied seed only\n");
  return status;
}
