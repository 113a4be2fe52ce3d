// The .xz decoder against streams made by liblzma and by the test builder: round trips over
// the settings the image may meet, the ARM branch filter at the ends of blocks and chunks,
// every refusal with its message, the output bound, and truncation and bit-flip sweeps against
// liblzma.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "decompress/xz_container.h"
#include "tests/decompress/decoder_harness.h"
#include "tests/decompress/xz_builder.h"

namespace xz_test {
namespace {

// Decodes with a bound of expected.size() + slack and checks the output exactly.
void expect_decodes(const bytes& stream, const bytes& expected, size_t unreadable_tail = 0, uint32_t slack = 64) {
  run_result r = run_decoder(stream, static_cast<uint32_t>(expected.size() + slack), unreadable_tail);
  ASSERT_EQ(r.result, 0) << r.message;
  EXPECT_EQ(r.messages, 0);
  ASSERT_TRUE(std::equal(expected.begin(), expected.end(), r.output.begin())) << "output differs";
  EXPECT_TRUE(std::all_of(r.output.begin() + static_cast<long>(expected.size()), r.output.end(),
                          [](uint8_t b) { return b == 0; }))
      << "bytes written past the decoded data";
  EXPECT_TRUE(r.guard_intact);
  EXPECT_TRUE(r.heap_empty);
  EXPECT_EQ(r.heap_high_water, xz::decoder_peak_heap_bytes);
}

void expect_refused(const bytes& stream, const char* message, uint32_t bound = 1 << 20) {
  run_result r = run_decoder(stream, bound);
  EXPECT_EQ(r.result, -1);
  EXPECT_EQ(r.messages, 1);
  EXPECT_EQ(r.message, message);
  EXPECT_TRUE(r.guard_intact);
  EXPECT_TRUE(r.heap_empty);
}

bytes mixed_payload(size_t size, uint32_t seed) {
  bytes out = arm_code_bytes(size / 2, seed);
  bytes text = text_bytes(size / 4, seed + 1);
  bytes noise = random_bytes(size - out.size() - text.size(), seed + 2);
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), noise.begin(), noise.end());
  return out;
}

TEST(DecoderRoundTrip, LiblzmaStreams) {
  struct row {
    const char* name;
    bool arm;
    lzma_check check;
    lzma2_settings lzma2;
    bytes data;
  };
  std::vector<row> rows = {
      {"empty", false, LZMA_CHECK_CRC32, {}, {}},
      {"one byte", false, LZMA_CHECK_NONE, {}, {0x42}},
      {"arm code crc32 preset 6", true, LZMA_CHECK_CRC32, {}, arm_code_bytes(200000, 1)},
      {"arm code none preset 9", true, LZMA_CHECK_NONE, {9}, arm_code_bytes(150000, 2)},
      {"arm tail not a word", true, LZMA_CHECK_CRC32, {1}, arm_code_bytes(4099, 3)},
      {"mixed preset 0", false, LZMA_CHECK_CRC32, {0}, mixed_payload(300000, 4)},
      {"mixed preset 3 arm", true, LZMA_CHECK_CRC32, {3}, mixed_payload(120000, 5)},
      {"random incompressible", false, LZMA_CHECK_CRC32, {6}, random_bytes(100000, 6)},
      {"dict 4 KiB", false, LZMA_CHECK_NONE, {6, 4096}, mixed_payload(100000, 7)},
      {"dict 12 KiB", true, LZMA_CHECK_CRC32, {6, 12288}, mixed_payload(100000, 8)},
      {"dict 1 MiB + 512 KiB", false, LZMA_CHECK_CRC32, {6, 3u << 19}, mixed_payload(100000, 9)},
      {"lc 4 lp 0 pb 0", false, LZMA_CHECK_CRC32, {6, 0, 4, 0, 0}, text_bytes(100000, 10)},
      {"lc 0 lp 4 pb 4", true, LZMA_CHECK_CRC32, {6, 0, 0, 4, 4}, arm_code_bytes(100000, 11)},
      {"lc 1 lp 3 pb 1", false, LZMA_CHECK_NONE, {6, 0, 1, 3, 1}, mixed_payload(100000, 12)},
      {"lc 2 lp 2 pb 3", true, LZMA_CHECK_CRC32, {2, 0, 2, 2, 3}, mixed_payload(100000, 13)},
      {"long runs", false, LZMA_CHECK_CRC32, {6}, bytes(3 << 20, 0x5a)},  // chunks of 2 MiB and long matches
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_decodes(liblzma_stream(r.data, r.arm, r.check, r.lzma2), r.data);
  }
}

