// The processor-state record: mode, MMU state, the long-descriptor check and the exit half.
#include "stub/cpu_state.h"

#include <gtest/gtest.h>

#include "road_fixture.h"
#include "stub/cpu.h"

namespace {

const EFI_GUID cpu_guid = cpu_state_handoff_guid;

class CpuState : public road::RoadTest {};

struct EntryCase {
  const char* what;
  // The low five bits of the CPSR are the mode: 0x1a is HYP, 0x13 is SVC. Bit 0 of SCTLR or HSCTLR
  // is the MMU enable, and the low four bits of ID_MMFR0 are the VMSA support level.
  uint32_t cpsr, sctlr, hsctlr, id_mmfr0;
  const char* message;
  uint32_t control;  // expected at offset 4
  EFI_STATUS status;
};

TEST_F(CpuState, EntryHalfNamesTheModeAndChecksTheTranslationFormat) {
  // In the first three rows the two control registers disagree about the MMU, so reading the wrong
  // one changes both message and record. The VMSA field is taken as a signed 4-bit number that
  // must be at least 5: 7 passes, while 8 reads as -8 and fails.
  const EntryCase cases[] = {
      {"HYP with the HYP MMU on", 0x600001da, 0x00c50078, 0x30c5187d, 0x10201105,
       "Entering in HYP mode with MMU enabled", 0x30c5187d, EFI_SUCCESS},
      {"SVC with the MMU off", 0x600001d3, 0x00c50078, 0x30c5187d, 0x10201105,
       "Entering in SVC mode with MMU disabled", 0x00c50078, EFI_SUCCESS},
      {"any other mode counts as SVC", 0x600001df, 0x00c5187d, 0x30c50830, 0x10201105,
       "Entering in SVC mode with MMU enabled", 0x00c5187d, EFI_SUCCESS},
      {"VMSA 4 is refused", 0x600001d3, 0x00c5187d, 0, 0x10201104, "Entering in SVC mode with MMU enabled",
       0x00c5187d, EFI_UNSUPPORTED},
      {"VMSA 7 passes", 0x600001d3, 0x00c5187d, 0, 0x10201107, "Entering in SVC mode with MMU enabled",
       0x00c5187d, EFI_SUCCESS},
      {"VMSA 8 reads as negative", 0x600001d3, 0x00c5187d, 0, 0x10201108,
       "Entering in SVC mode with MMU enabled", 0x00c5187d, EFI_UNSUPPORTED},
      {"VMSA 0xf reads as -1", 0x600001d3, 0x00c5187d, 0, 0x1020110f, "Entering in SVC mode with MMU enabled",
       0x00c5187d, EFI_UNSUPPORTED},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware(fake_uefi::Options());
    // The last value sets the count of HSCTLR reads back to 0, so each row counts its own.
    fake_cpu_registers = {c.cpsr, c.sctlr, c.hsctlr, c.id_mmfr0, 0};
    EXPECT_EQ(record_entry_cpu_state(), c.status);
    std::vector<std::string> expected = {c.message};
    // The mode message comes first even when the CPU is then refused.
    if (c.status == EFI_UNSUPPORTED) expected.push_back("ERROR: This LPAE kernel is not supported by your CPU");
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(fake_cpu_registers.hsctlr_reads, (c.cpsr & 0x1f) == 0x1a ? 1u : 0u) << "HSCTLR only in HYP mode";
    if (c.status == EFI_SUCCESS) {
      auto* record = static_cast<cpu_state_record*>(fw().table(cpu_guid));
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record, current_cpu_state_record);
      EXPECT_EQ(record->entry_cpsr, c.cpsr);
      EXPECT_EQ(record->entry_control, c.control);
      // Four 32-bit fields: CPSR and control register at entry, and the same pair at exit.
      EXPECT_EQ(fw().pool_blocks().at(record).size, 16u);
      EXPECT_EQ(fw().pool_blocks().at(record).type, EfiLoaderData);
    } else {
      EXPECT_EQ(fw().table(cpu_guid), nullptr) << "withdrawn";
      EXPECT_TRUE(fw().pool_blocks().empty()) << "freed";
    }
  }
}

TEST_F(CpuState, FirmwareFailuresAreReportedAndCleanedUp) {
  fw().fail_nth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_entry_cpu_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Entering in SVC mode with MMU enabled",
                                                  "ERROR: allocate_pool() failed"}));
  // The firmware is not reset between the two halves, so the console is emptied to keep the first
  // messages out of the second comparison.
  fw().clear_console();
  // The first call stopped at the allocation. This one gets past it and fails with a block in
  // hand, which the check of the pool below expects to be freed.
  fw().fail_nth("InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(record_entry_cpu_state(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(messages(), (std::vector<std::string>{"Entering in SVC mode with MMU enabled",
                                                  "ERROR: install_configuration_table() failed"}));
  EXPECT_TRUE(fw().pool_blocks().empty());
  EXPECT_EQ(fw().table_count(), 0u);
}

TEST_F(CpuState, QuietHidesOnlyTheInformation) {
  // At this threshold the mode message is dropped while the error still prints.
  message_threshold = 4;
  // A VMSA level of 3 is below 5, so the refusal is certain to have an error to print.
  fake_cpu_registers.id_mmfr0 = 0x3;
  EXPECT_EQ(record_entry_cpu_state(), EFI_UNSUPPORTED);
  EXPECT_EQ(messages(), std::vector<std::string>{"ERROR: This LPAE kernel is not supported by your CPU"});
}

TEST_F(CpuState, ExitHalfReadsTheRegisterOfItsOwnMode) {
  fake_cpu_registers = {0x600001da, 0x00c50078, 0x30c5187d, 0x10201105, 0};
  ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
  // The entry half ran in HYP mode with the MMU on. Now the CPU is in SVC mode and SCTLR ends in
  // an even digit, MMU off, while HSCTLR keeps its old value.
  fake_cpu_registers.cpsr = 0x600001d3;
  fake_cpu_registers.sctlr = 0x00c5187c;
  // Taken just before the exit half, so that calls made by the entry half do not count.
  size_t calls = fw().calls().size();
  record_exit_cpu_state();
  EXPECT_EQ(fw().calls().size(), calls) << "no firmware service";
  // The exit half must fill its own two fields and leave the entry pair as it was.
  EXPECT_EQ(current_cpu_state_record->entry_cpsr, 0x600001dau);
  EXPECT_EQ(current_cpu_state_record->entry_control, 0x30c5187du);
  EXPECT_EQ(current_cpu_state_record->exit_cpsr, 0x600001d3u);
  EXPECT_EQ(current_cpu_state_record->exit_control, 0x00c5187cu);
  // The one read is from the entry half; the exit half chose by the current mode and not by the
  // recorded one.
  EXPECT_EQ(fake_cpu_registers.hsctlr_reads, 1u);
}

}  // namespace
