// The initrd hand-off: the LoadFile2 device first, "initrd=" files only when there is none,
// the record, the measurement, the hard limit, every failure with what it leaves allocated,
// and firmware answers that are not believed.
#include "stub/initrd.h"

#include <map>
#include <optional>

#include "handoff_fixture.h"
#include "stub/memory_map.h"
#include "tests/fake_uefi/file_system.h"

namespace {

// The three message texts are expected word for word, less the "EFI stub: " prefix that messages()
// has already taken off. Which of the first two appears tells a test which road supplied the
// initrd.
const EFI_GUID initrd_guid = ZARVO_EFI_INITRD_MEDIA_GUID;
const char* const from_device = "Loaded initrd from ZARVO_EFI_INITRD_MEDIA_GUID device path";
const char* const from_files = "Loaded initrd from command line option";
const char* const measured = "Measured initrd data into PCR 9";

// Byte i is seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27 and so on. Since 13 is odd the
// values repeat only after 256 bytes, and different seeds keep the contents of two files apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 13);
  return out;
}

// The error line expected last whenever the step fails. It carries the status the step returns,
// which need not be the one the firmware call gave.
std::string failed(EFI_STATUS status) { return "ERROR: Failed to load initrd: " + handoff::hex_status(status); }

class Initrd : public handoff::HandoffTest {
 protected:
  // The base class constructor has already built the firmware when this runs, so fw() is usable
  // here.
  Initrd() { set_up(); }
  // Puts a volume on the handle the loaded image names as its device, which is where the "initrd="
  // files are looked for. boot refers to the volume of the current firmware, so this has to run
  // again after each reset_firmware().
  void set_up() {
    fw().loaded_image()->DeviceHandle = fw().add_handle();
    boot = &fake_uefi::add_volume(fw(), fw().loaded_image()->DeviceHandle);
    fake_uefi::enable_device_path_text(fw());
  }
  // Gives a loop iteration the state of a new test. The old firmware is destroyed, so pointers and
  // references taken from it (records, devices, the old boot) must not be used afterwards.
  void reset() {
    reset_firmware();
    set_up();
  }
  // The second argument stays at 0xffffffff in all tests here, so the hard limit is the only bound
  // they vary. Passing with_image = false hands the step a null loaded image.
  EFI_STATUS prepare(uint32_t hard_limit = 0xffffffffu, initrd_record** out = nullptr,
                     bool with_image = true) {
    return prepare_initrd(with_image ? fw().loaded_image() : nullptr, 0xffffffffu, hard_limit, out);
  }
  // Looks the record up as a later stage would, through the configuration table. The result is
  // null when nothing is published, and the failure checks rely on that.
  const initrd_record* record() const { return static_cast<const initrd_record*>(firmware->table(initrd_guid)); }
  // Copies the initrd out by way of the record, so a wrong address or size shows up as wrong
  // bytes. There must be a record: callers assert that record() is not null first.
  std::vector<uint8_t> published() const {
    const initrd_record* r = record();
    const auto* p = static_cast<const uint8_t*>(fake_uefi::host_pointer(r->address));
    return std::vector<uint8_t>(p, p + r->size);
  }
  // Nothing of the step stays: no table, no pool, no pages, no open files.
  void expect_nothing_left() {
    // Pool and pages are counted over all memory types, so a scratch buffer forgotten on an error
    // path fails this as surely as a forgotten initrd would.
    EXPECT_EQ(record(), nullptr);
    EXPECT_TRUE(fw().pool_blocks().empty());
    EXPECT_EQ(fw().allocated_pages(), 0u);
    EXPECT_EQ(boot->files_open, 0);
    EXPECT_EQ(boot->volumes_open, 0);
  }
  // The record (EfiLoaderData pool, 8 bytes) and the pages under the initrd are all that stay.
  void expect_published(const std::vector<uint8_t>& bytes) {
    // A failed ASSERT leaves only this helper, not the calling test, so the caller's later checks
    // still run.
    ASSERT_NE(record(), nullptr);
    // The cast is there only to look the block up by its address in pool_blocks(); the record is
    // not written.
    auto* r = const_cast<initrd_record*>(record());
    ASSERT_EQ(fw().pool_blocks().count(r), 1u);
    EXPECT_EQ(fw().pool_blocks().at(r).type, EfiLoaderData);
    EXPECT_EQ(fw().pool_blocks().at(r).size, 8u);
    // One block in total means that temporary pool memory, such as that used for the measurement,
    // has been given back.
    EXPECT_EQ(fw().pool_blocks().size(), 1u);
    EXPECT_EQ(published(), bytes);
    // Rounds up to whole pages: 10000 bytes give (10000 + 4095) / 4096 = 3. The next check then
    // rules out pages of any other memory type.
    EXPECT_EQ(fw().allocated_pages(EfiLoaderData), (bytes.size() + 4095) / 4096);
    EXPECT_EQ(fw().allocated_pages(), fw().allocated_pages(EfiLoaderData));
    // An empty initrd has no page under it, so there would be no page type to ask for.
    if (!bytes.empty()) {
      EXPECT_EQ(fw().page_type(r->address), EfiLoaderData);
    }
  }
  fake_uefi::Volume* boot = nullptr;
};

