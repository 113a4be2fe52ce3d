// The TPM event log hand-off: which protocol and format are asked, how the copied log is sized
// (TCG 1.2 and crypto-agile last events, the Spec ID checks), the final-events walk, what
// the record holds, and the firmware's answers that are not believed.
#include "stub/tpm_log.h"

#include <map>

#include "handoff_fixture.h"

namespace {

using fake_uefi::EventLogAnswer;

// The numbers are the algorithm identifiers that stand before each digest. SHA-384 is put into no
// Spec ID list here, so a digest with its identifier has a size the reader cannot look up.
constexpr uint16_t sha1 = 0x0004, sha256 = 0x000b, sha384 = 0x000c;
constexpr uint32_t sha1_size = 20, sha256_size = 32;

// Appends the lowest byte first, as the log stores its integers: 0x80000001 becomes 01 00 00 80,
// whatever the byte order of the machine that runs the test.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// An event log being built: its bytes and where each event starts.
struct Log {
  std::vector<uint8_t> bytes;
  // One offset per event in the order added. In a crypto-agile log starts[0] is the Spec ID event
  // and starts[1] the first event behind it.
  std::vector<size_t> starts;

  // TCG_PCR_EVENT: PCR, type, SHA-1 digest, EventSize, data.
  Log& tcg12(uint32_t pcr, uint32_t type, const std::vector<uint8_t>& data, uint8_t digest = 0x5a,
             std::optional<uint32_t> stated_size = {}) {
    // The offset has to be taken before anything is appended, because it must point at the first
    // byte of the event.
    starts.push_back(bytes.size());
    put_u32(bytes, pcr);
    put_u32(bytes, type);
    // The digest is 20 equal bytes, which makes the header 4 + 4 + 20 + 4 = 32 bytes. An event
    // with 10 bytes of data therefore takes 42.
    bytes.insert(bytes.end(), 20, digest);
    // A stated size changes only the number in the header; the bytes that follow are still those
    // of data. This is how an event can claim more than the log holds.
    put_u32(bytes, stated_size.value_or(static_cast<uint32_t>(data.size())));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  // The Spec ID event of a crypto-agile log listing these {algorithm, digest size} pairs.
  Log& spec_id(const std::vector<std::pair<uint16_t, uint16_t>>& algorithms,
               const char* signature = "Spec ID Event03", std::optional<uint32_t> stated_count = {}) {
    // Takes the 15 characters and the terminating NUL, so a signature passed here must have
    // exactly that length; a shorter literal would be read past its end.
    std::vector<uint8_t> data(signature, signature + 16);
    put_u32(data, 0);                         // platform class
    data.insert(data.end(), {0, 2, 0, 2});    // version minor, major, errata, uintn size
    // A stated count can exceed the pairs that follow. With the true count of two the data is 16 +
    // 4 + 4 + 4 + 8 + 1 = 37 bytes and the whole event 69.
    put_u32(data, stated_count.value_or(static_cast<uint32_t>(algorithms.size())));
    for (auto [id, size] : algorithms) {
      put_u16(data, id);
      put_u16(data, size);
    }
    data.push_back(0);  // vendor info size
    // PCR 0, type 3 and an all-zero digest mark the event as a Spec ID event. It is written in the
    // TCG 1.2 layout although the events after it are not.
    return tcg12(0, 3, data, 0);
  }
  // TCG_PCR_EVENT2 with digests of the given algorithms and sizes.
  Log& agile(uint32_t pcr, uint32_t type, const std::vector<std::pair<uint16_t, uint32_t>>& digests,
             const std::vector<uint8_t>& data, std::optional<uint32_t> stated_size = {}) {
    starts.push_back(bytes.size());
    put_u32(bytes, pcr);
    put_u32(bytes, type);
    // The event stores how many digests it has but not how long each one is. A reader needs the
    // sizes from the Spec ID event to find EventSize behind them.
    put_u32(bytes, static_cast<uint32_t>(digests.size()));
    for (auto [id, size] : digests) {
      put_u16(bytes, id);
      // Fills each digest with the low byte of its identifier, 0x04 for SHA-1 and 0x0b for
      // SHA-256, so the two can be told apart in a dump.
      bytes.insert(bytes.end(), size, static_cast<uint8_t>(id));
    }
    put_u32(bytes, stated_size.value_or(static_cast<uint32_t>(data.size())));
    bytes.insert(bytes.end(), data.begin(), data.end());
    return *this;
  }
  // Needs at least one event; on an empty log back() would be undefined.
  size_t last() const { return starts.back(); }
  // The address of the vector's own buffer. Adding another event may move that buffer, so ask for
  // it only once the log is complete, and keep the Log alive while the stub reads it.
  uint64_t location() const { return fake_uefi::physical(bytes.data()); }
  // Firmware reports where the last event starts, not where the log ends. The stub has to work out
  // that event's length itself, which is what most rows below vary.
  uint64_t last_entry() const { return location() + last(); }
};

// The bytes count up from first, so a copy that is shifted or cut differs from the original.
std::vector<uint8_t> data(size_t n, uint8_t first = 0x30) {
  std::vector<uint8_t> d;
  for (size_t i = 0; i < n; ++i) d.push_back(static_cast<uint8_t>(first + i));
  return d;
}

// The same two algorithms twice, because the Spec ID event stores digest sizes in 16 bits while
// agile() takes them as 32-bit counts.
const std::vector<std::pair<uint16_t, uint16_t>> two_banks = {{sha1, sha1_size}, {sha256, sha256_size}};
const std::vector<std::pair<uint16_t, uint32_t>> two_digests = {{sha1, sha1_size}, {sha256, sha256_size}};

// A final-events table: Version, NumberOfEvents (64 bits), then events.
std::vector<uint8_t> final_table(uint64_t number, const std::vector<uint8_t>& events) {
  std::vector<uint8_t> t;
  put_u32(t, 1);
  put_u32(t, 0);
  // The 64-bit count goes in as low word, then high word. For 0x100000001 both words are 1, so a
  // reader of the low word alone sees one event. The events start at offset 16.
  put_u32(t, static_cast<uint32_t>(number));
  put_u32(t, static_cast<uint32_t>(number >> 32));
  t.insert(t.end(), events.begin(), events.end());
  return t;
}

class TpmLog : public handoff::HandoffTest {
 protected:
  // Null while no table is installed under this GUID, which expect_nothing_published() relies on.
  const uint8_t* record() const { return static_cast<const uint8_t*>(firmware->table(event_log_handoff_guid)); }
  // The record's header and log, checked against its pool block.
  void expect_record(uint8_t format, const std::vector<uint8_t>& log, uint32_t final_size) {
    const uint8_t* r = record();
    ASSERT_NE(r, nullptr);
    // at() throws for an unknown key, so the address is first checked to be a live pool block. A
    // failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_EQ(fw().pool_blocks().count(const_cast<uint8_t*>(r)), 1u);
    const fake_uefi::PoolBlock& block = fw().pool_blocks().at(const_cast<uint8_t*>(r));
    EXPECT_EQ(block.type, EfiACPIReclaimMemory);
    // The 12 extra bytes are a 9-byte header (log size, final-events size, format) and 3 bytes
    // behind the log. A 118-byte log gives a block of 130.
    EXPECT_EQ(block.size, log.size() + 12);
    EXPECT_EQ(handoff::u32_at(r, 0), log.size());
    EXPECT_EQ(handoff::u32_at(r, 4), final_size);
    EXPECT_EQ(r[8], format);
    EXPECT_EQ(std::vector<uint8_t>(r + 9, r + 9 + log.size()), log);
    // The 3 bytes behind the log belong to the block as well and must be zero, not whatever the
    // pool memory held before.
    EXPECT_EQ(std::vector<uint8_t>(r + 9 + log.size(), r + 12 + log.size()), std::vector<uint8_t>(3, 0));
    EXPECT_EQ(fw().pool_blocks().size(), 1u) << "the record is all that stays allocated";
  }
  void expect_nothing_published() {
    EXPECT_EQ(record(), nullptr);
    // Also catches a block that was allocated and then not freed when publishing failed.
    EXPECT_TRUE(fw().pool_blocks().empty());
  }
};

// The expected copy when the last event is left out: everything before offset n, which must not
// exceed the log's size.
std::vector<uint8_t> prefix(const Log& log, size_t n) { return {log.bytes.begin(), log.bytes.begin() + n}; }

// What firmware answers and what the record must then hold.
struct LogCase {
  const char* what;
  // TCG2 is present unless a row says otherwise, so the CC rows have to switch it off.
  bool tcg2 = true, cc = false;
  // Keyed by the format asked for. The first row answers format 1 only and counts on the request
  // for format 2 failing.
  std::map<uint32_t, EventLogAnswer> tcg2_answers = {};
  EventLogAnswer cc_answer = {};
  // Null installs no table. The row only points at the bytes, so the vectors are declared ahead of
  // the table and outlive the loop.
  const std::vector<uint8_t>* tcg2_final = nullptr;
  const std::vector<uint8_t>* cc_final = nullptr;
  // Expected:
  std::vector<uint32_t> formats_asked = {};
  bool cc_asked = false;
  bool published = false;
  uint8_t format = 0;
  std::vector<uint8_t> log = {};
  uint32_t final_size = 0;
};

TEST_F(TpmLog, ProtocolsFormatsSizesAndFinalEvents) {
  Log tcg12;
  // The events take 42, 39 and 37 bytes. The last starts at 81 and the whole log is 118 bytes, all
  // of which the copy must have.
  tcg12.tcg12(0, 8, data(10)).tcg12(7, 0x80000001, data(7)).tcg12(4, 13, data(5));
  Log agile;
  agile.spec_id(two_banks).agile(9, 6, two_digests, data(9)).agile(9, 6, two_digests, data(13));
  // PCR, type and digest count are 12 bytes, then come two digests with their 2-byte identifiers,
  // EventSize and the data: 12 + 22 + 34 + 4 + 13 = 85.
  const uint32_t last_agile = 12 + (2 + 20) + (2 + 32) + 4 + 13;
  // Checks the builder against a sum written out by hand, so that a mistake in agile() does not
  // pass unnoticed into the expected logs.
  ASSERT_EQ(agile.bytes.size() - agile.last(), last_agile);
  Log one_digest;  // the Spec ID event lists two algorithms, the last event carries one
  one_digest.spec_id(two_banks).agile(9, 6, two_digests, data(3)).agile(9, 6, {{sha256, 32}}, data(4));
  Log unknown_algorithm;
  unknown_algorithm.spec_id(two_banks).agile(9, 6, {{sha1, 20}, {sha384, 48}}, data(4));
  Log bad_signature;
  bad_signature.spec_id(two_banks, "Spec ID Event02").agile(9, 6, two_digests, data(4));
  Log digest_not_zero;  // a Spec ID event whose digest is not all zero
  digest_not_zero.spec_id(two_banks);
  // The digest starts at offset 8, so this is its last byte. A check that stopped one byte early
  // would still take the event for a Spec ID event.
  digest_not_zero.bytes[8 + 19] = 1;
  digest_not_zero.agile(9, 6, two_digests, data(4));
  Log first_in_pcr1;  // a Spec ID event in the wrong PCR
  first_in_pcr1.spec_id(two_banks);
  // The lowest byte of the PCR field, which turns PCR 0 into PCR 1 and leaves the rest of the
  // event valid.
  first_in_pcr1.bytes[0] = 1;
  first_in_pcr1.agile(9, 6, two_digests, data(4));
  Log type_and_size_zero;
  // The digests are well formed; only type and size are zero. The event is therefore refused for
  // those two fields and not for its digests.
  type_and_size_zero.spec_id(two_banks).agile(9, 0, two_digests, {});
  Log only_spec_id;
  // With a single event the last entry equals the location, so no byte of the log lies before the
  // last event and the expected copy is empty.
  only_spec_id.spec_id(two_banks);

  // Final events checked against the Spec ID event of the copy.
  Log finals;
  finals.spec_id(two_banks).agile(9, 6, two_digests, data(20)).agile(9, 6, two_digests, data(1));
  // The final-events table has no Spec ID event of its own, so the slice begins at the second
  // event. Its digest sizes come from the main log.
  const std::vector<uint8_t> final_events(finals.bytes.begin() + finals.starts[1], finals.bytes.end());
  // The two events take 72 + 20 = 92 and 72 + 1 = 73 bytes, 165 together; final_first is the 92.
  const uint32_t final_two = static_cast<uint32_t>(final_events.size());
  const uint32_t final_first = static_cast<uint32_t>(finals.starts[2] - finals.starts[1]);
  Log stop;  // a valid event, then one of type 0 and size 0, then a valid one
  stop.spec_id(two_banks).agile(9, 6, two_digests, data(20)).agile(9, 0, two_digests, {}).agile(9, 6, two_digests, data(1));
  const std::vector<uint8_t> stopping_events(stop.bytes.begin() + stop.starts[1], stop.bytes.end());
  // This table and the next four hold the same 165 bytes of events and differ only in the count,
  // so a different final-events size can come from nothing but how the count is read.
  const std::vector<uint8_t> finals_two = final_table(2, final_events);
  const std::vector<uint8_t> finals_one = final_table(1, final_events);
  const std::vector<uint8_t> finals_none = final_table(0, final_events);
  const std::vector<uint8_t> finals_negative = final_table(0x80000000u, final_events);
  const std::vector<uint8_t> finals_high_bits = final_table(0x100000001ull, final_events);
  const std::vector<uint8_t> finals_stop = final_table(3, stopping_events);

  const EventLogAnswer refused = {EFI_UNSUPPORTED, 0, 0};
  // Reads both addresses when it is called, so the logs must not grow after the table below has
  // been built.
  auto answer = [](const Log& log) { return EventLogAnswer{EFI_SUCCESS, log.location(), log.last_entry()}; };

  // Leaving out the last event does not by itself drop the final events: the row with one digest
  // still expects 165, because its Spec ID event is valid, while a wrong signature gives 0. The CC
  // row also installs the TCG2 table, with two events, and expects the 92 bytes of the CC one.
  const LogCase cases[] = {
      {.what = "TCG 1.2 only: the format-2 call fails, format 1 up to the last event's data",
       .tcg2_answers = {{1, answer(tcg12)}}, .tcg2_final = &finals_two, .formats_asked = {2, 1},
       .published = true, .format = 1, .log = tcg12.bytes, .final_size = 0},
      {.what = "crypto-agile: SHA-1 and SHA-256 digests of the last event", .tcg2_answers = {{2, answer(agile)}},
       .formats_asked = {2}, .published = true, .format = 2, .log = agile.bytes},
      {.what = "crypto-agile with two final events", .tcg2_answers = {{2, answer(agile)}},
       .tcg2_final = &finals_two, .formats_asked = {2}, .published = true, .format = 2, .log = agile.bytes,
       .final_size = final_two},
      {.what = "final events: NumberOfEvents 0", .tcg2_answers = {{2, answer(agile)}}, .tcg2_final = &finals_none,
       .formats_asked = {2}, .published = true, .format = 2, .log = agile.bytes},
      {.what = "final events: only the low 32 bits count", .tcg2_answers = {{2, answer(agile)}},
       .tcg2_final = &finals_high_bits, .formats_asked = {2}, .published = true, .format = 2, .log = agile.bytes,
       .final_size = final_first},
      {.what = "final events: a count below 1 as a signed number walks nothing",
       .tcg2_answers = {{2, answer(agile)}}, .tcg2_final = &finals_negative, .formats_asked = {2},
       .published = true, .format = 2, .log = agile.bytes},
      {.what = "final events: the walk ends at an event of size 0", .tcg2_answers = {{2, answer(agile)}},
       .tcg2_final = &finals_stop, .formats_asked = {2}, .published = true, .format = 2, .log = agile.bytes,
       .final_size = final_first},
      {.what = "final events: only NumberOfEvents are walked", .tcg2_answers = {{2, answer(agile)}},
       .tcg2_final = &finals_one, .formats_asked = {2}, .published = true, .format = 2, .log = agile.bytes,
       .final_size = final_first},
      {.what = "Spec ID lists two algorithms, the last event has one digest: it is left out",
       .tcg2_answers = {{2, answer(one_digest)}}, .tcg2_final = &finals_two, .formats_asked = {2},
       .published = true, .format = 2, .log = prefix(one_digest, one_digest.last()), .final_size = final_two},
      {.what = "a digest algorithm missing from the Spec ID event", .tcg2_answers = {{2, answer(unknown_algorithm)}},
       .formats_asked = {2}, .published = true, .format = 2, .log = prefix(unknown_algorithm, unknown_algorithm.last())},
      {.what = "wrong Spec ID signature: last event left out, final-events size 0",
       .tcg2_answers = {{2, answer(bad_signature)}}, .tcg2_final = &finals_two, .formats_asked = {2},
       .published = true, .format = 2, .log = prefix(bad_signature, bad_signature.last())},
      {.what = "Spec ID event with a digest that is not zero", .tcg2_answers = {{2, answer(digest_not_zero)}},
       .tcg2_final = &finals_two, .formats_asked = {2}, .published = true, .format = 2,
       .log = prefix(digest_not_zero, digest_not_zero.last())},
      {.what = "Spec ID event outside PCR 0", .tcg2_answers = {{2, answer(first_in_pcr1)}},
       .formats_asked = {2}, .published = true, .format = 2, .log = prefix(first_in_pcr1, first_in_pcr1.last())},
      {.what = "last event of type 0 and size 0", .tcg2_answers = {{2, answer(type_and_size_zero)}},
       .formats_asked = {2}, .published = true, .format = 2,
       .log = prefix(type_and_size_zero, type_and_size_zero.last())},
      {.what = "the Spec ID event is the last event: an empty copy",
       .tcg2_answers = {{2, answer(only_spec_id)}}, .tcg2_final = &finals_two, .formats_asked = {2},
       .published = true, .format = 2, .log = {}},
      {.what = "last entry 0: log size 0, format still set, final events not validated",
       .tcg2_answers = {{2, {EFI_SUCCESS, agile.location(), 0}}}, .tcg2_final = &finals_two,
       .formats_asked = {2}, .published = true, .format = 2, .log = {}},
      {.what = "format 2 gives location 0: format 1 is asked",
       .tcg2_answers = {{2, {EFI_SUCCESS, 0, 0}}, {1, answer(tcg12)}}, .formats_asked = {2, 1},
       .published = true, .format = 1, .log = tcg12.bytes},
      {.what = "TCG2 present but both calls fail: CC is never asked", .cc = true,
       .tcg2_answers = {{2, refused}, {1, refused}}, .cc_answer = answer(agile), .formats_asked = {2, 1}},
      {.what = "TCG2 format 1 gives location 0", .tcg2_answers = {{1, {EFI_SUCCESS, 0, 0}}}, .formats_asked = {2, 1}},
      {.what = "CC only: format 2 with the CC final-events table", .tcg2 = false, .cc = true,
       .cc_answer = answer(agile), .tcg2_final = &finals_two, .cc_final = &finals_one, .cc_asked = true,
       .published = true, .format = 2, .log = agile.bytes, .final_size = final_first},
      {.what = "CC GetEventLog fails", .tcg2 = false, .cc = true, .cc_answer = refused, .cc_asked = true},
      {.what = "CC gives location 0", .tcg2 = false, .cc = true, .cc_answer = {EFI_SUCCESS, 0, 0}, .cc_asked = true},
      {.what = "no protocol at all", .tcg2 = false},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row starts on new firmware, so protocols, tables and call counts of the row before
    // cannot leak in. Everything below must be set up after this.
    reset_firmware();
    fake_uefi::Tcg2EventLogs* logs = nullptr;
    // Stays null in the rows without TCG2, where there is no list of formats to compare.
    if (c.tcg2) {
      logs = &fake_uefi::serve_tcg2_event_logs(fw());
      logs->by_format = c.tcg2_answers;
    }
    if (c.cc) {
      fake_uefi::FakeCc& cc = fw().enable_cc();
      cc.event_log_status = c.cc_answer.status;
      cc.event_log_location = c.cc_answer.location;
      cc.event_log_last_entry = c.cc_answer.last_entry;
    }
    // A row may install both final-events tables, to show that the one belonging to the answering
    // protocol is used.
    if (c.tcg2_final) fw().set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t*>(c.tcg2_final->data()));
    if (c.cc_final) fw().set_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t*>(c.cc_final->data()));