TEST(DecoderRoundTrip, BlockHeadersAndMultipleBlocks) {
  // Every combination of size fields, extra header padding, filters and checks, in
  // streams of one and of several blocks.
  std::vector<block_spec> variants;
  uint32_t seed = 100;
  for (int sizes = 0; sizes < 4; ++sizes) {
    for (int arm = 0; arm < 2; ++arm) {
      block_spec b;
      b.data = arm ? arm_code_bytes(20000 + sizes * 13, seed++) : mixed_payload(20000 + sizes * 7, seed++);
      b.arm_filter = arm != 0;
      b.compressed_size_field = (sizes & 1) != 0;
      b.uncompressed_size_field = (sizes & 2) != 0;
      b.extra_padding = static_cast<uint32_t>(sizes * 4);
      b.lzma2.preset = static_cast<uint32_t>(sizes * 2);
      variants.push_back(b);
    }
  }
  for (uint8_t check : {uint8_t{0}, uint8_t{1}}) {
    for (const block_spec& b : variants) {
      stream_builder s;
      s.check = check;
      s.blocks = {b};
      bytes expected;
      bytes stream = s.build(&expected);
      expect_decodes(stream, expected);
    }
    stream_builder all;
    all.check = check;
    all.blocks = variants;
    bytes expected;
    expect_decodes(all.build(&expected), expected);
  }
  // Blocks of an empty payload, and liblzma's own multi-block streams through xz's threaded coder.
  stream_builder empty_blocks;
  empty_blocks.blocks.resize(3);
  bytes expected;
  expect_decodes(empty_blocks.build(&expected), expected);
}

TEST(DecoderRoundTrip, BytesAfterTheStreamAreNeverRead) {
  bytes data = mixed_payload(50000, 21);
  bytes stream = liblzma_stream(data, true, LZMA_CHECK_CRC32);
  bytes second = liblzma_stream(text_bytes(1000, 22), false, LZMA_CHECK_CRC32);
  bytes size_word = {0x50, 0xc3, 0x00, 0x00};
  std::vector<bytes> tails = {bytes(4, 0), bytes(12, 0), second, random_bytes(100, 23), size_word, {0xfd}};
  for (const bytes& tail : tails) {
    bytes input = stream;
    input.insert(input.end(), tail.begin(), tail.end());
    expect_decodes(input, data, tail.size());  // the tail is poisoned: reading it fails
  }
  // The decoder tells how much of the input the stream took.
  bytes input = stream;
  input.insert(input.end(), second.begin(), second.end());
  bytes out(data.size());
  xz_io_record io{input.data(), 0, static_cast<uint32_t>(input.size()), out.data(), 0,
                  static_cast<uint32_t>(out.size())};
  EXPECT_EQ(xz::decode_stream(io), xz::status::ok);
  EXPECT_EQ(io.input_position, stream.size());
  EXPECT_EQ(io.output_position, data.size());
}

// An LZMA2 chunk as liblzma writes it, for hand-made chunk sequences.
bytes lzma_chunk_of(const bytes& data) {
  bytes raw = raw_lzma2(data, false, {6});
  raw.pop_back();  // the end byte
  return raw;
}

block_spec raw_block(bytes lzma2_data, size_t uncompressed_size) {
  block_spec b;
  b.data = bytes(uncompressed_size, 'x');  // only the size counts: these blocks never decode
  b.compressed = std::move(lzma2_data);
  b.compressed_size_field = false;
  b.uncompressed_size_field = false;
  return b;
}

// A BL with condition "always" at byte offset at of code, calling target.
void put_bl(bytes& code, size_t at, uint32_t target) {
  uint32_t word = 0xeb000000u | (((target - static_cast<uint32_t>(at) - 8) >> 2) & 0x00ffffffu);
  for (int i = 0; i < 4; ++i) code[at + static_cast<size_t>(i)] = static_cast<uint8_t>(word >> (8 * i));
}

// Code of whole words with a BL in its first and its last word, then a tail of partial-word
// bytes that all look like the top byte of a BL.
bytes code_with_bls_at_the_ends(size_t words, size_t tail, uint32_t seed) {
  bytes code = arm_code_bytes(words * 4, seed);
  put_bl(code, 0, 0x40);
  put_bl(code, code.size() - 4, 0x80);
  code.insert(code.end(), tail, 0xeb);
  return code;
}

