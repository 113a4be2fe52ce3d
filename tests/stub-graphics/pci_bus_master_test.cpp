// The PCI bus-master stop: which devices lose their drivers, which bridges lose Bus Master
// Enable, the option that asks for it, and every firmware fault on the way.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device_fixture.h"
#include "stub/exit.h"

namespace {

using fake_uefi::FakePciFunction;
using Lines = std::vector<std::string>;

class PciStop : public devices::DeviceTest {};

struct DeviceCase {
  const char* what;
  UINTN segment, bus;
  uint16_t class_word, command;
  bool disconnected;
  uint16_t command_after;
};

TEST_F(PciStop, DisconnectsOffBusZeroAndStopsBridges) {
  const DeviceCase devices[] = {
      {"network device on bus 0", 0, 0, 0x0200, 0x0007, false, 0x0007},
      {"bridge on bus 0", 0, 0, 0x0604, 0x0007, false, 0x0003},
      {"VGA display behind a bridge", 0, 1, 0x0300, 0x0007, false, 0x0007},
      {"bridge on bus 1", 0, 1, 0x0604, 0x0106, true, 0x0102},
      {"bridge on bus 2 without bus mastering", 0, 2, 0x0604, 0x0003, true, 0x0003},
      {"other display controller on bus 1", 0, 1, 0x0380, 0x0007, true, 0x0007},
      {"storage on bus 3", 0, 3, 0x0106, 0x0007, true, 0x0007},
      {"bus 0 of another segment", 1, 0, 0x0200, 0x0007, false, 0x0007},
      {"bridge on bus 0 of another segment", 2, 0, 0x0604, 0x0004, false, 0x0000},
  };
  std::vector<FakePciFunction*> functions;
  for (const DeviceCase& d : devices)
    functions.push_back(&fake_uefi::add_pci_function(fw(), d.segment, d.bus, 0, 0, d.class_word, d.command));
  stop_pci_bus_mastering();
  std::vector<EFI_HANDLE> want_disconnected;
  for (size_t i = 0; i < functions.size(); ++i) {
    SCOPED_TRACE(devices[i].what);
    if (devices[i].disconnected) want_disconnected.push_back(functions[i]->handle);
    EXPECT_EQ(functions[i]->config_word(0x04), devices[i].command_after);
    EXPECT_EQ(functions[i]->writes.size(), devices[i].command == devices[i].command_after ? 0u : 1u)
        << "only a bridge with bus mastering on is written";
  }
  EXPECT_EQ(fake_uefi::disconnected(fw()), want_disconnected) << "in handle order";
  EXPECT_EQ(messages(), Lines{});
  EXPECT_EQ(pool(EfiLoaderData), 0u);
  EXPECT_TRUE(fw().violations.empty());
}

TEST_F(PciStop, NoPciHandlesMeansNothingAtAll) {
  stop_pci_bus_mastering();
  EXPECT_EQ(fw().call_names(), std::vector<std::string>{"LocateHandle"});
  EXPECT_EQ(fw().console_text(), "");
}

// The option decides whether the exit road stops anything.
TEST_F(PciStop, OnlyTheEfiOptionTurnsItOn) {
  struct Case {
    const char* line;
    bool stops;
  } cases[] = {
      {"", false},
      {"efi=disable_early_pci_dma", true},
      {"efi=debug,disable_early_pci_dma", true},
      {"efi=disable_early_pci_dma efi=no_disable_early_pci_dma", false},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", false},
      {"efi=disable_early_pci_dmax", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    reset_firmware();
    FakePciFunction& bridge = fake_uefi::add_pci_function(fw(), 0, 1, 0, 0, 0x0604);
    devices::apply_options(c.line);
    EXPECT_EQ(exit_with_final_memory_map(fw().image_handle(), nullptr,
                                         [](memory_map_record*, void*) -> EFI_STATUS { return EFI_SUCCESS; }),
              EFI_SUCCESS);
    EXPECT_TRUE(fw().boot_services_exited());
    EXPECT_EQ(fake_uefi::disconnected(fw()).size(), c.stops ? 1u : 0u);
    EXPECT_EQ(bridge.config_word(0x04), c.stops ? 0x0003 : 0x0007);
    // Everything before the map: the last GetMemoryMap comes after the last PCI access.
    const auto names = fw().call_names();
    size_t last_pci = 0, first_map = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].rfind("PciIo.", 0) == 0 || names[i] == "DisconnectController") last_pci = i;
      if (names[i] == "GetMemoryMap" && first_map == names.size()) first_map = i;
    }
    if (c.stops) {
      EXPECT_LT(last_pci, first_map);
    }
  }
}

