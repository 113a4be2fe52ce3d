// Secure Boot state from three one-byte UEFI variables.
#include "stub/secure_boot.h"

#include "stub/log.h"
#include "stub/stub.h"

namespace {

// One byte of a variable. True only when the firmware delivered exactly that byte.
bool read_variable_byte(const CHAR16* name, const EFI_GUID& vendor, UINT32* attributes,
                        UINT8* value) {
  UINTN size = 1;
  EFI_STATUS status = efi_runtime_services()->GetVariable(name, &vendor, attributes, &size, value);
  return status == EFI_SUCCESS && size == 1;
}

}  // namespace

secure_boot_state read_secure_boot_state() {
  const EFI_GUID global = EFI_GLOBAL_VARIABLE;
  EFI_RUNTIME_SERVICES* runtime = efi_runtime_services();

  UINT8 secure_boot = 1;
  UINTN size = 1;
  EFI_STATUS status = runtime->GetVariable(u"SecureBoot", &global, nullptr, &size, &secure_boot);
  if (status == EFI_NOT_FOUND) return secure_boot_disabled;
  if (status != EFI_SUCCESS || size != 1) {
    stub_log(STUB_ERR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return secure_boot_undetermined;
  }

  // Unreadable, it counts as not in setup mode.
  UINT8 setup_mode = 0;
  if (!read_variable_byte(u"SetupMode", global, nullptr, &setup_mode)) setup_mode = 0;

  if (secure_boot == 0) return secure_boot_disabled;
  if (setup_mode == 1) return secure_boot_disabled;

  // Validation turned off at run time by the shim, in a volatile variable only.
  const EFI_GUID mok = mok_vendor_guid;
  UINT32 attributes = EFI_VARIABLE_NON_VOLATILE;
  UINT8 mok_state = 0;
  if (read_variable_byte(u"MokSBStateRT", mok, &attributes, &mok_state) &&
      (attributes & EFI_VARIABLE_NON_VOLATILE) == 0 && mok_state == 1) {
    return secure_boot_disabled;
  }

  stub_log(STUB_INFO "UEFI Secure Boot is enabled.\n");
  return secure_boot_enabled;
}
