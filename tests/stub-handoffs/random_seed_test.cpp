// The random seed hand-off: sources, their order in the record, the failure paths, and that no
// seed byte stays behind in memory given back to the firmware.
#include "stub/random_seed.h"

#include <optional>

#include "handoff_fixture.h"

namespace {

using fake_uefi::FakeRng;

const EFI_GUID seed_guid = seed_handoff_guid;
// Each warning has its own place: no_memory for a refused allocation, nothing when no new record
// comes about after that, and retaining as a second line when an earlier table stays in use.
const char* const no_memory = "WARNING: Failed to allocate memory for RNG seed.";
const char* const retaining = "WARNING: Retaining bootloader-supplied seed only";
const char* const nothing = "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable";
constexpr uint32_t nv_bs_rt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

// The bytes the fake generator delivers, 0xa0 up to 0xbf. They overlap neither the first 64 bytes
// from 0x40 nor the start of an earlier table at 0x10, so a mixed-up order in the record is
// visible.
std::vector<uint8_t> rng_bytes() {
  std::vector<uint8_t> b;
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<uint8_t>(0xa0 + i));
  return b;
}
// Counts upward from first and wraps after 0xff. With first = 0x10 it yields the same bytes that
// install_previous() writes, which lets rows describe an appended table.
std::vector<uint8_t> pattern(size_t n, uint8_t first) {
  std::vector<uint8_t> b;
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(first + i));
  return b;
}
// The first vector is taken by value, so the caller's copy is left as it was.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RandomSeed : public handoff::HandoffTest {
 protected:
  // A seed table of an earlier boot stage: count, then bytes 0x10 upward.
  uint8_t* install_previous(uint32_t count) {
    auto* table = static_cast<uint8_t*>(fw().pool_allocate(EfiACPIReclaimMemory, 4 + count));
    std::memcpy(table, &count, 4);
    for (uint32_t i = 0; i < count; ++i) table[4 + i] = static_cast<uint8_t>(0x10 + i);
    fw().set_table(seed_guid, table);
    return table;
  }
  // Null once the variable has been deleted, which is how the tests see that a seed was used up.
  const fake_uefi::Variable* seed_variable() { return fw().variable(u"RandomSeed", seed_guid); }
};

// One row of the table test: the sources present, one optional failure, and what must come out.
// The defaults describe a machine without any source.
struct SeedCase {
  const char* what;
  bool rng = false;
  // Status of the request for the raw algorithm and of the one for the default algorithm. The
  // second matters only if the first is EFI_UNSUPPORTED, the one answer that leads to another
  // request.
  EFI_STATUS raw = EFI_SUCCESS, fallback = EFI_SUCCESS;
  std::optional<std::vector<uint8_t>> variable = {};
  std::optional<uint32_t> previous = {};
  const char* fail_service = nullptr;  // failed at its first call after the size query
  // The variable is read in two steps, so 2 with GetVariable lets the size query pass and makes
  // the read itself fail.
  int fail_nth = 1;
  EFI_STATUS fail_status = EFI_DEVICE_ERROR;
  // Expected:
  EFI_STATUS status = EFI_SUCCESS;
  std::optional<std::vector<uint8_t>> seed = {};  // the installed new record's seed, or no new record
  std::vector<const char*> messages = {};
  std::vector<std::string> requests = {};  // GetRNG algorithms asked
  // The size is fixed before any source is read: 4 bytes of count, 32 for the protocol, then the
  // variable and an earlier table. With a variable of 64 bytes that is 4 + 32 + 64 = 100, and it
  // stays 100 even if the protocol then delivers nothing.
  size_t allocation = 0;              // size asked of AllocatePool (0: no call)
  bool variable_stays = false;
};

