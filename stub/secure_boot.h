// Whether UEFI Secure Boot is in force, read from the firmware's variables.
#ifndef ZARVO_STUB_SECURE_BOOT_H
#define ZARVO_STUB_SECURE_BOOT_H

#include <cstdint>

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
#endif

enum secure_boot_state : uint32_t {
  secure_boot_undetermined = 1,  // "SecureBoot" unreadable for another reason than absence
  secure_boot_disabled = 2,
  secure_boot_enabled = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT". A read that fails or comes back short
// never counts towards "disabled".
secure_boot_state read_secure_boot_state();

#if ZARVO_IMAGE
#pragma GCC visibility pop
#endif

#endif
