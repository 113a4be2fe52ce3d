// The device-tree hand-off and the exit from boot services, run through
// complete_boot_handoff against the fake firmware up to the start-up code's entry.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "handoff_fixture.h"
#include "stub/cpu_state.h"
#include "tests/ramstart/damaged_trees.h"
#include "stub/device_tree.h"
#include "stub/exit.h"

namespace {

using road::be32;
using road::be64;
using road::HandoffTest;
using road::make_tree;
using road::node_properties;
using road::subnode_names;
using road::TreeSpec;
using Strings = std::vector<std::string>;

// One big-endian 32-bit cell holding 2: addresses and sizes below the root take two cells, 64
// bits, each.
std::vector<uint8_t> two_cells() { return {0, 0, 0, 2}; }

class Handoff : public HandoffTest {};

// With neither a firmware tree nor a "dtb=" file in place, the hand-off has to generate the tree,
// so the content of that tree can be checked exactly.
TEST_F(Handoff, GeneratedTreeAndFinalMemoryMapReachTheKernel) {
  ASSERT_EQ(run("console=ttyAMA0 root=/dev/vda"), EFI_SUCCESS);
  EXPECT_EQ(messages(), (Strings{"Generating empty DTB", "Exiting boot services..."}));
  // The tree read below comes from this one entry call, so the test stops here if it was not made.
  ASSERT_EQ(handoff_entry_calls, 1u);
  EXPECT_EQ(last_handoff_entry_call.kernel_image_address, kernel_image_address);
  const void* tree = handoff_tree();
  ASSERT_EQ(fdt_check_header(tree), 0);
  EXPECT_EQ(last_handoff_entry_call.tree_size, fdt_totalsize(tree));
  EXPECT_EQ(fw().page_type(last_handoff_entry_call.tree), EfiLoaderData);
  EXPECT_EQ(fdt_num_mem_rsv(tree), 0);

  auto root = node_properties(tree, "/");
  // Comparing whole maps also catches a property that should not be there.
  EXPECT_EQ(root, (std::map<std::string, std::vector<uint8_t>>{{"#address-cells", two_cells()},
                                                                {"#size-cells", two_cells()}}));
  EXPECT_EQ(subnode_names(tree, "/"), Strings{"chosen"});
  auto chosen = node_properties(tree, "/chosen");
  // bootargs and the five properties that expect_chosen_matches_map checks.
  EXPECT_EQ(chosen.size(), 6u);
  // 29 characters and the NUL: the explicit length makes std::string take in the literal's
  // terminator, which is part of the property's value.
  EXPECT_EQ(std::string(chosen["bootargs"].begin(), chosen["bootargs"].end()),
            std::string("console=ttyAMA0 root=/dev/vda", 30));
  expect_chosen_matches_map();

  // The published map: EfiACPIReclaimMemory pool, holding the map as it was at the exit.
  memory_map_record* map = published_map();
  EXPECT_EQ(fw().pool_blocks().at(map).type, EfiACPIReclaimMemory);
  // UEFI's descriptor fields take 40 bytes, so a 48-byte stride shows up code that steps by the
  // size of the struct.
  EXPECT_EQ(map->descriptor_size, 48u);
  // A range added or split off after the last read of the map would make these counts differ.
  EXPECT_EQ(map->map_size / map->descriptor_size, fw().memory_ranges().size());
  EXPECT_TRUE(fw().boot_services_exited());
  // gtest evaluates the streamed message only on failure, so front() is not called on an empty
  // list.
  EXPECT_TRUE(fw().violations.empty()) << fw().violations.front();

  // Runtime regions from 512 MiB up, in map order, and the same descriptors in the list.
  std::vector<uint64_t> virtual_starts;
  for (const auto& d : published_descriptors()) {
    if (d.Attribute & EFI_MEMORY_RUNTIME) virtual_starts.push_back(d.VirtualStart);
  }
  // The first region keeps its 0x1000 offset above 512 MiB. The next is 4 MiB on a 2 MiB boundary
  // and moves up to 0x20200000; it ends at 0x20600000, where the 64 KiB region goes, and the
  // device region follows at 0x20610000.
  EXPECT_EQ(virtual_starts, (std::vector<uint64_t>{0x20001000, 0x20200000, 0x20600000, 0x20610000}));
  ASSERT_EQ(fw().virtual_maps.size(), 1u);
  // Four runtime descriptors of 48 bytes, 192 in all: the other ranges of the map are not passed
  // to the firmware.
  ASSERT_EQ(fw().virtual_maps[0].size(), 4 * 48u);
  EFI_MEMORY_DESCRIPTOR first;
  // The list is raw bytes, so the descriptor is copied out rather than read through a cast
  // pointer.
  std::memcpy(&first, fw().virtual_maps[0].data(), sizeof first);
  EXPECT_EQ(first.PhysicalStart, 0x8f001000u);
  EXPECT_EQ(first.VirtualStart, 0x20001000u);

  // The processor-state record is complete.
  EXPECT_EQ(current_cpu_state_record->exit_cpsr, fake_cpu_registers.cpsr);
  EXPECT_EQ(current_cpu_state_record->exit_control, fake_cpu_registers.sctlr);
}

TEST_F(Handoff, FirmwareTreeIsCopiedWithoutReservations) {
  const struct {
    const char* what;
    TreeSpec spec;
    std::string line;
    std::string bootargs;  // with its NUL
  } cases[] = {
      {"empty line keeps the tree's bootargs", {true, "from the tree", 3, 0, "fw"}, "", std::string("from the tree", 14)},
      {"a line replaces them", {true, "from the tree", 2, 0, "fw"}, "quiet", std::string("quiet", 6)},
      {"no chosen node yet", {false, std::nullopt, 1, 0, "fw"}, "a=b", std::string("a=b", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The row before left boot services exited, so each row needs a new firmware. This has to come
    // before the tree is installed, which goes into the new firmware's table.
    prepare();
    std::vector<uint8_t> source = make_tree(c.spec);
    install_firmware_tree(source);
    ASSERT_EQ(run(c.line), EFI_SUCCESS);
    EXPECT_EQ(firmware_tree, source) << "the firmware's tree is only read";
    const void* tree = handoff_tree();
    EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
    auto root = node_properties(tree, "/");
    EXPECT_EQ(std::string(root["model"].begin(), root["model"].end()), std::string("fw", 3));
    auto chosen = node_properties(tree, "/chosen");
    EXPECT_EQ(std::string(chosen["bootargs"].begin(), chosen["bootargs"].end()), c.bootargs);
    // The third row's source has no /chosen, so there is no earlier property to look for there.
    if (c.spec.chosen) {
      EXPECT_EQ(chosen.count("stdout-path"), 1u) << "an existing /chosen keeps its properties";
    }
    expect_chosen_matches_map();
    EXPECT_EQ(messages(), (Strings{"Using DTB from configuration table", "Exiting boot services..."}));
  }
}

TEST_F(Handoff, FirmwareTreeWithABadHeaderIsIgnored) {
  std::vector<uint8_t> bad = make_tree(TreeSpec{});
  // The first byte of the magic number 0xd00dfeed turns from 0xd0 into 0x2f; the rest of the tree
  // stays valid.
  bad[0] ^= 0xff;
  install_firmware_tree(bad);
  ASSERT_EQ(run(""), EFI_SUCCESS);
  EXPECT_EQ(messages(), (Strings{"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                                 "Generating empty DTB", "Exiting boot services..."}));
  EXPECT_EQ(node_properties(handoff_tree(), "/chosen").count("bootargs"), 0u) << "an empty line writes none";
}

// Damaged trees the hand-off refuses: those libfdt cannot be trusted with, and a version-16
// tree whose last name lies past the strings size its header declares. libfdt reads that
// name in the source, but fdt_open_into's version-17 copy keeps the declared size, and in the
// copy the property would take the name of the next string added there ("bootargs", say).
std::vector<damaged_trees::damage> refused_damages() {
  std::vector<damaged_trees::damage> rows = damaged_trees::structure_damages();
  rows.push_back({"version 16, the last name past the declared strings",
                  damaged_trees::last_name_past_declared_strings});
  return rows;
}

// A firmware tree whose structure block libfdt cannot be trusted with is ignored like one with
// a bad header: the boot goes on with a generated tree.
TEST_F(Handoff, FirmwareTreeWithADamagedStructureIsIgnored) {
  for (const damaged_trees::damage& d : refused_damages()) {
    SCOPED_TRACE(d.what);
    prepare();
    std::vector<uint8_t> bad = make_tree(TreeSpec{true, "from the tree", 0, 0, "fw"});
    // Applied before the tree is installed; bad then serves as the reference that firmware_tree
    // must still equal after the run.
    d.apply(bad);
    install_firmware_tree(bad);
    ASSERT_EQ(run("quiet"), EFI_SUCCESS);
    EXPECT_EQ(messages(), (Strings{"ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...",
                                   "Generating empty DTB", "Exiting boot services..."}));
    EXPECT_EQ(node_properties(handoff_tree(), "/").count("model"), 0u) << "nothing of the damaged tree";
    EXPECT_EQ(firmware_tree, bad) << "the firmware's tree is only read";
  }
}

// Damage that libfdt reads safely is handed on from either source, and the reservation
// block reaches the kernel as the format ends it: one entry of sixteen zero bytes, even where
// the source ended it with a non-zero address.
TEST_F(Handoff, HarmlesslyDamagedTreesAreHandedOn) {
  std::vector<damaged_trees::damage> rows = damaged_trees::harmless_damages();
  rows.push_back({"version 16, undamaged", [](std::vector<uint8_t>& t) {
                    // Offsets 20 and 24 of the FDT header are the version and the last compatible
                    // version. Version 16 has no size field for the structure block, so that size
                    // has to be found by walking the tags.
                    damaged_trees::put(t, 20, 16);
                    damaged_trees::put(t, 24, 16);
                  }});
  // A firmware tree and a file arrive by different routes, so each kind of damage goes through
  // both.
  for (bool from_file : {false, true}) {
    for (const damaged_trees::damage& d : rows) {
      SCOPED_TRACE(std::string(d.what) + (from_file ? ", dtb= file" : ", firmware tree"));
      prepare();
      std::vector<uint8_t> source = make_tree(TreeSpec{true, "from the tree", 1, 0, "src"});
      d.apply(source);
      std::string line;
      if (from_file) {
        set_secure_boot(false);
        boot->files[u"t.dtb"] = fake_uefi::FakeFile{source, std::nullopt};
        line = "dtb=t.dtb";
      } else {
        install_firmware_tree(source);
      }
      ASSERT_EQ(run(line), EFI_SUCCESS);
      EXPECT_EQ(messages()[0], from_file ? "Using DTB from command line" : "Using DTB from configuration table");
      const auto* tree = static_cast<const uint8_t*>(handoff_tree());
      auto root = node_properties(tree, "/");
      EXPECT_EQ(std::string(root["model"].begin(), root["model"].end()), std::string("src", 4));
      EXPECT_EQ(fdt_num_mem_rsv(tree), 0);
      // fdt_num_mem_rsv stops at the first entry of size zero and ignores its address, so a count
      // of 0 would also pass with a stray address there. The sixteen bytes, address and size, are
      // therefore compared themselves.
      const uint8_t* end = tree + fdt_off_mem_rsvmap(tree);
      EXPECT_EQ(std::vector<uint8_t>(end, end + 16), std::vector<uint8_t>(16, 0)) << "the end entry";
      expect_chosen_matches_map();
    }
  }
}

struct SecureBootCase {
  const char* what;
  // Raw bytes of the variable; nullopt leaves it unset, which the second row expects to count as
  // off.
  std::optional<std::vector<uint8_t>> secure_boot;
  std::string line;
  Strings messages;
  std::string model;  // where the tree came from
};

TEST_F(Handoff, DtbFilesAreLoadedOnlyWithSecureBootOff) {
  // Each row also has a firmware tree to fall back on. With Secure Boot on, "dtb=" is refused even
  // as part of a longer word, so "xdtb=" gives the same messages. In the undetermined row
  // SecureBoot has two bytes where UEFI defines one, and a state that cannot be read must be
  // treated like enabled.
  const SecureBootCase cases[] = {
      {"disabled", std::vector<uint8_t>{0}, "dtb=t.dtb",
       {"Using DTB from command line", "Exiting boot services..."}, "file"},
      {"no variable", std::nullopt, "dtb=t.dtb", {"Using DTB from command line", "Exiting boot services..."}, "file"},
      {"enabled", std::vector<uint8_t>{1}, "dtb=t.dtb",
       {"UEFI Secure Boot is enabled.", "ERROR: Ignoring DTB from command line.",
        "Using DTB from configuration table", "Exiting boot services..."},
       "fw"},
      {"enabled, the word inside another", std::vector<uint8_t>{1}, "xdtb=t.dtb",
       {"UEFI Secure Boot is enabled.", "ERROR: Ignoring DTB from command line.",
        "Using DTB from configuration table", "Exiting boot services..."},
       "fw"},
      {"undetermined", std::vector<uint8_t>{1, 1}, "dtb=t.dtb",
       {"ERROR: Could not determine UEFI Secure Boot status.", "ERROR: Ignoring DTB from command line.",
        "Using DTB from configuration table", "Exiting boot services..."},
       "fw"},
      {"disabled, no dtb= given", std::vector<uint8_t>{0}, "quiet=0",
       {"Using DTB from configuration table", "Exiting boot services..."}, "fw"},
  };
  for (const SecureBootCase& c : cases) {
    SCOPED_TRACE(c.what);
    prepare();
    // Written directly because set_secure_boot can make neither a missing variable nor one of the
    // wrong size.
    if (c.secure_boot) fw().set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, 6, *c.secure_boot);
    // Smaller than a page, so the file adds one 4 KiB page to the 512 pages (2 MiB) counted below.
    boot->files[u"t.dtb"] = fake_uefi::FakeFile{make_tree(TreeSpec{false, std::nullopt, 2, 0, "file"}), std::nullopt};
    install_firmware_tree(make_tree(TreeSpec{false, std::nullopt, 0, 0, "fw"}));
    ASSERT_EQ(run(c.line), EFI_SUCCESS);
    EXPECT_EQ(messages(), c.messages);
    auto root = node_properties(handoff_tree(), "/");
    EXPECT_EQ(std::string(root["model"].begin(), root["model"].end()), c.model + '\0');
    EXPECT_EQ(fdt_num_mem_rsv(handoff_tree()), 0);
    if (c.model == "fw") {
      EXPECT_TRUE(boot->opened.empty()) << "no file is opened";
    }
    // The tree files stay allocated for the kernel, like the tree and the reservation.
    EXPECT_EQ(fw().allocated_pages(EfiLoaderData), 512u + (c.model == "file" ? 1u : 0u));
  }
}

TEST_F(Handoff, SeveralDtbFilesGiveTheFirstTree) {
  set_secure_boot(false);
  std::vector<uint8_t> first = make_tree(TreeSpec{true, "first", 1, 0, "first"});
  boot->files[u"a.dtb"] = fake_uefi::FakeFile{first, std::nullopt};
  boot->files[u"b.dtb"] = fake_uefi::FakeFile{make_tree(TreeSpec{false, std::nullopt, 0, 0, "second"}), std::nullopt};
  ASSERT_EQ(run("dtb=a.dtb dtb=b.dtb"), EFI_SUCCESS);
  auto root = node_properties(handoff_tree(), "/");
  EXPECT_EQ(std::string(root["model"].begin(), root["model"].end()), std::string("first", 6));
  // Both files are opened, in the order of the line, although only the first tree is handed on.
  EXPECT_EQ(boot->opened, (std::vector<std::u16string>{u"a.dtb", u"b.dtb"}));
}

struct FailureCase {
  const char* what;
  std::vector<uint8_t> file;  // named by "dtb=" with Secure Boot off; empty: none
  // Empty: no table is installed.
  std::vector<uint8_t> firmware;
  Strings messages;
};

// A tree that cannot be used fails the boot with nothing left of the hand-off.
TEST_F(Handoff, UnusableTreesFailTheBoot) {
  // Unlike a bad firmware tree, which is passed over for a generated one, a bad file named on the
  // command line has no fallback: the run returns EFI_LOAD_ERROR. The damaged rows each start from
  // a copy of this sound tree.
  std::vector<uint8_t> good = make_tree(TreeSpec{true, "x", 1, 0, "t"});
  std::vector<uint8_t> bad_magic = good;
  // 0x0d becomes 0x1d in the second byte of the magic number.
  bad_magic[1] ^= 0x10;
  // The header is kept and still declares the full size, about twice what the file holds.
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const std::string construct = "ERROR: Unable to construct new device tree.";
  const std::string common = "ERROR: Failed to update FDT and exit boot services";
  // The size rows have no error line of their own. 0x200000 is 2 MiB exactly; 0x1fffd0 is 48 bytes
  // short of it, less than the 40-byte header and the 16-byte end of the reservation block need.
  const FailureCase cases[] = {
      {"file with a bad header", bad_magic, {},
       {"Using DTB from command line", "Exiting boot services...", "ERROR: Device Tree header not valid!",
        construct, common}},
      {"file shorter than its tree", truncated, {},
       {"Using DTB from command line", "Exiting boot services...", "ERROR: Truncated device tree! foo!",
        construct, common}},
      {"firmware tree too big for 2 MiB", {}, make_tree(TreeSpec{false, std::nullopt, 0, 0x200000, "big"}),
       {"Using DTB from configuration table", "Exiting boot services...", construct, common}},
      {"file tree too big for 2 MiB", make_tree(TreeSpec{false, std::nullopt, 0, 0x1fffd0, "big"}), {},
       {"Using DTB from command line", "Exiting boot services...", construct, common}},
  };
  std::vector<FailureCase> all(std::begin(cases), std::end(cases));
  // A "dtb=" file with a sound header over a damaged structure block.
  for (const damaged_trees::damage& d : refused_damages()) {
    // A fresh copy for each row, so that damages do not add up.
    std::vector<uint8_t> damaged = good;
    d.apply(damaged);
    all.push_back({d.what, damaged, {},
                   {"Using DTB from command line", "Exiting boot services...", "ERROR: Device Tree header not valid!",
                    construct, common}});
  }
  for (const FailureCase& c : all) {
    SCOPED_TRACE(c.what);
    prepare();
    set_secure_boot(false);
    std::string line;
    if (!c.file.empty()) {
      boot->files[u"t.dtb"] = fake_uefi::FakeFile{c.file, std::nullopt};
      line = "dtb=t.dtb";
    }
    if (!c.firmware.empty()) install_firmware_tree(c.firmware);
    // prepare does not clear firmware_tree, so in a file row it may still hold the tree of an
    // earlier row. The snapshot gives the right reference in both kinds of row.
    std::vector<uint8_t> firmware_before = firmware_tree;
    EXPECT_EQ(run(line), EFI_LOAD_ERROR);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(handoff_entry_calls, 0u);
    EXPECT_EQ(fw().allocated_pages(), 0u) << "tree and files released";
    EXPECT_EQ(fw().pool_blocks().size(), 1u) << "only the processor-state record stays";
    EXPECT_EQ(firmware_tree, firmware_before);
    EXPECT_TRUE(fw().violations.empty());
  }
}

// ExitBootServices refuses a key that went stale after the map was taken.
EFI_STATUS(EFIAPI* real_exit_boot_services)(EFI_HANDLE, UINTN);
// Exit calls still to be refused; counted down by the hook below.
int stale_keys = 0;
// One-page ranges that each refusal adds to the map.
int ranges_added_on_refusal = 0;
// The key passed to the first exit call, kept so that a test can tell whether a refresh replaced
// it.
UINTN first_exit_key = 0;
// Takes the place of ExitBootServices. While stale_keys is above zero it changes the firmware's
// key first and then forwards the caller's old one, so the refusal comes from the fake firmware
// itself and is counted there. The state is global because a plain function pointer carries none.
EFI_STATUS EFIAPI stale_exit_boot_services(EFI_HANDLE image, UINTN key) {
  auto& fw = fake_uefi::Firmware::current();
  // The count goes up only in the forwarded call, so zero here means the first exit.
  if (fw.call_count("ExitBootServices") == 0) first_exit_key = key;
  if (stale_keys > 0) {
    --stale_keys;
    fw.bump_map_key();
    for (int i = 0; i < ranges_added_on_refusal; ++i) {
      // One page every 0x2000 leaves a page between neighbours (0xb0000000, 0xb0002000 and so on),
      // so each addition is a separate range.
      fw.add_memory(0xb0000000ull + 0x2000ull * i, 1, EfiBootServicesData);
    }
  }
  return real_exit_boot_services(image, key);
}

class StaleKey : public HandoffTest {
 protected:
  // Saves the real service before putting the hook in its place. Call it once per firmware: a
  // second call would save the hook as the real service, and it would call itself without end.
  void make_keys_stale(int count, int grow = 0) {
    real_exit_boot_services = fw().boot_services()->ExitBootServices;
    fw().boot_services()->ExitBootServices = stale_exit_boot_services;
    stale_keys = count;
    ranges_added_on_refusal = grow;
  }
};

TEST_F(StaleKey, OneRefreshAndTheSecondExitSucceeds) {
  // The first exit is refused and the map grows by three ranges, which still fit the record. The
  // refresh brings a current key, stale_keys is 0 by then, and the second exit goes through.
  make_keys_stale(1, 3);
  ASSERT_EQ(run("a"), EFI_SUCCESS);
  EXPECT_EQ(fw().call_count("ExitBootServices"), 2);
  EXPECT_EQ(published_map()->map_size / 48, fw().memory_ranges().size()) << "the refreshed map";
  expect_chosen_matches_map();
  EXPECT_EQ(handoff_entry_calls, 1u);
  EXPECT_TRUE(fw().violations.empty());
  // The second callback counted the list afresh.
  EXPECT_EQ(fw().virtual_maps.at(0).size(), 4 * 48u);
}

TEST_F(StaleKey, NoThirdAttempt) {
  // Two refusals use up stale_keys, so a third exit would succeed. The count of 2 and the failed
  // run show that none is tried.
  make_keys_stale(2);
  EXPECT_EQ(run("a"), EFI_LOAD_ERROR);
  EXPECT_EQ(fw().call_count("ExitBootServices"), 2);
  EXPECT_EQ(messages(), (Strings{"Generating empty DTB", "Exiting boot services...",
                                 "ERROR: Exit boot services failed.",
                                 "ERROR: Failed to update FDT and exit boot services"}));
  // The published map stays; the tree and the runtime list go.
  memory_map_record* map = published_map();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(fw().pool_blocks().size(), 2u) << "map and processor-state record";
  EXPECT_EQ(fw().allocated_pages(), 0u);
}

TEST_F(StaleKey, MapThatOutgrewItsRecordFailsTheBoot) {
  // One refusal again, but with 40 new ranges instead of 3: the refresh fails, so a second exit is
  // not reached and the count stays at 1.
  make_keys_stale(1, 40);
  EXPECT_EQ(run("a"), EFI_LOAD_ERROR);
  EXPECT_EQ(fw().call_count("ExitBootServices"), 1);
  EFI_STATUS refresh = EFI_SUCCESS;
  // Each match overwrites the one before, which leaves the status of the final GetMemoryMap call,
  // the refresh.
  for (const auto& call : fw().calls()) {
    if (call.service == "GetMemoryMap") refresh = call.status;
  }
  EXPECT_EQ(refresh, EFI_BUFFER_TOO_SMALL) << "the refresh found no room for the grown map";
  EXPECT_EQ(messages(), (Strings{"Generating empty DTB", "Exiting boot services...",
                                 "ERROR: Exit boot services failed.",
                                 "ERROR: Failed to update FDT and exit boot services"}));
  // The record stays published with its header as the failed refresh left it: this firmware
  // reports the size and stride but not a key when the buffer is too small.
  memory_map_record* map = published_map();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->map_key, first_exit_key);
  EXPECT_EQ(map->descriptor_size, 48u);
  EXPECT_EQ(map->descriptor_version, EFI_MEMORY_DESCRIPTOR_VERSION);
  EXPECT_GT(map->map_size, map->capacity) << "the size the firmware asked for";
  EXPECT_EQ(handoff_entry_calls, 0u);
}

TEST_F(Handoff, RefusedVirtualMapLeavesNoVirtualAddresses) {
  // SetVirtualAddressMap belongs after the exit from boot services, so a refusal comes too late to
  // fail the boot.
  fw().set_virtual_address_map_status = EFI_UNSUPPORTED;
  ASSERT_EQ(run("a"), EFI_SUCCESS);
  EXPECT_EQ(handoff_entry_calls, 1u) << "the kernel is still entered";
  for (const auto& d : published_descriptors()) {
    // All ones marks a runtime region without a virtual address; addresses already assigned must
    // not stay in the map, as the firmware never took them on. Other regions have 0.
    EXPECT_EQ(d.VirtualStart, (d.Attribute & EFI_MEMORY_RUNTIME) ? ~0ull : 0ull);
  }
  EXPECT_EQ(messages(), (Strings{"Generating empty DTB", "Exiting boot services..."}));
}

TEST_F(Handoff, NovamapKeepsPhysicalAddresses) {
  stub_option_flags.skip_virtual_map = 1;
  ASSERT_EQ(run("efi=novamap"), EFI_SUCCESS);
  EXPECT_TRUE(fw().virtual_maps.empty());
  EXPECT_EQ(fw().call_count("SetVirtualAddressMap"), 0);
  for (const auto& d : published_descriptors()) {
    // Without a virtual map the firmware stays in physical mode, so a runtime region's address is
    // its physical one, not the all ones that follow a refused map.
    EXPECT_EQ(d.VirtualStart, (d.Attribute & EFI_MEMORY_RUNTIME) ? d.PhysicalStart : 0ull);
  }
  // No runtime list: the map and the processor-state record are the only pool blocks.
  EXPECT_EQ(fw().pool_blocks().size(), 2u);
}

TEST_F(Handoff, MapWithoutRuntimeRegionsStillSetsTheVirtualMap) {
  // A new firmware without the runtime regions that prepare adds. The entry record made in the
  // constructor belonged to the old one, so it has to be made again, and the console cleared,
  // before the run.
  reset_firmware(fake_uefi::Options());
  ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
  fw().clear_console();
  ASSERT_EQ(run(""), EFI_SUCCESS);
  // The call is still made, once, with a list of zero bytes.
  ASSERT_EQ(fw().virtual_maps.size(), 1u);
  EXPECT_TRUE(fw().virtual_maps[0].empty());
}

// Runtime regions that appear after the list was sized must not be written past it.
EFI_STATUS(EFIAPI* real_allocate_pages)(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS*);
// Hook that fires once, after the runtime list is sized and before it is filled: it adds twelve
// separate runtime ranges and puts the real service back before forwarding, so later allocations
// pass straight through.
EFI_STATUS EFIAPI allocate_and_add_runtime(EFI_ALLOCATE_TYPE how, EFI_MEMORY_TYPE type, UINTN pages,
                                           EFI_PHYSICAL_ADDRESS* memory) {
  auto& fw = fake_uefi::Firmware::current();
  for (int i = 0; i < 12; ++i) fw.add_memory(0xc0000000ull + 0x2000ull * i, 1, EfiRuntimeServicesData, road::runtime_attribute);
  fw.boot_services()->AllocatePages = real_allocate_pages;
  return real_allocate_pages(how, type, pages, memory);
}

TEST_F(Handoff, RuntimeListIsNeverOverrun) {
  // One runtime region exists when the list is sized and thirteen when it is filled.
  reset_firmware(fake_uefi::Options());
  fw().add_memory(0x8f001000, 3, EfiRuntimeServicesCode, road::runtime_attribute);
  ASSERT_EQ(record_entry_cpu_state(), EFI_SUCCESS);
  fw().clear_console();
  real_allocate_pages = fw().boot_services()->AllocatePages;
  fw().boot_services()->AllocatePages = allocate_and_add_runtime;
  EXPECT_EQ(run(""), EFI_LOAD_ERROR);
  EXPECT_EQ(messages(), (Strings{"Generating empty DTB", "Exiting boot services...",
                                 "ERROR: Exit boot services failed.",
                                 "ERROR: Failed to update FDT and exit boot services"}));
  // The callback fails before the firmware is asked to exit, so boot services are intact and the
  // map can be withdrawn; NoThirdAttempt, which did reach the exit, keeps its map published.
  EXPECT_EQ(fw().call_count("ExitBootServices"), 0);
  EXPECT_EQ(published_map(), nullptr) << "withdrawn after the failed callback";
  EXPECT_EQ(fw().pool_blocks().size(), 1u);
  EXPECT_EQ(fw().allocated_pages(), 0u);
}

// The virtual layout, directly on a map with the firmware's stride.
TEST(RuntimeVirtualAddresses, FollowTheAlignmentRules) {
  struct Region {
    // virtual_start is the expected result, 0 for a region that gets no address.
    uint64_t start, pages, attribute, virtual_start;
  };
  // Three pages at offset 0x1000 end at 0x20004000. The 4 MiB region lies on a 2 MiB boundary, so
  // it goes to the next one, 0x20200000, and ends at 0x20600000. The 64 KiB region fits right
  // there and ends at 0x20610000. The 2 MiB region is rounded up to 0x20800000 and ends at
  // 0x20a00000, and the last keeps its 4 KiB offset from there.
  const Region regions[] = {
      {0x8f001000, 3, road::runtime_attribute, 0x20001000},
      {0x80000000, 16, EFI_MEMORY_WB, 0},  // not runtime
      {0x8f200000, 1024, road::runtime_attribute, 0x20200000},
      {0x9fff0000, 16, road::runtime_attribute, 0x20600000},
      {0xa0200000, 512, road::runtime_attribute, 0x20800000},  // exactly 2 MiB on a boundary
      {0xa0401000, 512, road::runtime_attribute, 0x20a01000},  // 2 MiB, 4 KiB past one
  };
  // Neither the struct's 40 bytes nor the fake firmware's 48, so only stepping by the stride finds
  // the second descriptor.
  const uint32_t stride = 56;
  // Bytes beyond the struct stay 0xee, which shows later whether a copy took the whole stride.
  std::vector<uint8_t> map(stride * std::size(regions), 0xee);
  for (size_t i = 0; i < std::size(regions); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = EfiRuntimeServicesData;
    d.PhysicalStart = regions[i].start;
    d.NumberOfPages = regions[i].pages;
    d.Attribute = regions[i].attribute;
    std::memcpy(map.data() + i * stride, &d, sizeof d);
  }
  road::reset_stub_globals(nullptr);
  // Exactly five descriptors of room: an overrun would be seen by AddressSanitizer.
  auto list = std::make_unique<uint8_t[]>(5 * stride);
  // Starts at a wrong value, so the function has to set the count rather than add to it.
  uint32_t count = 99;
  EXPECT_TRUE(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), stride, list.get(),
                                               5 * stride, &count));
  EXPECT_EQ(count, 5u);
  // Runs over all six, so the region that is not runtime is checked to have 0.
  for (size_t i = 0; i < std::size(regions); ++i) {
    EXPECT_EQ(read_memory_descriptor(map.data() + i * stride).VirtualStart, regions[i].virtual_start) << i;
  }
  EXPECT_EQ(std::memcmp(list.get(), map.data(), stride), 0) << "whole descriptors, stride bytes";
  EXPECT_EQ(map[stride - 1], 0xee);
  EXPECT_EQ(list[stride - 1], 0xee);

  auto small = std::make_unique<uint8_t[]>(2 * stride);
  // Room for two of the five runtime descriptors: the call returns false and reports the two that
  // fit.
  EXPECT_FALSE(assign_runtime_virtual_addresses(map.data(), static_cast<uint32_t>(map.size()), stride,
                                                small.get(), 2 * stride, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(read_memory_descriptor(map.data() + 5 * stride).VirtualStart, 0x20a01000u)
      << "every descriptor still gets its address";
}

}  // namespace