TEST_F(RandomSeed, SourcesFailuresAndMessages) {
  const std::vector<uint8_t> var64 = pattern(64, 0x40);
  const std::vector<uint8_t> prev512 = pattern(512, 0x10);
  // The rows also fix what counts as a source. An earlier table alone does not: no record is built
  // and no warning given. A variable counts only if it could be deleted, so that the same seed is
  // not used again on a later boot. If all sources fail, the status of the last one tried is
  // returned.
  const SeedCase cases[] = {
      {.what = "protocol only: 36 bytes, count 32", .rng = true, .status = EFI_SUCCESS, .seed = rng_bytes(),
       .requests = {"raw"}, .allocation = 36},
      {.what = "raw unsupported: the default algorithm fills", .rng = true, .raw = EFI_UNSUPPORTED,
       .status = EFI_SUCCESS, .seed = rng_bytes(), .requests = {"raw", "default"}, .allocation = 36},
      {.what = "raw fails otherwise: no second request", .rng = true, .raw = EFI_DEVICE_ERROR,
       .status = EFI_DEVICE_ERROR, .messages = {nothing}, .requests = {"raw"}, .allocation = 36},
      {.what = "both algorithms fail", .rng = true, .raw = EFI_UNSUPPORTED, .fallback = EFI_NOT_READY,
       .status = EFI_NOT_READY, .messages = {nothing}, .requests = {"raw", "default"}, .allocation = 36},
      {.what = "variable only: read and deleted", .variable = var64, .status = EFI_SUCCESS, .seed = var64,
       .allocation = 68},
      {.what = "protocol and variable", .rng = true, .variable = var64, .status = EFI_SUCCESS,
       .seed = cat(rng_bytes(), var64), .requests = {"raw"}, .allocation = 100},
      {.what = "protocol fails: the variable starts at offset 4", .rng = true, .raw = EFI_DEVICE_ERROR,
       .variable = var64, .status = EFI_SUCCESS, .seed = var64, .requests = {"raw"}, .allocation = 100},
      {.what = "deletion fails, nothing else: failure path, variable stays", .variable = var64,
       .fail_service = "SetVariable", .status = EFI_DEVICE_ERROR, .messages = {nothing}, .allocation = 68,
       .variable_stays = true},
      {.what = "read fails: the protocol's bytes alone", .rng = true, .variable = var64,
       .fail_service = "GetVariable", .fail_nth = 2, .status = EFI_SUCCESS, .seed = rng_bytes(),
       .requests = {"raw"}, .allocation = 100, .variable_stays = true},
      {.what = "previous table of 512 is appended", .rng = true, .previous = 512, .status = EFI_SUCCESS,
       .seed = cat(rng_bytes(), prev512), .requests = {"raw"}, .allocation = 36 + 512},
      {.what = "previous table of 513 is not", .rng = true, .previous = 513, .status = EFI_SUCCESS,
       .seed = rng_bytes(), .requests = {"raw"}, .allocation = 36},
      {.what = "everything fails with a previous table: it stays", .rng = true, .raw = EFI_DEVICE_ERROR,
       .variable = var64, .previous = 16, .fail_service = "GetVariable", .fail_nth = 2,
       .fail_status = EFI_NOT_FOUND, .status = EFI_NOT_FOUND, .messages = {nothing, retaining},
       .requests = {"raw"}, .allocation = 100 + 16, .variable_stays = true},
      {.what = "no source but a previous table: silent, untouched", .previous = 16, .status = EFI_NOT_FOUND},
      {.what = "no source at all", .status = EFI_NOT_FOUND},
      {.what = "allocation fails", .rng = true, .variable = var64, .fail_service = "AllocatePool",
       .fail_status = EFI_OUT_OF_RESOURCES, .status = EFI_OUT_OF_RESOURCES, .messages = {no_memory},
       .allocation = 0, .variable_stays = true},
      {.what = "allocation fails with a previous table", .rng = true, .previous = 600,
       .fail_service = "AllocatePool", .fail_status = EFI_OUT_OF_RESOURCES, .status = EFI_OUT_OF_RESOURCES,
       .messages = {no_memory, retaining}},
      {.what = "installation fails: wiped, freed, variable already gone", .rng = true, .variable = var64,
       .previous = 8, .fail_service = "InstallConfigurationTable", .fail_status = EFI_OUT_OF_RESOURCES,
       .status = EFI_OUT_OF_RESOURCES, .messages = {nothing, retaining}, .requests = {"raw"},
       .allocation = 100 + 8},
  };
  for (const SeedCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware();
    // The watch belongs to the firmware just created, so it is set up anew in each round and
    // before the step can free anything.
    std::vector<fake_uefi::FreedBlock>& freed = fake_uefi::watch_freed_pool(fw());
    FakeRng* rng = nullptr;
    if (c.rng) {
      rng = &fake_uefi::enable_rng(fw());
      rng->raw_status = c.raw;
      rng->default_status = c.fallback;
    }
    if (c.variable) fw().set_variable(u"RandomSeed", seed_guid, nv_bs_rt, *c.variable);
    uint8_t* previous = c.previous ? install_previous(*c.previous) : nullptr;
    // Saved before the call, because a table that is taken over gets freed and can no longer be
    // read afterwards.
    const std::vector<uint8_t> previous_before =
        previous ? std::vector<uint8_t>(previous, previous + 4 + *c.previous) : std::vector<uint8_t>();
    if (c.fail_service) fw().fail_nth(c.fail_service, c.fail_nth, c.fail_status);

    EXPECT_EQ(publish_random_seed(), c.status);

    std::vector<std::string> expected_messages(c.messages.begin(), c.messages.end());
    EXPECT_EQ(messages(), expected_messages);
    if (rng) {
      EXPECT_EQ(rng->requests, c.requests);
    }
    EXPECT_EQ(seed_variable() != nullptr, c.variable && c.variable_stays) << "variable";

    auto* table = static_cast<uint8_t*>(fw().table(seed_guid));
    // 512 bytes is the largest earlier table that is appended; one of 513 is left alone although a
    // new record is installed.
    const bool previous_taken = c.seed && previous && *c.previous <= 512;
    if (c.seed) {
      ASSERT_NE(table, nullptr);
      // The new record is a block of its own, even when it contains the bytes of the earlier
      // table.
      ASSERT_NE(table, previous);
      ASSERT_EQ(fw().pool_blocks().count(table), 1u);
      EXPECT_EQ(fw().pool_blocks().at(table).type, EfiACPIReclaimMemory);
      EXPECT_EQ(fw().pool_blocks().at(table).size, c.allocation);
      // The count covers only what was gathered and may be less than the block holds. If the
      // protocol fails and the variable works, the block has 100 bytes but the count is 64.
      EXPECT_EQ(handoff::u32_at(table, 0), c.seed->size());
      EXPECT_EQ(std::vector<uint8_t>(table + 4, table + 4 + c.seed->size()), *c.seed);
    } else {
      EXPECT_EQ(table, previous);  // the previous table (or none) stays installed
    }
    // A table that was not taken over must still be allocated and unchanged, count included, since
    // others may go on using it.
    if (previous && !previous_taken) {
      ASSERT_EQ(fw().pool_blocks().count(previous), 1u);
      EXPECT_EQ(std::vector<uint8_t>(previous, previous + previous_before.size()), previous_before);
    }
    // What stays allocated: the new record, and a previous table that was not taken over.
    size_t expected_blocks = (c.seed ? 1 : 0) + (previous && !previous_taken ? 1 : 0);
    EXPECT_EQ(fw().pool_blocks().size(), expected_blocks);
    // No seed byte in memory given back: blocks are zero beyond a previous table's count.
    for (const fake_uefi::FreedBlock& block : freed) {
      // A freed earlier table may keep its count in the first 4 bytes, which is no secret. Any
      // other block, such as an abandoned new record, must be zero from its first byte.
      size_t from = block.address == fake_uefi::physical(previous) ? 4 : 0;
      for (size_t i = from; i < block.bytes.size(); ++i) ASSERT_EQ(block.bytes[i], 0) << "freed byte " << i;
    }
    const int allocations = fw().call_count("AllocatePool");
    const bool allocation_failed = c.fail_service && std::string(c.fail_service) == "AllocatePool";
    // A refused request has allocation 0 in its row but is still one call, hence the second
    // condition. More than one call would mean that the record is built in pieces or through a
    // scratch buffer.
    EXPECT_EQ(allocations, c.allocation || allocation_failed ? 1 : 0);
    EXPECT_TRUE(fw().violations.empty());
  }
}