// One row of the table test. Each member has a default, so a row names only what differs from a
// plain machine with no device, no files and no TPM. Designated initializers must keep the order
// of declaration, so a new member's place matters to the rows that use it.
struct InitrdCase {
  const char* what;
  std::optional<std::vector<uint8_t>> device = {};  // a LoadFile2 initrd device with these bytes
  // Left unset, the device answers its size query in the normal way.
  std::optional<EFI_STATUS> query_status = {};      // its size query answers this instead
  std::u16string options = u"";
  std::map<std::u16string, std::vector<uint8_t>> files = {};
  bool tpm = false;
  bool noinitrd = false;
  bool image = true;
  // Names the service whose first call fails with fail_status; null means that no failure is
  // injected.
  const char* fail_service = nullptr;
  EFI_STATUS fail_status = EFI_NOT_FOUND;
  // Expected:
  EFI_STATUS status = EFI_SUCCESS;
  // Unset is not the same as empty: an unset value makes the test check that no table and no
  // memory remain.
  std::optional<std::vector<uint8_t>> initrd = {};  // published bytes, or nothing published
  std::vector<std::string> messages = {};
  std::vector<std::u16string> opened = {};  // files the file road opened
  // Two calls are a complete load, the size query and then the read. One call means that the step
  // stopped after the query, and zero that the device was never asked.
  int load_file_calls = 0;
};

