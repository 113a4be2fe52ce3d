// Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT".
#include "stub/secure_boot.h"

#include <gtest/gtest.h>

#include <optional>

#include "road_fixture.h"

namespace {

const EFI_GUID global = EFI_GLOBAL_VARIABLE;
const EFI_GUID mok = mok_vendor_guid;

struct Var {
  std::vector<uint8_t> data;
  uint32_t attributes = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
};

struct SecureBootCase {
  const char* what;
  std::optional<Var> secure_boot, setup_mode, mok_state;
  secure_boot_state expected;
  const char* message;  // or null
};

const uint32_t nv = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
const char* const enabled_message = "UEFI Secure Boot is enabled.";
const char* const unknown_message = "ERROR: Could not determine UEFI Secure Boot status.";

class SecureBoot : public road::RoadTest {};

TEST_F(SecureBoot, StateFollowsTheVariables) {
  const SecureBootCase cases[] = {
      {"no SecureBoot", std::nullopt, std::nullopt, std::nullopt, secure_boot_disabled, nullptr},
      {"SecureBoot 0", Var{{0}}, Var{{0}}, std::nullopt, secure_boot_disabled, nullptr},
      {"SecureBoot longer than a byte", Var{{1, 0}}, std::nullopt, std::nullopt, secure_boot_undetermined,
       unknown_message},
      {"SecureBoot empty", Var{{}}, std::nullopt, std::nullopt, secure_boot_undetermined, unknown_message},
      {"setup mode", Var{{1}}, Var{{1}}, std::nullopt, secure_boot_disabled, nullptr},
      {"enforcing", Var{{1}}, Var{{0}}, std::nullopt, secure_boot_enabled, enabled_message},
      {"SetupMode missing counts as 0", Var{{1}}, std::nullopt, std::nullopt, secure_boot_enabled, enabled_message},
      {"SetupMode too long counts as 0", Var{{1}}, Var{{1, 1}}, std::nullopt, secure_boot_enabled, enabled_message},
      {"SetupMode empty counts as 0", Var{{1}}, Var{{}}, std::nullopt, secure_boot_enabled, enabled_message},
      {"SecureBoot 2 is enabled", Var{{2}}, Var{{0}}, std::nullopt, secure_boot_enabled, enabled_message},
      {"shim turned validation off", Var{{1}}, Var{{0}}, Var{{1}}, secure_boot_disabled, nullptr},
      {"MokSBStateRT non-volatile", Var{{1}}, Var{{0}}, Var{{1}, nv}, secure_boot_enabled, enabled_message},
      {"MokSBStateRT 2 bytes", Var{{1}}, Var{{0}}, Var{{1, 0}}, secure_boot_enabled, enabled_message},
      {"MokSBStateRT empty", Var{{1}}, Var{{0}}, Var{{}}, secure_boot_enabled, enabled_message},
      {"MokSBStateRT 0", Var{{1}}, Var{{0}}, Var{{0}}, secure_boot_enabled, enabled_message},
  };
  for (const SecureBootCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware(fake_uefi::Options());
    if (c.secure_boot) fw().set_variable(u"SecureBoot", global, c.secure_boot->attributes, c.secure_boot->data);
    if (c.setup_mode) fw().set_variable(u"SetupMode", global, c.setup_mode->attributes, c.setup_mode->data);
    if (c.mok_state) fw().set_variable(u"MokSBStateRT", mok, c.mok_state->attributes, c.mok_state->data);
    EXPECT_EQ(read_secure_boot_state(), c.expected);
    EXPECT_EQ(messages(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
    EXPECT_TRUE(fw().pool_blocks().empty());
  }
}

// A read that fails never counts as "disabled".
TEST_F(SecureBoot, FailedReadsFailClosed) {
  fw().set_variable(u"SecureBoot", global, 6, {1});
  fw().set_variable(u"SetupMode", global, 6, {1});
  fw().set_variable(u"MokSBStateRT", mok, 6, {1});
  fw().fail_nth("GetVariable", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(read_secure_boot_state(), secure_boot_undetermined);
  fw().fail_nth("GetVariable", 2, EFI_DEVICE_ERROR);  // SetupMode
  fw().fail_nth("GetVariable", 3, EFI_DEVICE_ERROR);  // MokSBStateRT
  EXPECT_EQ(read_secure_boot_state(), secure_boot_enabled);
}

}  // namespace