TEST_F(RandomSeed, QuietSuppressesTheWarnings) {
  // The reset in the fixture restores this global, so the setting does not leak into other tests.
  message_threshold = 4;  // as "quiet" sets it
  FakeRng& rng = fake_uefi::enable_rng(fw());
  rng.raw_status = EFI_DEVICE_ERROR;
  // With an earlier table a failure gives two warnings, so this proves that both are held back.
  // The status is still returned to the caller.
  install_previous(4);
  EXPECT_EQ(publish_random_seed(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(messages().empty());
}

// A variable whose size would carry the record past 4 GiB: the size saturates and the
// allocation of 0xffffffff bytes is asked for (and refused), nothing is read or deleted.
TEST_F(RandomSeed, RecordSizeSaturates) {
  fake_uefi::enable_rng(fw());
  fw().set_variable(u"RandomSeed", seed_guid, nv_bs_rt, {1, 2, 3});
  static UINTN reported;
  // 0xfffffff0 + 4 + 32 is 0x100000014. Cut to 32 bits that would be a request for 20 bytes, far
  // too small for the variable. The value is assigned apart from the declaration because a static
  // is initialized only once.
  reported = 0xfffffff0u;
  // A lambda without captures converts to the plain function pointer the table needs; that is why
  // the values it shares with the test are static.
  fw().runtime_services()->GetVariable = [](const CHAR16*, const EFI_GUID*, UINT32*, UINTN* size,
                                            void*) -> EFI_STATUS {
    fake_uefi::Firmware& f = fake_uefi::Firmware::current();
    EFI_STATUS s;
    // enter() keeps the replacement in the call log and lets an injected failure through. The
    // check for exactly one GetVariable call depends on it.
    if (f.enter("GetVariable", &s)) return s;
    *size = reported;
    return f.leave(EFI_BUFFER_TOO_SMALL);
  };
  static UINTN asked;
  asked = 0;
  // This replacement does not go through the log, so the requested size is noted in asked instead.
  fw().boot_services()->AllocatePool = [](EFI_MEMORY_TYPE, UINTN size, void**) -> EFI_STATUS {
    asked = size;
    return EFI_OUT_OF_RESOURCES;
  };
  EXPECT_EQ(publish_random_seed(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(asked, 0xffffffffu);
  // One call is the size query alone: the variable was not read after the allocation was refused.
  EXPECT_EQ(fw().call_count("GetVariable"), 1);
  EXPECT_EQ(messages(), std::vector<std::string>{no_memory});
}

// A read that claims more bytes than its buffer: not believed, zeroed, the variable stays.
TEST_F(RandomSeed, OverlongVariableReadIsRefused) {
  fw().set_variable(u"RandomSeed", seed_guid, nv_bs_rt, pattern(16, 0x40));
  static int reads;
  reads = 0;
  fw().runtime_services()->GetVariable = [](const CHAR16*, const EFI_GUID*, UINT32*, UINTN* size,
                                            void* data) -> EFI_STATUS {
    // The first call is the size query and says 16. The read then fills the buffer with nonzero
    // bytes before it claims 4096, so memory that was not wiped would show up below.
    if (reads++ == 0) {
      *size = 16;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memset(data, 0x77, *size);
    *size = 4096;  // more than the buffer held
    return EFI_SUCCESS;
  };
  std::vector<fake_uefi::FreedBlock>& freed = fake_uefi::watch_freed_pool(fw());
  // The device reports success, yet the step fails: the overlong claim is turned into
  // EFI_BUFFER_TOO_SMALL, and there is no other source to fall back on.
  EXPECT_EQ(publish_random_seed(), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(messages(), std::vector<std::string>{nothing});
  EXPECT_EQ(fw().table(seed_guid), nullptr);
  EXPECT_EQ(fw().call_count("SetVariable"), 0);
  ASSERT_EQ(freed.size(), 1u);
  // 4 bytes of count and 16 of variable make 20, and all of them must be zero when the block is
  // freed.
  EXPECT_EQ(freed[0].bytes, std::vector<uint8_t>(20, 0));
  EXPECT_TRUE(fw().pool_blocks().empty());
}

// Every firmware call failing in turn: the result is either a record holding what was
// gathered or nothing new; nothing else stays allocated and freed memory holds no seed.
TEST_F(RandomSeed, FaultSweep) {
  // Does not reset the firmware itself. The first use relies on the one the fixture built; the
  // loop has to call reset_firmware() before it.
  auto arrange = [this]() {
    fake_uefi::enable_rng(fw());
    fw().set_variable(u"RandomSeed", seed_guid, nv_bs_rt, pattern(24, 0x40));
    install_previous(8);
  };
  arrange();
  ASSERT_EQ(publish_random_seed(), EFI_SUCCESS);
  const size_t total = fw().calls().size();
  // Makes sure that the sweep has enough calls to be worth something, in case the step begins to
  // give up early.
  ASSERT_GE(total, 6u);
  // Starts at 1 because fail_call_number() counts calls from 1, while the log is indexed from 0.
  for (size_t k = 1; k <= total; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    reset_firmware();
    arrange();
    uint8_t* previous = static_cast<uint8_t*>(fw().table(seed_guid));
    std::vector<fake_uefi::FreedBlock>& freed = fake_uefi::watch_freed_pool(fw());
    fw().fail_call_number(static_cast<int>(k), EFI_DEVICE_ERROR);
    EFI_STATUS status = publish_random_seed();
    // Read from the log only after the run, as the failing call is not in it before. It names the
    // failure in the trace and picks out the FreePool case below.
    const std::string service = fw().calls()[k - 1].service;
    SCOPED_TRACE(service);
    auto* table = static_cast<uint8_t*>(fw().table(seed_guid));
    if (status == EFI_SUCCESS) {
      ASSERT_NE(table, previous);
      const uint32_t count = handoff::u32_at(table, 0);
      EXPECT_GT(count, 0u);
      // Less or equal, because a source that failed leaves its share of the block unused.
      EXPECT_LE(4 + count, fw().pool_blocks().at(table).size);
      // The previous table was taken over and freed, unless freeing it was the failed call.
      EXPECT_EQ(fw().pool_blocks().size(), service == "FreePool" ? 2u : 1u);
    } else {
      EXPECT_EQ(table, previous);
      EXPECT_EQ(fw().pool_blocks().size(), 1u);  // the previous table only
      EXPECT_FALSE(messages().empty());
      // Holds for each failing call because arrange() installs an earlier table, so a failed step
      // always has one to retain.
      EXPECT_EQ(messages().back(), retaining);
    }
    for (const fake_uefi::FreedBlock& block : freed) {
      size_t from = block.address == fake_uefi::physical(previous) ? 4 : 0;
      for (size_t i = from; i < block.bytes.size(); ++i) ASSERT_EQ(block.bytes[i], 0);
    }
  }
}

TEST_F(RandomSeed, RngProtocolFillUsesTheDefaultAlgorithm) {
  uint8_t buffer[8] = {};
  // Without the protocol the caller gets EFI_NOT_FOUND, which it can tell from a generator that is
  // present but fails.
  EXPECT_EQ(rng_protocol_fill(sizeof buffer, buffer), EFI_NOT_FOUND);
  FakeRng& rng = fake_uefi::enable_rng(fw());
  EXPECT_EQ(rng_protocol_fill(sizeof buffer, buffer), EFI_SUCCESS);
  // Exactly one request, and not the raw algorithm that publish_random_seed() asks for first.
  EXPECT_EQ(rng.requests, std::vector<std::string>{"default"});
  EXPECT_EQ(buffer[0], 0xa0);
  rng.default_status = EFI_DEVICE_ERROR;
  // The status of the generator is passed on unchanged, with no further attempt.
  EXPECT_EQ(rng_protocol_fill(sizeof buffer, buffer), EFI_DEVICE_ERROR);
}

}  // namespace