struct SweepRow {
  const char* service;
  Lines messages;
  bool disconnected;      // the device on bus 1
  uint16_t command_after; // of the bridge on bus 1
  size_t pool_left;
};

// One bridge on bus 1: every call of the walk, failed in turn.
TEST_F(PciStop, FaultSweep) {
  const Lines locate = {"ERROR: Failed to locate PCI I/O handles'"};
  const Lines alloc = {"ERROR: Failed to allocate memory for 'pci_handle'"};
  const Lines write = {"ERROR: Failed to disable PCI busmastering"};
  const std::vector<SweepRow> rows = {
      {"LocateHandle", locate, false, 0x0007, 0},
      {"AllocatePool", alloc, false, 0x0007, 0},
      {"LocateHandle", locate, false, 0x0007, 0},
      {"HandleProtocol", {}, false, 0x0003, 0},     // pass 1 skips it
      {"PciIo.GetLocation", {}, false, 0x0003, 0},
      {"PciIo.Pci.Read", {}, false, 0x0003, 0},     // its class word
      {"DisconnectController", {}, false, 0x0003, 0},  // result ignored; the fake did nothing
      {"HandleProtocol", {}, true, 0x0007, 0},      // pass 2 skips it
      {"PciIo.Pci.Read", {}, true, 0x0007, 0},
      {"PciIo.Pci.Read", {}, true, 0x0007, 0},      // its command register
      {"PciIo.Pci.Write", write, true, 0x0007, 0},
      {"FreePool", {}, true, 0x0003, 1},
  };
  std::vector<int> numbers;
  for (size_t k = 0; k <= rows.size(); ++k) {
    SCOPED_TRACE(k == 0 ? std::string("clean run") : "call " + std::to_string(k) + " " + rows[k - 1].service);
    reset_firmware();
    FakePciFunction& bridge = fake_uefi::add_pci_function(fw(), 0, 1, 0, 0, 0x0604);
    if (k > 0) fw().fail_call_number(numbers[k - 1], EFI_DEVICE_ERROR);
    stop_pci_bus_mastering();
    if (k == 0) {
      std::vector<std::string> names;
      for (size_t i = 0; i < fw().calls().size(); ++i) {
        if (fw().calls()[i].service.rfind("ConOut.", 0) == 0) continue;
        names.push_back(fw().calls()[i].service);
        numbers.push_back(static_cast<int>(i + 1));
      }
      std::vector<std::string> want;
      for (const SweepRow& r : rows) want.push_back(r.service);
      ASSERT_EQ(names, want);
      continue;
    }
    const SweepRow& row = rows[k - 1];
    EXPECT_EQ(messages(), row.messages);
    EXPECT_EQ(fake_uefi::disconnected(fw()).size(), row.disconnected ? 1u : 0u);
    EXPECT_EQ(bridge.config_word(0x04), row.command_after);
    EXPECT_EQ(fw().pool_blocks().size(), row.pool_left);
  }
}

TEST_F(PciStop, AWriteFailureGoesOnWithTheNextBridge) {
  FakePciFunction& first = fake_uefi::add_pci_function(fw(), 0, 0, 1, 0, 0x0604);
  FakePciFunction& second = fake_uefi::add_pci_function(fw(), 0, 0, 2, 0, 0x0604);
  fw().fail_nth("PciIo.Pci.Write", 1, EFI_DEVICE_ERROR);
  stop_pci_bus_mastering();
  EXPECT_EQ(messages(), Lines{"ERROR: Failed to disable PCI busmastering"});
  EXPECT_EQ(first.config_word(0x04), 0x0007);
  EXPECT_EQ(second.config_word(0x04), 0x0003);
}

// However large a size LocateHandle reports back, no handle past the buffer is read.
TEST_F(PciStop, HandleBufferIsNeverReadPastItsEnd) {
  FakePciFunction& bridge = fake_uefi::add_pci_function(fw(), 0, 1, 0, 0, 0x0604);
  static EFI_STATUS(EFIAPI * original)(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*, EFI_HANDLE*);
  original = fw().boot_services()->LocateHandle;
  fw().boot_services()->LocateHandle = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                          UINTN* size, EFI_HANDLE* buffer) -> EFI_STATUS {
    EFI_STATUS s = original(type, guid, key, size, buffer);
    if (s == EFI_SUCCESS) *size += 16 * sizeof(EFI_HANDLE);
    return s;
  };
  stop_pci_bus_mastering();
  EXPECT_EQ(fw().call_count("HandleProtocol"), 2);
  EXPECT_EQ(bridge.config_word(0x04), 0x0003);
  EXPECT_EQ(pool(EfiLoaderData), 0u);
}

}  // namespace
