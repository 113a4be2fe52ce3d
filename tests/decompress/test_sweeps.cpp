// Truncation and bit-flip sweeps against liblzma: the decoder never accepts what liblzma
// rejects, agrees with it on what both accept, never writes past the bound and never reads
// past the input (AddressSanitizer watches the byte behind it).
#include <gtest/gtest.h>

#include <random>

#include "tests/decompress/decoder_harness.h"
#include "tests/decompress/xz_builder.h"

namespace xz_test {
namespace {

struct sweep_stream {
  const char* name;
  bytes stream;
  size_t size;  // decoded
};

std::vector<sweep_stream> sweep_streams() {
  std::vector<sweep_stream> out;
  bytes arm = arm_code_bytes(6000, 60);
  bytes text = text_bytes(5000, 61);
  bytes noise = random_bytes(700, 62);
  out.push_back({"arm + lzma2, crc32", liblzma_stream(arm, true, LZMA_CHECK_CRC32, {6, 65536}), arm.size()});
  // Without a check value only the decoder's own tests can catch damage.
  out.push_back({"lzma2, no check, 4 KiB dictionary", liblzma_stream(text, false, LZMA_CHECK_NONE, {6, 4096}), text.size()});
  stream_builder s;
  s.check = 0;
  block_spec a;
  a.data = noise;  // an uncompressed chunk
  a.compressed_size_field = false;
  block_spec b;
  b.data = text_bytes(1500, 63);
  b.uncompressed_size_field = false;
  b.arm_filter = true;
  b.lzma2 = {1, 4096, 0, 2, 2};
  s.blocks = {a, b};
  bytes expected;
  out.push_back({"two blocks, no check", s.build(&expected), expected.size()});
  return out;
}

bool liblzma_rejects(lzma_ret r) {
  return r == LZMA_DATA_ERROR || r == LZMA_BUF_ERROR || r == LZMA_FORMAT_ERROR || r == LZMA_OPTIONS_ERROR;
}

void compare_with_liblzma(const bytes& input, uint32_t bound, size_t& ours_accepted, size_t& only_liblzma_accepted) {
  run_result ours = run_decoder(input, bound);
  oracle_result theirs = run_liblzma(input, bound);
  ASSERT_TRUE(ours.guard_intact) << "wrote past the bound";
  ASSERT_TRUE(ours.heap_empty);
  ASSERT_TRUE(ours.result == 0 || ours.messages == 1);
  if (ours.result == 0) {
    ++ours_accepted;
    ASSERT_EQ(theirs.ret, LZMA_OK) << "accepted a stream liblzma rejects (" << theirs.ret << ")";
    ASSERT_TRUE(std::equal(theirs.output.begin(), theirs.output.end(), ours.output.begin()));
    ASSERT_TRUE(std::all_of(ours.output.begin() + static_cast<long>(theirs.output.size()), ours.output.end(),
                            [](uint8_t v) { return v == 0; }));
  } else if (!liblzma_rejects(theirs.ret)) {
    ++only_liblzma_accepted;  // refusals of settings liblzma supports (CRC64, other filters)
    ASSERT_NE(ours.message, corrupt) << "liblzma decodes it: it is not corrupt";
  }
}

TEST(DecoderSweep, EveryTruncationIsCorrupt) {
  for (const sweep_stream& s : sweep_streams()) {
    SCOPED_TRACE(s.name);
    for (size_t cut = 0; cut < s.stream.size(); ++cut) {
      bytes input(s.stream.begin(), s.stream.begin() + static_cast<long>(cut));
      run_result r = run_decoder(input, static_cast<uint32_t>(s.size));
      ASSERT_EQ(r.message, corrupt) << "cut at " << cut;
      ASSERT_TRUE(r.guard_intact);
      ASSERT_TRUE(liblzma_rejects(run_liblzma(input, s.size).ret));
    }
  }
}

TEST(DecoderSweep, BitFlipsAgreeWithLiblzma) {
  std::mt19937 rng(64);
  for (const sweep_stream& s : sweep_streams()) {
    SCOPED_TRACE(s.name);
    size_t accepted = 0;
    size_t only_liblzma = 0;
    for (size_t at = 0; at < s.stream.size(); ++at) {
      // Every bit of the container fields at both ends, one random bit elsewhere.
      bool edge = at < 64 || at + 64 >= s.stream.size();
      for (int bit = 0; bit < 8; ++bit) {
        if (!edge && bit != static_cast<int>(rng() % 8)) continue;
        bytes input = s.stream;
        input[at] ^= static_cast<uint8_t>(1 << bit);
        SCOPED_TRACE(testing::Message() << "byte " << at << " bit " << bit);
        compare_with_liblzma(input, static_cast<uint32_t>(s.size + 4096), accepted, only_liblzma);
        if (HasFatalFailure()) return;
      }
    }
    // Random damage of several bytes at once.
    for (int round = 0; round < 1500; ++round) {
      bytes input = s.stream;
      for (int n = 0; n < 3; ++n) input[rng() % input.size()] = static_cast<uint8_t>(rng());
      compare_with_liblzma(input, static_cast<uint32_t>(s.size + 4096), accepted, only_liblzma);
      if (HasFatalFailure()) return;
    }
    RecordProperty(std::string(s.name) + " accepted", static_cast<int>(accepted));
  }
}

}  // namespace
}  // namespace xz_test