TEST_F(Initrd, RoadsRecordsAndFailures) {
  // No size is a multiple of the page size. In the two-file case b starts at offset 5000, in the
  // middle of a page, so files placed on page boundaries instead of back to back would not match
  // ab.
  const std::vector<uint8_t> dev = pattern(10000, 1);
  const std::vector<uint8_t> a = pattern(5000, 2), b = pattern(4097, 3);
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  // The rows fix when the file road may be taken. EFI_NOT_FOUND from HandleProtocol or
  // AllocatePages leads to it, while any other status there ends the step. A wrong answer to the
  // size query does not lead to it, even when that answer is EFI_NOT_FOUND: it becomes
  // EFI_LOAD_ERROR.
  const InitrdCase cases[] = {
      {.what = "noinitrd: nothing asked, nothing published", .device = dev, .options = u"initrd=a",
       .files = {{u"a", a}}, .noinitrd = true},
      {.what = "no device and no initrd=: silent success"},
      {.what = "no device, no loaded image: silent success", .image = false},
      {.what = "LoadFile2 device and initrd= files: the device wins, no file is looked at", .device = dev,
       .options = u"initrd=a", .files = {{u"a", a}}, .initrd = dev, .messages = {from_device}, .load_file_calls = 2},
      {.what = "LoadFile2 device with a TPM: measured", .device = dev, .tpm = true, .initrd = dev,
       .messages = {from_device, measured}, .load_file_calls = 2},
      {.what = "size query answers EFI_SUCCESS: load error, no file tried", .device = dev,
       .query_status = EFI_SUCCESS, .options = u"initrd=a", .files = {{u"a", a}}, .status = EFI_LOAD_ERROR,
       .messages = {failed(EFI_LOAD_ERROR)}, .load_file_calls = 1},
      {.what = "size query answers EFI_NOT_FOUND: still a load error", .device = dev,
       .query_status = EFI_NOT_FOUND, .options = u"initrd=a", .files = {{u"a", a}}, .status = EFI_LOAD_ERROR,
       .messages = {failed(EFI_LOAD_ERROR)}, .load_file_calls = 1},
      {.what = "one initrd= file", .options = u"initrd=a", .files = {{u"a", a}}, .tpm = true, .initrd = a,
       .messages = {from_files}, .opened = {u"a"}},
      {.what = "two initrd= files lie back to back", .options = u"initrd=a quiet initrd=b",
       .files = {{u"a", a}, {u"b", b}}, .initrd = ab, .messages = {from_files}, .opened = {u"a", u"b"}},
      {.what = "an empty initrd= file: nothing to hand over", .options = u"initrd=e", .files = {{u"e", {}}},
       .opened = {u"e"}},
      {.what = "a missing initrd= file fails the step", .options = u"initrd=missing",
       .status = EFI_NOT_FOUND, .messages = {"ERROR: Failed to open file: missing", failed(EFI_NOT_FOUND)},
       .opened = {u"missing"}},
      {.what = "no loaded image: the files are not looked for", .options = u"initrd=a", .files = {{u"a", a}},
       .image = false},
      {.what = "HandleProtocol EFI_NOT_FOUND: the file road", .device = dev, .options = u"initrd=a",
       .files = {{u"a", a}}, .fail_service = "HandleProtocol", .initrd = a, .messages = {from_files},
       .opened = {u"a"}},
      {.what = "no pages for the device's initrd (EFI_NOT_FOUND): the file road", .device = dev,
       .options = u"initrd=a", .files = {{u"a", a}}, .fail_service = "AllocatePages", .initrd = a,
       .messages = {from_files}, .opened = {u"a"}, .load_file_calls = 1},
      {.what = "LocateDevicePath fails otherwise: that status", .device = dev, .options = u"initrd=a",
       .files = {{u"a", a}}, .fail_service = "LocateDevicePath", .fail_status = EFI_DEVICE_ERROR,
       .status = EFI_DEVICE_ERROR, .messages = {failed(EFI_DEVICE_ERROR)}},
      {.what = "no pages for the device's initrd (out of resources): that status", .device = dev,
       .fail_service = "AllocatePages", .fail_status = EFI_OUT_OF_RESOURCES, .status = EFI_OUT_OF_RESOURCES,
       .messages = {failed(EFI_OUT_OF_RESOURCES)}, .load_file_calls = 1},
      {.what = "the record's installation fails: record and pages given back", .device = dev,
       .fail_service = "InstallConfigurationTable", .fail_status = EFI_OUT_OF_RESOURCES,
       .status = EFI_OUT_OF_RESOURCES, .messages = {from_device, failed(EFI_OUT_OF_RESOURCES)}, .load_file_calls = 2},
      {.what = "the record's installation fails on the file road", .options = u"initrd=a", .files = {{u"a", a}},
       .fail_service = "InstallConfigurationTable", .fail_status = EFI_OUT_OF_RESOURCES,
       .status = EFI_OUT_OF_RESOURCES, .messages = {from_files, failed(EFI_OUT_OF_RESOURCES)}, .opened = {u"a"}},
  };
  for (const InitrdCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Must come before the rest of the arranging, since it replaces the firmware and puts
    // stub_option_flags back to its initial value.
    reset();
    for (const auto& [name, bytes] : c.files) boot->files[name] = {bytes, {}};
    fw().set_load_options(c.options);
    fake_uefi::FakeInitrdDevice* device = nullptr;
    if (c.device) {
      device = &fake_uefi::add_initrd_device(fw(), *c.device);
      device->query_status = c.query_status;
    }
    if (c.tpm) fw().enable_tcg2();
    stub_option_flags.initrd_disabled = c.noinitrd ? 1 : 0;
    // Armed as the last step before the call under test, once everything the row needs is in
    // place.
    if (c.fail_service) fw().fail_nth(c.fail_service, 1, c.fail_status);

    EXPECT_EQ(prepare(0xffffffffu, nullptr, c.image), c.status);

    std::vector<std::string> want(c.messages.begin(), c.messages.end());
    EXPECT_EQ(messages(), want);
    // Compares names and order, so this also proves that no file was opened in the rows where the
    // device wins or the step stops early.
    EXPECT_EQ(boot->opened, c.opened);
    EXPECT_EQ(calls_of("LoadFile2.LoadFile"), c.load_file_calls);
    // An empty log also shows that the arranging above is not logged, so the call counts in this
    // test are those of the step alone.
    if (c.noinitrd) {
      EXPECT_TRUE(fw().calls().empty()) << "no firmware call at all";
    }
    if (c.initrd) {
      expect_published(*c.initrd);
    } else {
      expect_nothing_left();
    }
    if (c.tpm) {
      // Only an initrd from LoadFile2 is measured: PCR 9, the initrd's bytes.
      const bool by_device = c.initrd && c.device && c.load_file_calls == 2;
      // Asserted, not just expected, because the next check indexes the first measurement. The row
      // with one file and a TPM must give zero here.
      ASSERT_EQ(fw().tcg2()->measurements.size(), by_device ? 1u : 0u);
      if (by_device) {
        EXPECT_EQ(fw().tcg2()->measurements[0].data, *c.initrd);
      }
    }
    EXPECT_TRUE(fw().violations.empty());
  }
}