    find_tpm_event_log();

    if (logs) {
      EXPECT_EQ(logs->formats_asked, c.formats_asked);
    }
    // In the row where TCG2 is present but refuses twice, CC is installed with a good log and the
    // count must still be 0.
    EXPECT_EQ(calls_of("Cc.GetEventLog"), c.cc_asked ? 1 : 0);
    // No row prints anything, not even those where no log is found.
    EXPECT_TRUE(messages().empty());
    if (c.published) {
      expect_record(c.format, c.log, c.final_size);
    } else {
      expect_nothing_published();
      // Stricter than an empty pool: without a log the stub must not even try to allocate.
      EXPECT_EQ(calls_of("AllocatePool"), 0);
    }
    EXPECT_TRUE(fw().violations.empty());
  }
}

// Locations, last entries and sizes that firmware reports but that cannot be a log the stub
// can copy: nothing is copied from outside the log, and no size wraps.
TEST_F(TpmLog, FirmwareAnswersThatAreNotBelieved) {
  Log tcg12;
  tcg12.tcg12(0, 8, data(10)).tcg12(7, 1, data(7));
  Log huge12;  // the last event states an EventSize that carries the log past 4 GiB
  // The first event ends at 42 and the last header at 74. Adding 0xfffffff0 in 32 bits would wrap
  // to 58, a size that looks plausible, so the expected copy stops at 42.
  huge12.tcg12(0, 8, data(10)).tcg12(7, 1, data(4), 0x5a, 0xfffffff0u);
  Log huge_agile;
  // Here 69 bytes of Spec ID event, 72 of header and digests and 0xffffffff would wrap to 140 in
  // 32 bits.
  huge_agile.spec_id(two_banks).agile(9, 6, two_digests, data(4), 0xffffffffu);
  Log overlong_table;  // the Spec ID event claims more algorithms than the bytes before the last event hold
  // At 4 bytes a pair, 0x40000000 pairs need exactly 4 GiB, which is 0 in 32 bits. A bounds check
  // on the wrapped product would let the table through.
  overlong_table.spec_id(two_banks, "Spec ID Event03", 0x40000000u).agile(9, 6, two_digests, data(4));

  struct Row {
    const char* what;
    EventLogAnswer answer;
    bool published;
    std::vector<uint8_t> log;
  };
  // In the second row the distance is 4 GiB + 32. Cut to 32 bits it would be 32, the size of one
  // TCG 1.2 header, and look like a valid short log.
  const Row rows[] = {
      {"last entry before the location", {EFI_SUCCESS, tcg12.location() + 8, tcg12.location()}, false, {}},
      {"last entry 4 GiB past the location", {EFI_SUCCESS, tcg12.location(), tcg12.location() + (1ull << 32) + 32},
       false, {}},
      {"TCG 1.2 EventSize that wraps: the last event is left out", {EFI_SUCCESS, huge12.location(), huge12.last_entry()},
       true, prefix(huge12, huge12.last())},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    reset_firmware();
    // Only format 1 has an answer, so these rows are reached after the request for format 2 has
    // given nothing.
    fake_uefi::serve_tcg2_event_logs(fw()).by_format = {{1, r.answer}};
    find_tpm_event_log();
    if (r.published) {
      expect_record(1, r.log, 0);
    } else {
      expect_nothing_published();
      EXPECT_EQ(calls_of("AllocatePool"), 0);
    }
    EXPECT_TRUE(messages().empty());
  }
  // Kept apart from the rows above because they are served as format 2 and must give a record of
  // that format.
  const Row agile_rows[] = {
      {"crypto-agile EventSize that wraps: the last event is left out",
       {EFI_SUCCESS, huge_agile.location(), huge_agile.last_entry()}, true, prefix(huge_agile, huge_agile.last())},
      {"Spec ID algorithm table running past the known log: not read, not valid",
       {EFI_SUCCESS, overlong_table.location(), overlong_table.last_entry()}, true,
       prefix(overlong_table, overlong_table.last())},
  };
  for (const Row& r : agile_rows) {
    SCOPED_TRACE(r.what);
    reset_firmware();
    fake_uefi::serve_tcg2_event_logs(fw()).by_format = {{2, r.answer}};
    find_tpm_event_log();
    // No final-events table is installed in this test, so the final size is 0 in every row.
    expect_record(2, r.log, 0);
  }
}

