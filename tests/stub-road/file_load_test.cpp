// Files named by "dtb=" and "initrd=": the search of the raw load options, the volume chosen
// for each name, the shared allocation, and every failure with what it leaves behind.
#include "stub/file_load.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "road_fixture.h"
#include "stub/memory_map.h"

namespace {

using fake_uefi::FakeFile;
using fake_uefi::Volume;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15. Different seeds differ at every
// position, which shows whose bytes ended up where.
std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

class FileLoad : public road::RoadTest {
 protected:
  FileLoad() { set_up(); }
  // Separate from the constructor so that reset() can repeat it. The image's device handle must
  // exist before the volume is attached to it.
  void set_up() {
    fw().loaded_image()->DeviceHandle = fw().add_handle();
    boot = &fake_uefi::add_volume(fw(), fw().loaded_image()->DeviceHandle);
    fake_uefi::enable_device_path_text(fw());
  }
  // Replaces the firmware and with it the volume behind boot. Files and faults have to be set up
  // after this call, not before.
  void reset() {
    reset_firmware(fake_uefi::Options());
    set_up();
  }
  EFI_STATUS load(const std::u16string& options, const char16_t* word = u"dtb=", uint32_t soft = 0xffffffff,
                  uint32_t hard = 0xffffffff) {
    fw().set_load_options(options);
    // Marker values, so that a test can tell outputs set to 0 from outputs left alone.
    address = 0xdeadbeef;
    size = 0xdeadbeef;
    // The word's length is passed in bytes, not in units: 4 units of "dtb=" are 8.
    return load_files_named_by_option(fw().loaded_image(), word, static_cast<uint32_t>(2 * std::char_traits<char16_t>::length(word)),
                                      soft, hard, &address, &size);
  }
  std::vector<uint8_t> loaded() const {
    // Meaningful only after a successful load; otherwise address is 0 or still the marker.
    auto* p = static_cast<const uint8_t*>(fake_uefi::host_pointer(address));
    return std::vector<uint8_t>(p, p + size);
  }
  // Nothing of a failed or finished call is left open or allocated but its result.
  void expect_clean(uint64_t pages_kept) {
    for (Volume* v : fake_uefi::volumes(fw())) {
      EXPECT_EQ(v->volumes_open, 0);
      EXPECT_EQ(v->files_open, 0);
    }
    EXPECT_EQ(fw().allocated_pages(), pages_kept);
    EXPECT_TRUE(fw().pool_blocks().empty()) << "converted device paths are freed";
    EXPECT_TRUE(fw().violations.empty());
  }
  Volume* boot = nullptr;
  uint32_t address = 0, size = 0;
};

struct SearchCase {
  const char* what;
  std::u16string options;
  // An empty list means no name is found, and then EFI_NOT_READY is expected.
  std::vector<std::u16string> opened;  // names given to Open, in order
};

TEST_F(FileLoad, NamesAreFoundInTheRawOptions) {
  // Options with a NUL inside need their length spelled out, 7 and 23 units, or the string would
  // end at the NUL. The search itself goes on past it.
  const SearchCase cases[] = {
      {"no word", u"quiet initrd=x", {}},
      {"word as the last units", u"quiet dtb=", {}},
      {"inside a longer word", u"xdtb=a", {u"a"}},
      {"after a NUL of the options", std::u16string(u"a\0dtb=b", 7), {u"b"}},
      {"after an LF and --", u"x\n-- dtb=c", {u"c"}},
      {"backslashes before the name", u"dtb=\\boot\\t.dtb", {u"boot\\t.dtb"}},
      {"slashes become backslashes", u"dtb=//boot/t.dtb", {u"boot\\t.dtb"}},
      {"ends at space, LF or NUL", std::u16string(u"dtb=a b dtb=c\nd dtb=e\0f", 23), {u"a", u"c", u"e"}},
      {"tab and quote are part of it", u"dtb=a\t\"b c", {u"a\t\"b"}},
      {"two names", u"dtb=a quiet dtb=b", {u"a", u"b"}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // Each file has 3 bytes, so the size checked below is 3 times the number of names: 9 for the
    // row with three.
    for (const auto& n : c.opened) boot->files[n] = FakeFile{{1, 2, 3}, std::nullopt};
    EFI_STATUS status = load(c.options);
    EXPECT_EQ(boot->opened, c.opened);
    EXPECT_EQ(status, c.opened.empty() ? EFI_NOT_READY : EFI_SUCCESS);
    if (c.opened.empty()) {
      // Finding nothing sets both outputs to 0. A failure, in contrast, leaves them untouched.
      EXPECT_EQ(address, 0u);
      EXPECT_EQ(size, 0u);
    } else {
      EXPECT_EQ(size, 3 * c.opened.size());
    }
    expect_clean(c.opened.empty() ? 0 : 1);
  }
}

TEST_F(FileLoad, LongNamesAreCutTo255Units) {
  std::u16string name(300, u'n');
  // The file exists only under the first 255 units, so passing the full name to Open would fail.
  boot->files[name.substr(0, 255)] = FakeFile{{9}, std::nullopt};
  EXPECT_EQ(load(u"dtb=" + name), EFI_SUCCESS);
  ASSERT_EQ(boot->opened.size(), 1u);
  EXPECT_EQ(boot->opened[0].size(), 255u);
}

TEST_F(FileLoad, FilesLieBackToBackInOneAllocation) {
  boot->files[u"a"] = FakeFile{pattern(100, 1), std::nullopt};
  boot->files[u"b"] = FakeFile{pattern(100, 2), std::nullopt};
  road::PageCalls& calls = record_page_calls();
  // The second file starts at offset 100, with no padding between them. 200 bytes fit in the one
  // page got for the first file.
  ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
  std::vector<uint8_t> expected = pattern(100, 1);
  std::vector<uint8_t> second = pattern(100, 2);
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(loaded(), expected);
  EXPECT_EQ(calls.allocations.size(), 1u) << "two small files share a page";
  EXPECT_EQ(fw().call_count("LocateProtocol"), 1) << "the converter is found once";
  expect_clean(1);
}

TEST_F(FileLoad, GrowingPastThePageMovesToANewAllocation) {
  // Exactly one page, so the first file leaves no room and the single byte of the second needs
  // 4097 bytes, or 2 pages.
  boot->files[u"a"] = FakeFile{pattern(4096, 1), std::nullopt};
  boot->files[u"b"] = FakeFile{pattern(1, 2), std::nullopt};
  road::PageCalls& calls = record_page_calls();
  ASSERT_EQ(load(u"dtb=a dtb=b"), EFI_SUCCESS);
  ASSERT_EQ(calls.allocations.size(), 2u);
  EXPECT_EQ(calls.allocations[0].pages, 1u);
  EXPECT_EQ(calls.allocations[1].pages, 2u);
  // The old page must be freed once its contents have moved. The comparison below shows that the
  // first file came along to the new address.
  ASSERT_EQ(calls.frees.size(), 1u);
  EXPECT_EQ(calls.frees[0].pages, 1u);
  EXPECT_EQ(size, 4097u);
  std::vector<uint8_t> expected = pattern(4096, 1);
  expected.push_back(pattern(1, 2)[0]);
  EXPECT_EQ(loaded(), expected);
  expect_clean(2);
}

TEST_F(FileLoad, EmptyFilesAddNothing) {
  boot->files[u"e"] = FakeFile{{}, std::nullopt};
  boot->files[u"a"] = FakeFile{{5, 6}, std::nullopt};
  // A file that was found but is empty ends like no file at all: nothing is allocated and the
  // outputs are 0.
  EXPECT_EQ(load(u"dtb=e"), EFI_NOT_READY);
  EXPECT_EQ(address, 0u);
  EXPECT_EQ(size, 0u);
  expect_clean(0);
  // Empty files before and after a real one neither fail the call nor shift its bytes.
  EXPECT_EQ(load(u"dtb=e dtb=a dtb=e"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), (std::vector<uint8_t>{5, 6}));
}

TEST_F(FileLoad, SoftLimitFirstThenHardLimit) {
  boot->files[u"a"] = FakeFile{{1}, std::nullopt};
  // The last byte below a page boundary, which is requested as it stands. The hard limit lies on a
  // boundary and is requested one lower.
  const uint32_t soft = static_cast<uint32_t>(fw().ram_base() + 0x400000 - 1);
  const uint32_t hard = static_cast<uint32_t>(fw().ram_base() + 0x800000);
  road::PageCalls& calls = record_page_calls();
  // Only the first request fails, so the retry under the hard limit can succeed.
  fw().fail_nth("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  ASSERT_EQ(load(u"initrd=a", u"initrd=", soft, hard), EFI_SUCCESS);
  ASSERT_EQ(calls.allocations.size(), 2u);
  EXPECT_EQ(calls.allocations[0].address, soft);
  EXPECT_EQ(calls.allocations[1].address, hard - 1);

  calls.allocations.clear();
  // The count starts when the fault is armed: the allocations made above do not matter and the
  // next one fails.
  fw().fail_nth("AllocatePages", 1, EFI_NOT_FOUND);  // only "out of resources" retries
  EXPECT_EQ(load(u"initrd=a", u"initrd=", soft, hard), EFI_NOT_FOUND);
  EXPECT_EQ(calls.allocations.size(), 1u);

  calls.allocations.clear();
  // With the soft limit at 0xffffffff, above the hard one, a single request is expected and it
  // uses the hard limit.
  ASSERT_EQ(load(u"initrd=a", u"initrd=", 0xffffffff, hard), EFI_SUCCESS);
  ASSERT_EQ(calls.allocations.size(), 1u);
  EXPECT_EQ(calls.allocations[0].address, hard - 1) << "a soft limit above the hard one is not tried";
}

TEST_F(FileLoad, DevicePathTextsNameFilesOnOtherVolumes) {
  Volume& other = fake_uefi::add_volume(fw(), fw().add_handle());
  // The node spells the path with slashes and the file is found under backslashes, so the node's
  // path is converted as well. Its leading separator stays, unlike that of a plain name in the
  // options.
  other.files[u"\\dtbs\\t.dtb"] = FakeFile{{7, 7}, std::nullopt};
  fake_uefi::map_device_path_text(fw(), u"HD(1)/\\dtbs\\t.dtb", other.handle, fake_uefi::file_path_node(u"/dtbs/t.dtb"));
  ASSERT_EQ(load(u"dtb=HD(1)/\\dtbs\\t.dtb"), EFI_SUCCESS);
  EXPECT_EQ(other.opened, std::vector<std::u16string>{u"\\dtbs\\t.dtb"});
  EXPECT_TRUE(boot->opened.empty());
  EXPECT_EQ(loaded(), (std::vector<uint8_t>{7, 7}));
  expect_clean(1);
}

struct FailureCase {
  const char* what;
  std::u16string options;
  // Runs after the standard files are in place and right before the load, so it can break any part
  // of that setup.
  std::function<void(road::RoadTest*, fake_uefi::Firmware&, Volume&)> arrange;
  EFI_STATUS status;
  std::vector<std::string> messages;
};

// Every failure frees what the call loaded before it and leaves the outputs alone.
TEST_F(FileLoad, FailuresFreeEverythingLoaded) {
  using F = fake_uefi::Firmware;
  // Where a good "a" comes first, the failure strikes with pages already allocated, and those have
  // to be freed too. In the row with a failing read, the second read is the one for "big".
  const FailureCase cases[] = {
      {"missing file", u"dtb=a dtb=/boot/missing", [](road::RoadTest*, F&, Volume&) {}, EFI_NOT_FOUND,
       {"ERROR: Failed to open file: boot\\missing"}},
      {"image device without a file system", u"dtb=a",
       [](road::RoadTest*, F& fw, Volume&) { fw.loaded_image()->DeviceHandle = fw.add_handle(); }, EFI_UNSUPPORTED,
       {"ERROR: Failed to handle fs_proto"}},
      {"image volume does not open", u"dtb=a dtb=a",
       [](road::RoadTest*, F& fw, Volume&) { fw.fail_nth("SimpleFileSystem.OpenVolume", 2, EFI_DEVICE_ERROR); },
       EFI_DEVICE_ERROR, {"ERROR: Failed to open volume"}},
      {"no file information", u"dtb=a",
       [](road::RoadTest*, F& fw, Volume&) { fw.fail_nth("File.GetInfo", 1, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
       {"ERROR: Failed to get file info"}},
      {"no pages", u"dtb=a",
       [](road::RoadTest*, F& fw, Volume&) { fw.fail_nth("AllocatePages", 1, EFI_OUT_OF_RESOURCES); },
       EFI_OUT_OF_RESOURCES, {"ERROR: Failed to allocate memory for files"}},
      {"read fails", u"dtb=a dtb=big",
       [](road::RoadTest*, F& fw, Volume&) { fw.fail_nth("File.Read", 2, EFI_DEVICE_ERROR); }, EFI_DEVICE_ERROR,
       {"ERROR: Failed to read file"}},
      {"read reports more than asked", u"dtb=a",
       [](road::RoadTest*, F&, Volume& v) { v.read_over_report = 1; }, EFI_LOAD_ERROR,
       {"ERROR: Failed to read file"}},
      {"read returns nothing while bytes are missing", u"dtb=short",
       [](road::RoadTest*, F&, Volume&) {}, EFI_LOAD_ERROR, {"ERROR: Failed to read file"}},
      {"file size whose page round-up wraps", u"dtb=a dtb=huge", [](road::RoadTest*, F&, Volume&) {},
       EFI_OUT_OF_RESOURCES, {"ERROR: Failed to allocate memory for files"}},
      {"file size of 4 GiB and more", u"dtb=vast", [](road::RoadTest*, F&, Volume&) {}, EFI_OUT_OF_RESOURCES,
       {"ERROR: Failed to allocate memory for files"}},
      {"empty name", u"dtb= dtb=a", [](road::RoadTest*, F&, Volume&) {}, EFI_INVALID_PARAMETER,
       {"ERROR: Failed to open file: "}},
      {"name of slashes only", u"dtb=a dtb=\\/\\", [](road::RoadTest*, F&, Volume&) {}, EFI_INVALID_PARAMETER,
       {"ERROR: Failed to open file: "}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    // 5000 bytes take 2 pages, and adding the 9000 of "big" needs 4, so that row also goes through
    // a move.
    boot->files[u"a"] = FakeFile{pattern(5000, 3), std::nullopt};
    boot->files[u"big"] = FakeFile{pattern(9000, 4), std::nullopt};
    // Holds 10 bytes but reports 20: one read gives 10, the next gives 0, and the load must stop
    // there instead of asking forever.
    boot->files[u"short"] = FakeFile{pattern(10, 4), 20};
    // After the 5000 bytes of "a" the total is 0xfffff388. It still fits in 32 bits, but rounded
    // up to a page it becomes 0 there.
    boot->files[u"huge"] = FakeFile{{}, 0xffffe000ull};
    // The low 32 bits of this size are 0, so cutting it down would make the file look empty and
    // the load succeed.
    boot->files[u"vast"] = FakeFile{{}, 0x100000000ull};
    c.arrange(this, fw(), *boot);
    EXPECT_EQ(load(c.options), c.status);
    EXPECT_EQ(messages(), c.messages);
    // The reason is printed before the failing file and its volume are closed.
    std::vector<std::string> names = fw().call_names();
    // Finds the first console call in the list of firmware calls.
    auto output = std::find_if(names.begin(), names.end(),
                               [](const std::string& n) { return n.rfind("ConOut.", 0) == 0; });
    // Both checks are needed before the next line: it steps back one entry and reads it, which
    // takes an entry before the output and an output at all.
    ASSERT_NE(output, names.begin());
    ASSERT_NE(output, names.end());
    EXPECT_NE(*(output - 1), "File.Close");
    // The markers are still there, so a failed call has not written its outputs, not even with 0.
    EXPECT_EQ(address, 0xdeadbeefu);
    EXPECT_EQ(size, 0xdeadbeefu);
    expect_clean(0);
  }
}

TEST_F(FileLoad, UnusableDevicePathNodes) {
  Volume& other = fake_uefi::add_volume(fw(), fw().add_handle());
  other.files[u"x"] = FakeFile{{1}, std::nullopt};
  const struct {
    const char* what;
    // The node left over after the device part of the path, which is expected to name the file.
    std::vector<uint8_t> rest;
    const char* message;
  } cases[] = {
      {"a vendor node", fake_uefi::device_path_node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, 20),
       "WARNING: Unexpected device path node type: (4, 3)"},
      {"a file-path node shorter than its header", fake_uefi::device_path_node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, 2),
       "WARNING: Unexpected device path node type: (4, 4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All rounds share one firmware, so messages of the round before have to go before the next
    // comparison.
    fw().clear_console();
    // The same text is mapped again in each round, now to a different node. In the second the type
    // is right but the length of 2 is less than the 4-byte node header.
    fake_uefi::map_device_path_text(fw(), u"HD(2)/x", other.handle, c.rest);
    EXPECT_EQ(load(u"dtb=HD(2)/x"), EFI_LOAD_ERROR);
    EXPECT_EQ(messages(), std::vector<std::string>{c.message});
    expect_clean(0);
  }
  // A file-path node with an empty path names no file.
  fw().clear_console();
  // A well-formed node this time, so it passes the type check and fails later, as an empty name
  // does in the options.
  fake_uefi::map_device_path_text(fw(), u"HD(2)/x", other.handle, fake_uefi::file_path_node(u""));
  EXPECT_EQ(load(u"dtb=HD(2)/x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ(messages(), std::vector<std::string>{"ERROR: Failed to open file: "});
  expect_clean(0);
}

TEST_F(FileLoad, AVolumeThatDoesNotOpenFallsBackToTheImageVolume) {
  Volume& other = fake_uefi::add_volume(fw(), fw().add_handle());
  fake_uefi::map_device_path_text(fw(), u"HD(3)/\\x", other.handle, fake_uefi::file_path_node(u"\\x"));
  boot->files[u"\\x"] = FakeFile{{4}, std::nullopt};
  // The first volume opened is the one the path names. Its failure is printed, yet with
  // EFI_NOT_FOUND the load goes on with the image's volume.
  fw().fail_nth("SimpleFileSystem.OpenVolume", 1, EFI_NOT_FOUND);
  EXPECT_EQ(load(u"dtb=HD(3)/\\x"), EFI_SUCCESS);
  EXPECT_EQ(messages(), std::vector<std::string>{"ERROR: Failed to open volume"});
  EXPECT_EQ(boot->opened, std::vector<std::u16string>{u"\\x"}) << "opened by the node's path";
  expect_clean(1);

  fw().clear_console();
  // The same step failing with another status ends the load; only EFI_NOT_FOUND leads to the
  // fallback.
  fw().fail_nth("SimpleFileSystem.OpenVolume", 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(load(u"dtb=HD(3)/\\x"), EFI_DEVICE_ERROR);
  EXPECT_EQ(messages(), std::vector<std::string>{"ERROR: Failed to open volume"});
}

TEST_F(FileLoad, WithoutAConverterTheImageVolumeIsUsed) {
  // Not reset(), because that would install the text converter through set_up().
  reset_firmware(fake_uefi::Options());
  fw().loaded_image()->DeviceHandle = fw().add_handle();
  boot = &fake_uefi::add_volume(fw(), fw().loaded_image()->DeviceHandle);
  boot->files[u"a"] = FakeFile{{1}, std::nullopt};
  EXPECT_EQ(load(u"dtb=a"), EFI_SUCCESS);
  // A converter that was not found leaves the cache empty.
  EXPECT_EQ(device_path_from_text_cache, nullptr);
}

TEST_F(FileLoad, ReadsInPiecesUntilTheFileIsIn) {
  boot->files[u"a"] = FakeFile{pattern(10000, 5), std::nullopt};
  boot->read_chunk = 999;
  ASSERT_EQ(load(u"dtb=a"), EFI_SUCCESS);
  EXPECT_EQ(loaded(), pattern(10000, 5));
  // Ten reads of 999 bytes bring 9990 and the eleventh the last 10. No further read is made to see
  // the end of the file.
  EXPECT_EQ(fw().call_count("File.Read"), 11);
}

TEST_F(FileLoad, NullOutputsAreRefused) {
  fw().set_load_options(u"dtb=a");
  uint32_t out = 0;
  // Called directly because load() passes both outputs. 8 is the length of "dtb=" in bytes.
  EXPECT_EQ(load_files_named_by_option(fw().loaded_image(), u"dtb=", 8, ~0u, ~0u, nullptr, &out),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_named_by_option(fw().loaded_image(), u"dtb=", 8, ~0u, ~0u, &out, nullptr),
            EFI_INVALID_PARAMETER);
  // The check comes before any firmware call, so there is nothing to undo.
  EXPECT_TRUE(fw().calls().empty());
}

}  // namespace