TEST_F(Initrd, LoadFile2GetsTheRemainingPathAndItsOwnPages) {
  // 3 * 4096 + 1 = 12289 bytes need four pages, the last of them holding a single byte. That is
  // where the 4 * 4096 in the limit check below comes from.
  const std::vector<uint8_t> bytes = pattern(3 * 4096 + 1, 7);
  fake_uefi::FakeInitrdDevice& device = fake_uefi::add_initrd_device(fw(), bytes);
  initrd_record* out = nullptr;
  // 512 MiB above the 4 MiB boundary below a kernel: the initrd ends at or below it.
  const uint32_t hard_limit = static_cast<uint32_t>(fw().ram_base()) + (16u << 20) - 1;
  ASSERT_EQ(prepare(hard_limit, &out), EFI_SUCCESS);
  // The caller gets the very record that is installed in the table, not a copy of it.
  ASSERT_EQ(out, record());
  EXPECT_EQ(out->size, bytes.size());
  // Checks the last byte of the fourth page, not just the last byte of the initrd. The sum is made
  // in 64 bits so that it cannot wrap round and pass by accident.
  EXPECT_LE(static_cast<uint64_t>(out->address) + 4 * 4096 - 1, hard_limit);
  // Both calls get the end node that LocateDevicePath left; the second one the new pages.
  const std::vector<uint8_t> end_node = {0x7f, 0xff, 4, 0};
  ASSERT_EQ(device.file_paths.size(), 2u);
  EXPECT_EQ(device.file_paths[0], end_node);
  EXPECT_EQ(device.file_paths[1], end_node);
  // The size query passes no buffer; the read passes the address that is later published, so the
  // device writes straight into the final pages.
  EXPECT_EQ(device.buffers[0], 0u);
  EXPECT_EQ(device.buffers[1], out->address);
  EXPECT_EQ(calls_of("AllocatePages"), 1) << "one allocation of the reported size, no copy";
  expect_published(bytes);
}

TEST_F(Initrd, VendorMediaPathBytes) {
  const std::vector<uint8_t> want = {0x04, 0x03, 0x14, 0x00, 0x27, 0xe4, 0x68, 0x55, 0xfc, 0x68, 0x3d, 0x4f,
                                     0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68, 0x7f, 0xff, 0x04, 0x00};
  // Compared byte for byte because device paths are matched as raw bytes, so padding or a
  // different field order would stop the device from being found. The last four bytes are the end
  // node that the test above expects to be left over.
  EXPECT_EQ(std::vector<uint8_t>(vendor_media_initrd_path, vendor_media_initrd_path + 24), want);
}