TEST_F(TpmLog, LogBeyondTheAddressSpaceIsNotCopied) {
  if (sizeof(void*) != 4) GTEST_SKIP() << "every 64-bit address is reachable here";
  // Cut to 32 bits the location would become 0x1000, an address that has nothing to do with the
  // log. The stub has to give up before it reads there.
  fake_uefi::serve_tcg2_event_logs(fw()).by_format = {{2, {EFI_SUCCESS, 0x100001000ull, 0x100001100ull}}};
  find_tpm_event_log();
  expect_nothing_published();
}

// Every firmware call of the step failing in turn, on a crypto-agile log with final events
// and a TCG 1.2 log behind it: what is published, what is printed, what stays allocated.
TEST_F(TpmLog, FaultSweep) {
  Log agile;
  agile.spec_id(two_banks).agile(9, 6, two_digests, data(9));
  Log tcg12;
  tcg12.tcg12(0, 8, data(10));
  Log finals;
  finals.spec_id(two_banks).agile(9, 6, two_digests, data(20));
  const std::vector<uint8_t> final_events(finals.bytes.begin() + finals.starts[1], finals.bytes.end());
  const std::vector<uint8_t> table = final_table(1, final_events);
  // Called again after each reset, since new firmware knows neither the logs nor the table. The
  // vectors it points to live in the test body and stay valid.
  auto arrange = [&]() {
    fake_uefi::serve_tcg2_event_logs(fw()).by_format = {{2, {EFI_SUCCESS, agile.location(), agile.last_entry()}},
                                             {1, {EFI_SUCCESS, tcg12.location(), tcg12.last_entry()}}};
    fw().set_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t*>(table.data()));
  };
  struct Outcome {
    int format;  // 0: nothing published
    std::vector<std::string> messages;
  };
  // Keys are the service name and which call to it this is. When the request for format 2 fails,
  // the TCG 1.2 log is published instead, so that fault still ends with a record.
  const std::map<std::string, Outcome> expected = {
      {"LocateProtocol#1", {0, {}}},  // then CC is looked for, and absent
      {"Tcg2.GetEventLog#1", {1, {}}},
      {"AllocatePool#1", {0, {"ERROR: Unable to allocate memory for event log"}}},
      {"InstallConfigurationTable#1", {0, {}}},
  };
  // The run without a fault comes first. Its list of calls decides which faults are tried.
  arrange();
  find_tpm_event_log();
  ASSERT_NE(record(), nullptr);
  const std::vector<std::string> keys = fw().call_keys();
  // Together with the lookup below this makes the table complete: a firmware call added to the
  // step fails the test until its outcome is written down.
  ASSERT_EQ(keys.size(), expected.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    auto it = expected.find(keys[i]);
    ASSERT_NE(it, expected.end()) << "no expectation for this call";
    reset_firmware();
    arrange();
    // Calls are numbered from 1, hence i + 1. Up to the fault the run repeats the clean one, so
    // this number hits the call named by keys[i].
    fw().fail_call_number(static_cast<int>(i + 1), EFI_DEVICE_ERROR);
    find_tpm_event_log();
    EXPECT_EQ(messages(), it->second.messages);
    if (it->second.format == 1) {
      // Final size 0 although the final-events table is installed: a TCG 1.2 log has no Spec ID
      // event to give the digest sizes.
      expect_record(1, tcg12.bytes, 0);
    } else {
      // For the failed table install this means the record was allocated and filled, then freed
      // again without a message.
      expect_nothing_published();
    }
    EXPECT_TRUE(fw().violations.empty());
  }
}

}  // namespace