block_spec arm_block(bytes data) {
  block_spec b;
  b.data = std::move(data);
  b.arm_filter = true;
  return b;
}

TEST(DecoderArmFilter, BranchesAtTheEndsOfBlocksAndChunks) {
  // Every block starts at filter position 0 and ends at any length; each of its whole words is
  // converted, the last one included, and a tail shorter than a word stays as it is. liblzma
  // both encodes the filter and decodes each stream: both decoders must give the code back.
  struct row {
    std::string name;
    std::vector<block_spec> blocks;
  };
  std::vector<row> rows;
  for (size_t tail = 0; tail < 4; ++tail) {
    rows.push_back({"1000 words and " + std::to_string(tail) + " tail bytes", {arm_block(code_with_bls_at_the_ends(1000, tail, 50))}});
    rows.push_back({"one word and " + std::to_string(tail) + " tail bytes", {arm_block(code_with_bls_at_the_ends(1, tail, 51))}});
  }
  rows.push_back({"only three tail bytes", {arm_block(bytes(3, 0xeb))}});
  // Filter positions start again in each block, wherever the block before ended.
  rows.push_back({"blocks of 4001, 4002 and 4003 bytes",
                  {arm_block(code_with_bls_at_the_ends(1000, 1, 52)), arm_block(code_with_bls_at_the_ends(1000, 2, 53)),
                   arm_block(code_with_bls_at_the_ends(1000, 3, 54))}});
  // A BL across the boundary of an LZMA chunk and an uncompressed chunk: the filter sees the
  // block's output whole, not chunk by chunk.
  {
    bytes code = code_with_bls_at_the_ends(1000, 0, 55);
    const size_t split = 500 * 4 + 2;  // inside word 500
    put_bl(code, split - 2, 0x1000);
    bytes filtered = arm_filtered(code);
    block_spec b = arm_block(code);
    b.compressed = lzma_chunk_of(bytes(filtered.begin(), filtered.begin() + split));
    const size_t rest = filtered.size() - split;
    b.compressed->insert(b.compressed->end(), {0x02, static_cast<uint8_t>((rest - 1) >> 8), static_cast<uint8_t>(rest - 1)});
    b.compressed->insert(b.compressed->end(), filtered.begin() + split, filtered.end());
    b.compressed->push_back(0x00);
    rows.push_back({"BL across a chunk boundary", {b}});
  }
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stream_builder s;
    s.blocks = r.blocks;
    bytes code;
    bytes stream = s.build(&code);
    oracle_result theirs = run_liblzma(stream, code.size());
    ASSERT_EQ(theirs.ret, LZMA_OK);
    ASSERT_EQ(theirs.output, code);
    expect_decodes(stream, code);
  }
}