// A LoadFile2 device that says it wrote more than the pages it was given: not believed.
TEST_F(Initrd, LoadFile2ReportingMoreThanAllocatedIsRefused) {
  // The device's 8192 bytes fill exactly two pages, so even an excess of one byte points outside
  // the allocation. The other values stand for a whole page too many and a very large claim.
  for (uint64_t over : {uint64_t{1}, uint64_t{4096}, uint64_t{0x7fffffffu}}) {
    SCOPED_TRACE(over);
    reset();
    fake_uefi::FakeInitrdDevice& device = fake_uefi::add_initrd_device(fw(), pattern(8192, 9));
    device.over_report = over;
    // With a TPM present a wrongly accepted size would reach the measurement, which is what the
    // empty measurement list below rules out.
    fw().enable_tcg2();
    EXPECT_EQ(prepare(), EFI_LOAD_ERROR);
    EXPECT_EQ(messages(), std::vector<std::string>{failed(EFI_LOAD_ERROR)});
    EXPECT_TRUE(fw().tcg2()->measurements.empty()) << "nothing outside the pages is measured";
    expect_nothing_left();
  }
}

// A size that does not fit 32 bits (only a 64-bit firmware can say so): refused before any
// allocation.
TEST_F(Initrd, SizeBeyond32BitsIsRefused) {
  // With a 32-bit UINTN the cast below would cut the size down to 4096, an ordinary value, and the
  // test would prove nothing.
  if (sizeof(UINTN) == 4) GTEST_SKIP() << "UINTN holds 32 bits here";
  fake_uefi::FakeInitrdDevice& device = fake_uefi::add_initrd_device(fw(), {});
  device.protocol.LoadFile = [](EFI_LOAD_FILE2_PROTOCOL*, EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN, UINTN* size,
                                void*) -> EFI_STATUS {
    *size = static_cast<UINTN>(0x100000000ull + 4096);
    return EFI_BUFFER_TOO_SMALL;
  };
  EXPECT_EQ(prepare(), EFI_LOAD_ERROR);
  EXPECT_EQ(calls_of("AllocatePages"), 0);
  expect_nothing_left();
}

// Every firmware call of the LoadFile2 road (with a TPM) failing in turn: status, messages,
// measurement and what stays allocated.
TEST_F(Initrd, LoadFile2FaultSweep) {
  constexpr EFI_STATUS injected = EFI_DEVICE_ERROR;
  const std::vector<uint8_t> bytes = pattern(6000, 4);
  const std::string warning = "WARNING: Failed to measure data for event 0: " + handoff::hex_status(injected);
  // A file for "initrd=a" is provided although the device should win. Without it a wrong fallback
  // to the file road could not be told from a correct failure.
  auto arrange = [&]() {
    reset();
    fw().set_load_options(u"initrd=a");
    boot->files[u"a"] = {pattern(100, 5), {}};
    fake_uefi::add_initrd_device(fw(), bytes);
    fw().enable_tcg2();
  };
  struct Outcome {
    EFI_STATUS status;
    std::vector<std::string> messages;
    size_t pool_left;  // 0 with nothing published; else the record (and a block whose free failed)
  };
  // Keys are the service name and the number of its call within the run. LoadFile failures turn
  // into EFI_LOAD_ERROR, while the other fatal calls pass their own status on. Failures while
  // measuring cost at most a warning: the first AllocatePool belongs to the measurement, the
  // second to the record and is fatal.
  const std::map<std::string, Outcome> expected = {
      {"LocateDevicePath#1", {injected, {failed(injected)}, 0}},
      {"HandleProtocol#1", {injected, {failed(injected)}, 0}},
      {"LoadFile2.LoadFile#1", {EFI_LOAD_ERROR, {failed(EFI_LOAD_ERROR)}, 0}},
      {"AllocatePages#1", {injected, {failed(injected)}, 0}},
      {"LoadFile2.LoadFile#2", {EFI_LOAD_ERROR, {failed(EFI_LOAD_ERROR)}, 0}},
      {"LocateProtocol#1", {EFI_SUCCESS, {from_device}, 1}},  // no measurement protocol: silent
      {"AllocatePool#1", {EFI_SUCCESS, {from_device, warning}, 1}},
      {"Tcg2.HashLogExtendEvent#1", {EFI_SUCCESS, {from_device, warning}, 1}},
      {"FreePool#1", {EFI_SUCCESS, {from_device, measured}, 2}},
      {"AllocatePool#2", {injected, {from_device, measured, failed(injected)}, 0}},
      {"InstallConfigurationTable#1", {injected, {from_device, measured, failed(injected)}, 0}},
  };
  // A run without failures supplies the list of calls to sweep. It is copied below, because
  // arrange() destroys the firmware that holds the log.
  arrange();
  ASSERT_EQ(prepare(), EFI_SUCCESS);
  const std::vector<std::string> keys = fw().call_keys();
  int swept = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    // rfind with position 0 is a test for a prefix. Console calls are not made to fail, but they
    // keep their place in the list, so i + 1 is still the right call number.
    if (keys[i].rfind("ConOut.", 0) == 0) continue;
    SCOPED_TRACE(keys[i]);
    auto it = expected.find(keys[i]);
    // A firmware call newly added to this road stops the test here until its outcome is written
    // into the table.
    ASSERT_NE(it, expected.end()) << "no expectation for this call";
    arrange();
    fw().fail_call_number(static_cast<int>(i + 1), injected);
    EXPECT_EQ(prepare(), it->second.status);
    ++swept;
    std::vector<std::string> want(it->second.messages.begin(), it->second.messages.end());
    EXPECT_EQ(messages(), want);
    EXPECT_TRUE(boot->opened.empty()) << "no failure of the device road falls back to the files";
    EXPECT_EQ(fw().pool_blocks().size(), it->second.pool_left);
    if (it->second.status == EFI_SUCCESS) {
      ASSERT_NE(record(), nullptr);
      EXPECT_EQ(published(), bytes);
      // 6000 bytes take two pages.
      EXPECT_EQ(fw().allocated_pages(), 2u);
    } else {
      EXPECT_EQ(record(), nullptr);
      EXPECT_EQ(fw().allocated_pages(), 0u);
    }
    EXPECT_TRUE(fw().violations.empty());
  }
  // Each swept call was found in the table, so equal counts mean that each row was used. A row for
  // a call that is no longer made fails here.
  EXPECT_EQ(swept, static_cast<int>(expected.size()));
}