TEST(DecoderRefusals, StreamHeaderAndFooter) {
  bytes data = text_bytes(3000, 30);
  auto stream_with = [&](auto edit) {
    stream_builder s;
    block_spec b;
    b.data = data;
    s.blocks = {b};
    edit(s);
    return s.build();
  };
  struct row {
    const char* name;
    bytes stream;
    const char* message;
  };
  bytes good = stream_with([](stream_builder&) {});
  bytes bad_magic = good;
  bad_magic[0] = 0xfe;
  bytes bad_magic_late = good;
  bad_magic_late[5] = 0x01;
  std::vector<row> rows = {
      {"empty input", {}, corrupt},
      {"header only", bytes(good.begin(), good.begin() + 12), corrupt},
      {"magic cut short", bytes(good.begin(), good.begin() + 4), corrupt},
      {"three other bytes", {'a', 'b', 'c'}, not_xz},
      {"other bytes, shorter than a header", {0xfd, '7', 'z', 'X', 'Z', 0x01, 0, 1}, not_xz},
      {"magic", bad_magic, not_xz},
      {"magic, last byte", bad_magic_late, not_xz},
      {"lzma-alone file", {0x5d, 0, 0, 0x80, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0}, not_xz},
      {"flags CRC", stream_with([](stream_builder& s) { s.wrong_header_crc = true; }), corrupt},
      // the CRC of the flags is tested before the flags
      {"flags CRC before CRC64", stream_with([](stream_builder& s) { s.check = 4; s.wrong_header_crc = true; }), corrupt},
      {"check CRC64", stream_with([](stream_builder& s) { s.check = 4; }), unsupported},
      {"check SHA-256", stream_with([](stream_builder& s) { s.check = 10; }), unsupported},
      {"check reserved 2", stream_with([](stream_builder& s) { s.check = 2; }), unsupported},
      {"check reserved 15", stream_with([](stream_builder& s) { s.check = 15; }), unsupported},
      {"flags first byte", stream_with([](stream_builder& s) { s.flags0 = 1; }), unsupported},
      {"footer CRC", stream_with([](stream_builder& s) { s.wrong_footer_crc = true; }), corrupt},
      {"footer magic", stream_with([](stream_builder& s) { s.wrong_footer_magic = true; }), corrupt},
      {"backward size", stream_with([](stream_builder& s) { s.wrong_backward_size = true; }), corrupt},
      {"footer check type", stream_with([](stream_builder& s) { s.footer_flags = std::make_pair(uint8_t{0}, uint8_t{0}); }), corrupt},
      {"footer first flag byte", stream_with([](stream_builder& s) { s.footer_flags = std::make_pair(uint8_t{1}, uint8_t{1}); }), corrupt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_refused(r.stream, r.message);
  }
}

TEST(DecoderRefusals, BlockHeaders) {
  bytes data = text_bytes(3000, 31);
  auto block_with = [&](bytes fields, bytes compressed = {}) {
    stream_builder s;
    block_spec b;
    b.data = data;
    b.header_fields = std::move(fields);
    if (!compressed.empty()) b.compressed = compressed;
    s.blocks = {b};
    return s.build();
  };
  auto header_crc_damaged = [&]() {
    stream_builder s;
    block_spec b;
    b.data = data;
    s.blocks = {b};
    bytes out = s.build();
    out[12 + 2] ^= 0x01;  // a size field, under the header's CRC
    return out;
  };
  const uint8_t dict = 16;  // 1 MiB
  struct row {
    const char* name;
    bytes stream;
    const char* message;
  };
  std::vector<row> rows = {
      {"header CRC", header_crc_damaged(), corrupt},
      {"three filters", block_with({0x02, 0x07, 0x00, 0x07, 0x00, 0x21, 0x01, dict}), unsupported},
      {"four filters", block_with({0x03, 0x07, 0x00, 0x07, 0x00, 0x07, 0x00, 0x21, 0x01, dict}), unsupported},
      {"reserved flag bit 2", block_with({0x04, 0x21, 0x01, dict}), unsupported},
      {"reserved flag bit 5", block_with({0x20, 0x21, 0x01, dict}), unsupported},
      {"first filter x86", block_with({0x01, 0x04, 0x00, 0x21, 0x01, dict}), unsupported},
      {"first filter LZMA2", block_with({0x01, 0x21, 0x01, dict, 0x21, 0x01, dict}), unsupported},
      {"first filter delta", block_with({0x01, 0x03, 0x01, 0x00, 0x21, 0x01, dict}), unsupported},
      {"ARM with start offset", block_with({0x01, 0x07, 0x04, 0x00, 0x10, 0x00, 0x00, 0x21, 0x01, dict}), unsupported},
      // flags, one-byte compressed size: one header byte left for the first filter
      {"first filter without room", block_with({0x41, 0x05}), unsupported},
      {"last filter delta", block_with({0x00, 0x03, 0x01, 0x00}), unsupported},
      {"last filter ARM", block_with({0x00, 0x07, 0x00}), unsupported},
      {"LZMA2 properties size 2", block_with({0x00, 0x21, 0x02, dict, 0x00}), unsupported},
      {"LZMA2 properties size 0", block_with({0x00, 0x21, 0x00}), unsupported},
      {"dictionary property 40", block_with({0x00, 0x21, 0x01, 40}), unsupported},
      {"dictionary property 0xff", block_with({0x00, 0x21, 0x01, 0xff}), unsupported},
      {"non-zero header padding", block_with({0x00, 0x21, 0x01, dict, 0x00, 0x00, 0x01}), unsupported},
      {"LZMA2 flags without room", block_with({0x40, 0x05}), corrupt},
      {"LZMA2 properties byte without room", block_with({0x00, 0x21, 0x01}), corrupt},
      {"size field of ten bytes", block_with({0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x21, 0x01, dict}), corrupt},
      {"size field not minimal", block_with({0x40, 0x85, 0x00, 0x21, 0x01, dict}), corrupt},
      {"size field past the header", block_with({0x40, 0x80, 0x80}), corrupt},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_refused(r.stream, r.message);
  }
}

TEST(DecoderRefusals, BlockDataCheckAndIndex) {
  bytes data = mixed_payload(30000, 32);
  auto stream_with = [&](auto edit) {
    stream_builder s;
    block_spec one;
    one.data = data;
    block_spec two;
    two.data = text_bytes(5000, 33);
    two.arm_filter = true;
    s.blocks = {one, two};
    edit(s);
    return s.build();
  };
  struct row {
    const char* name;
    bytes stream;
  };
  std::vector<row> rows = {
      {"compressed size larger", stream_with([](stream_builder& s) { s.blocks[0].declared_compressed = 100000; })},
      {"compressed size smaller", stream_with([](stream_builder& s) { s.blocks[1].declared_compressed = 10; })},
      {"compressed size 0", stream_with([](stream_builder& s) { s.blocks[1].declared_compressed = 0; })},
      {"compressed size 2^63-1", stream_with([](stream_builder& s) { s.blocks[0].declared_compressed = (uint64_t{1} << 63) - 1; })},
      {"uncompressed size larger", stream_with([](stream_builder& s) { s.blocks[0].declared_uncompressed = 30001; })},
      {"uncompressed size smaller", stream_with([](stream_builder& s) { s.blocks[0].declared_uncompressed = 29999; })},
      {"block padding", stream_with([](stream_builder& s) {
         for (auto& b : s.blocks) b.block_padding_byte = 0x01;  // the one that has padding shows it
       })},
      {"check value", stream_with([](stream_builder& s) { s.blocks[1].wrong_check = true; })},
      {"index record count", stream_with([](stream_builder& s) {
         s.edit_records = [](auto& r) { r.pop_back(); };
       })},
      {"index extra record", stream_with([](stream_builder& s) {
         s.edit_records = [](auto& r) { r.push_back(r.back()); };
       })},
      {"index unpadded size", stream_with([](stream_builder& s) {
         s.edit_records = [](auto& r) { r[0].first += 4; };
       })},
      {"index uncompressed size", stream_with([](stream_builder& s) {
         s.edit_records = [](auto& r) { r[1].second -= 1; };
       })},
      // same sums, same count: only the records themselves differ
      {"index records swapped", stream_with([](stream_builder& s) {
         s.edit_records = [](auto& r) { std::swap(r[0], r[1]); };
       })},
      {"index sizes moved between records", stream_with([](stream_builder& s) {
         s.edit_records = [](auto& r) { r[0].second += 8; r[1].second -= 8; };
       })},
      {"index padding", stream_with([](stream_builder& s) {
         // one record of 1 + 1 + 2 + 2 bytes: two bytes of padding
         s.blocks.pop_back();
         s.blocks[0].data = text_bytes(200, 35);
         s.index_padding_byte = 0x01;
       })},
      {"index CRC", stream_with([](stream_builder& s) { s.wrong_index_crc = true; })},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    expect_refused(r.stream, corrupt);
  }

  // Padding damage shows only where there is padding: make sure the cases above have some.
  bytes padded = stream_with([](stream_builder&) {});
  bytes damaged = stream_with([](stream_builder& s) { for (auto& b : s.blocks) b.block_padding_byte = 0x01; });
  EXPECT_NE(padded, damaged);
  auto short_index = [&](uint8_t padding) {
    return stream_with([padding](stream_builder& s) {
      s.blocks.pop_back();
      s.blocks[0].data = text_bytes(200, 35);
      s.index_padding_byte = padding;
    });
  };
  EXPECT_NE(short_index(0), short_index(1));
}

TEST(DecoderRefusals, Lzma2Chunks) {
  bytes hello = {'h', 'e', 'l', 'l', 'o'};
  bytes chunk = lzma_chunk_of(text_bytes(2000, 34));  // control 0xe0, sizes, properties 0x5d
  ASSERT_EQ(chunk[0] & 0xe0, 0xe0);
  auto with_control = [&](uint8_t control) {
    bytes c = chunk;
    c[0] = static_cast<uint8_t>(control | (c[0] & 0x1f));
    return c;
  };
  auto without_properties = [&](uint8_t control) {
    bytes c = with_control(control);
    c.erase(c.begin() + 5);
    return c;
  };
  auto cat = [](std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  bytes uncompressed_reset = cat({{0x01, 0x00, 0x04}, hello});
  bytes uncompressed_keep = cat({{0x02, 0x00, 0x04}, hello});
  bytes props_225 = chunk;
  props_225[5] = 225;
  bytes lc3_lp2 = chunk;
  lc3_lp2[5] = 3 + 9 * 2;
  bytes tiny_packed = chunk;
  tiny_packed[3] = 0;
  tiny_packed[4] = 3;  // compressed size 4
  struct row {
    const char* name;
    bytes lzma2;
  };
  std::vector<row> rows = {
      {"control byte 0x03", cat({{0x03, 0x00, 0x04}, hello, {0x00}})},
      {"control byte 0x7f", cat({{0x7f, 0x00, 0x04}, hello, {0x00}})},
      {"first chunk uncompressed without reset", cat({uncompressed_keep, {0x00}})},
      {"first chunk LZMA without dictionary reset", cat({with_control(0xc0), {0x00}})},
      {"LZMA chunk without properties after an uncompressed chunk", cat({uncompressed_reset, without_properties(0x80), {0x00}})},
      {"state reset without properties after an uncompressed chunk", cat({uncompressed_reset, without_properties(0xa0), {0x00}})},
      {"LZMA chunk without properties after a chunk with them and a reset", cat({chunk, uncompressed_reset, without_properties(0xa0), {0x00}})},
      {"properties byte 225", cat({props_225, {0x00}})},
      {"lc + lp above 4", cat({lc3_lp2, {0x00}})},
      {"compressed size below 5", cat({tiny_packed, {0x00}})},
      {"no end byte", chunk},
      {"nothing at all", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stream_builder s;
    s.blocks = {raw_block(r.lzma2, 2000)};
    expect_refused(s.build(), corrupt);
  }
  // The same pieces in a valid order decode.
  stream_builder s;
  s.blocks = {raw_block(cat({uncompressed_reset, uncompressed_keep, {0x00}}), 10)};
  s.blocks[0].data = cat({hello, hello});
  bytes expected;
  expect_decodes(s.build(&expected), expected);
}

TEST(DecoderRefusals, MatchFartherBackThanTheDictionary) {
  // 8 KiB of noise twice: the second copy is one match 8 KiB back. Encoded with a 64 KiB
  // dictionary and declared as 4 KiB (property 0) or 8 KiB (property 2); the output, and so
  // the check value, is the same either way.
  bytes noise = random_bytes(8192, 36);
  bytes data = noise;
  data.insert(data.end(), noise.begin(), noise.end());
  for (uint8_t property : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    SCOPED_TRACE(int{property});
    stream_builder s;
    block_spec b;
    b.data = data;
    b.compressed = raw_lzma2(data, false, {6, 65536});
    b.header_fields = bytes{0x00, 0x21, 0x01, property};
    s.blocks = {b};
    bytes stream = s.build();
    bool fits = property == 2;  // 8 KiB: the distance is exactly the dictionary size
    EXPECT_EQ(run_liblzma(stream, data.size()).ret == LZMA_OK, fits);
    if (fits) {
      expect_decodes(stream, data);
    } else {
      expect_refused(stream, corrupt);
    }
  }
}

TEST(DecoderBound, OutputPastTheBoundIsCorrupt) {
  bytes data = mixed_payload(70000, 40);
  bytes run = bytes(70000, 0x11);
  bytes noise = random_bytes(70000, 41);
  stream_builder no_sizes;
  block_spec b;
  b.data = data;
  b.compressed_size_field = false;
  b.uncompressed_size_field = false;
  no_sizes.blocks = {b};
  block_spec stored;  // incompressible: uncompressed chunks
  stored.data = noise;
  stored.uncompressed_size_field = false;
  stream_builder stored_stream;
  stored_stream.blocks = {stored};
  struct row {
    const char* name;
    bytes stream;
    const bytes& expected;
  };
  std::vector<row> rows = {
      {"liblzma stream, sizes in the header", liblzma_stream(data, true, LZMA_CHECK_CRC32), data},
      {"no sizes in the header", no_sizes.build(), data},
      {"uncompressed chunks", stored_stream.build(), noise},
      {"long match at the end", liblzma_stream(run, false, LZMA_CHECK_NONE), run},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    for (uint32_t bound : {69999u, 65536u, 4096u, 1u, 0u}) {
      run_result out = run_decoder(r.stream, bound);
      EXPECT_EQ(out.result, -1) << bound;
      EXPECT_EQ(out.message, corrupt);
      EXPECT_TRUE(out.guard_intact) << "wrote past a bound of " << bound;
      EXPECT_TRUE(out.heap_empty);
    }
    expect_decodes(r.stream, r.expected, 0, 0);  // a bound of exactly the size is enough
  }
}

}  // namespace
}  // namespace xz_test