// Every firmware call of the file road failing in turn: either the initrd is published with
// its record, or the step fails with the injected status, its message, and nothing left.
TEST_F(Initrd, FileRoadFaultSweep) {
  // There is no table of outcomes on this road. The returned status picks the branch, and each
  // branch then demands a consistent end state.
  constexpr EFI_STATUS injected = EFI_DEVICE_ERROR;
  const std::vector<uint8_t> a = pattern(5000, 6), b = pattern(3000, 8);
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  auto arrange = [&]() {
    reset();
    fw().set_load_options(u"initrd=a initrd=b");
    boot->files[u"a"] = {a, {}};
    boot->files[u"b"] = {b, {}};
  };
  arrange();
  ASSERT_EQ(prepare(), EFI_SUCCESS);
  // A copy, since each arrange() replaces the firmware together with its log.
  const std::vector<fake_uefi::Call> calls = fw().calls();
  int failures = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service.rfind("ConOut.", 0) == 0) continue;
    SCOPED_TRACE(calls[i].service + " (call " + std::to_string(i + 1) + ")");
    arrange();
    fw().fail_call_number(static_cast<int>(i + 1), injected);
    const EFI_STATUS status = prepare();
    if (status == EFI_SUCCESS) {
      EXPECT_EQ(messages().back(), from_files);
      ASSERT_NE(record(), nullptr);
      EXPECT_EQ(published(), ab);
      // Counts only EfiLoaderData blocks, so a block of another type may remain after a tolerated
      // failure; the record itself must exist exactly once.
      EXPECT_EQ(fw().pool_count(EfiLoaderData), 1u);
    } else {
      ++failures;
      EXPECT_EQ(status, injected);
      // back() on an empty vector is undefined, so this has to stop the test first. Only the last
      // line is compared, because a more specific error, such as one about opening a file, may
      // come before it.
      ASSERT_FALSE(messages().empty());
      EXPECT_EQ(messages().back(), failed(injected));
      expect_nothing_left();
    }
    EXPECT_TRUE(fw().violations.empty());
  }
  // Guards against a sweep that passes because the injected failures no longer reach the step.
  EXPECT_GT(failures, 5);
}

}  // namespace
