// The payload's .xz structure, field by field, with the settings the image's decoder is built
// for: one stream, CRC32 check, one block whose 12-byte header has no sizes, ARM branch filter
// then LZMA2 with dictionary property 30, one index record. The stream is found from both
// ends: its header at the payload start, its footer directly in front of payload_size_word,
// the index through the footer's backward size, the block between header and index. Last,
// the host's liblzma decodes the whole stream.
#include <lzma.h>

#include <cstdio>

#include "image/layout.h"
#include "tools/zarvo-image/image_check.h"

namespace {

// Judges the compressed payload between a start offset and the size word behind it, and hands each
// verdict to an image_checker, so a bad field stops only the checks that depend on it.
// check_payload first makes sure the range holds at least 44 bytes; the offsets computed
// afterwards rely on that. locate then works out the index position without reporting anything,
// and its stream_layout steers the block, index and footer checks. The closing liblzma decode uses
// none of those verdicts, only the range and the kernel size.
constexpr uint8_t stream_magic[6] = {0xfd, '7', 'z', 'X', 'Z', 0x00};
constexpr uint32_t stream_header_size = 12;
constexpr uint32_t stream_footer_size = 12;
constexpr uint32_t block_header_size = 12;
constexpr uint32_t check_size = 4;  // CRC32
constexpr uint8_t filter_arm = 0x07;
constexpr uint8_t filter_lzma2 = 0x21;
constexpr uint8_t dictionary_property = 30;

// Does no bounds check of its own; check_crc asks has() for the range before calling it.
uint32_t crc32_of(const image_checker& c, uint32_t offset, uint32_t length) {
  return lzma_crc32(c.image().data() + offset, length, 0);
}

// The CRC32 stored at `at` over [begin, begin + length).
bool check_crc(image_checker& c, uint32_t at, uint32_t begin, uint32_t length, const std::string& name) {
  // Both ranges are tested before either is read, because offset and length can come from size
  // fields in the image itself.
  if (!c.has(begin, length) || !c.has(at, 4)) return c.report(at, name, "beyond the file's end", false);
  uint32_t stored = c.word(at), computed = crc32_of(c, begin, length);
  return c.report(at, name, hex32(stored), stored == computed, hex32(computed) + " computed");
}

// An .xz variable-length integer: seven bits a byte, low bits first, at most nine bytes.
bool read_varint(const image_checker& c, uint32_t& at, uint32_t end, uint64_t& value) {
  value = 0;
  for (unsigned i = 0; i < 9 && at < end; ++i) {
    uint8_t b = c.byte(at++);
    // 0x96 0x01 gives 0x16 | 1 << 7 = 150. Nine bytes carry 63 bits, so the largest shift, 56,
    // loses nothing.
    value |= uint64_t{b & 0x7fu} << (7 * i);
    // 0x80 0x00 is refused as a longer spelling of 0, while a lone 0x00 is accepted as zero.
    if ((b & 0x80) == 0) return i == 0 || b != 0;  // no needless zero bytes
  }
  // Reached when the bytes before end run out or the ninth still has its high bit set. By then
  // value may hold a partial number and at has moved, so callers must go by the result.
  return false;
}

std::string byte_pair(const image_checker& c, uint32_t at) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x 0x%02x", c.byte(at), c.byte(at + 1));
  return buf;
}

void check_stream_header(image_checker& c, uint32_t s) {
  bool magic = c.has(s, 6);
  for (uint32_t i = 0; magic && i < 6; ++i) magic = c.byte(s + i) == stream_magic[i];
  c.report(s, "payload.stream_header.magic", magic ? "\\xfd7zXZ\\x00" : "not an .xz stream", magic,
           "\\xfd7zXZ\\x00");
  c.report(s + 6, "payload.stream_header.flags", byte_pair(c, s + 6),
           c.byte(s + 6) == 0 && c.byte(s + 7) == LZMA_CHECK_CRC32, "0x00 0x01: CRC32 check");
  // Covers just the two flag bytes; the magic is compared directly above.
  check_crc(c, s + 8, s + 6, 2, "payload.stream_header.crc32");
}

// Where the footer's backward size puts the index, and what its one record says.
struct stream_layout {
  uint32_t footer = 0;
  uint32_t index_start = 0;
  uint32_t index_size = 0;  // 0: the footer points nowhere useful
  bool count_read = false;    // the number of records
  bool records_read = false;  // and the one record
  uint64_t records = 0, unpadded = 0, uncompressed = 0;
  uint32_t unpadded_at = 0, uncompressed_at = 0;
  uint32_t records_end = 0;  // first byte behind the records
};

// Needs size_word at least 44 bytes behind stream_start, or the unsigned subtractions would wrap.
// It fills the layout as far as it can read, and index_size, count_read and records_read tell the
// caller which fields to believe.
stream_layout locate(const image_checker& c, uint32_t stream_start, uint32_t size_word) {
  stream_layout l;
  l.footer = size_word - stream_footer_size;
  // The stored value counts 4-byte units less one: 1 means 8 bytes. Widening first keeps a stored
  // 0xffffffff from wrapping to a small size that would pass the next test.
  uint64_t index_size = (uint64_t{c.word(l.footer + 4)} + 1) * 4;
  // Leaves room for the stream header and a 12-byte block header in front of the index, so
  // check_block can read its fixed offsets. In a 44-byte range the limit is 32 - 24 = 8 bytes.
  if (index_size > l.footer - stream_start - stream_header_size - block_header_size) return l;
  l.index_size = static_cast<uint32_t>(index_size);
  l.index_start = l.footer - l.index_size;
  // Skips the indicator byte and stops at the index CRC32, so a number cannot run into it. A
  // 4-byte index puts at beyond end, and the count is then unreadable.
  uint32_t at = l.index_start + 1, end = l.footer - 4;
  l.count_read = read_varint(c, at, end, l.records);
  if (!l.count_read || l.records != 1) return l;
  l.unpadded_at = at;
  if (!read_varint(c, at, end, l.unpadded)) return l;
  l.uncompressed_at = at;
  l.records_read = read_varint(c, at, end, l.uncompressed);
  l.records_end = at;
  return l;
}

void check_index(image_checker& c, const stream_layout& l, uint32_t kernel_size) {
  const uint32_t i = l.index_start, end = l.footer - 4;  // the index CRC32 sits in front of the footer
  c.expect_byte(i, "payload.index.indicator", 0x00);
  c.report(i + 1, "payload.index.records", l.count_read ? std::to_string(l.records) : "unreadable",
           l.count_read && l.records == 1, "1");
  if (!l.count_read || l.records != 1) return;
  // Both sizes hang on records_read, which is set only after the second one parses, so one broken
  // number marks both unreadable. The smallest accepted value is 17, one more than the header's 12
  // and the check's 4.
  c.report(l.unpadded_at, "payload.index.unpadded_size", l.records_read ? std::to_string(l.unpadded) : "unreadable",
           l.records_read && l.unpadded > block_header_size + check_size, "one block's header, data and check");
  c.report(l.uncompressed_at, "payload.index.uncompressed_size",
           l.records_read ? std::to_string(l.uncompressed) : "unreadable",
           l.records_read && l.uncompressed == kernel_size, std::to_string(kernel_size) + ", payload_size_word");
  if (l.records_read) {
    // Indicator and records, rounded up to 4, must fill the index except for its CRC32. With 9
    // bytes used, (9 + 3) / 4 * 4 = 12 fits an index of 16 bytes, leaving 3 of padding; an index
    // of 20 is refused.
    if ((l.records_end - i + 3) / 4 * 4 != l.index_size - 4) {
      c.report(l.records_end, "payload.index.padding", "records do not end the index", false, "at most 3 zero bytes");
    } else {
      c.expect_zeros(l.records_end, end, "payload.index.padding");
    }
  }
  check_crc(c, end, i, l.index_size - 4, "payload.index.crc32");
}

void check_stream_footer(image_checker& c, const stream_layout& l) {
  const uint32_t f = l.footer;
  // Here the CRC32 comes before what it covers: the 4 bytes of backward size and the 2 of flags,
  // but not the magic.
  check_crc(c, f, f + 4, 6, "payload.stream_footer.crc32");
  // The size is computed again from the footer because locate leaves index_size at 0 when it
  // rejects the value, and the report should still show what was stored.
  c.report(f + 4, "payload.stream_footer.backward_size",
           std::to_string((uint64_t{c.word(f + 4)} + 1) * 4) + " bytes of index", l.index_size != 0,
           "an index inside the stream, behind one block");
  c.report(f + 8, "payload.stream_footer.flags", byte_pair(c, f + 8),
           c.byte(f + 8) == 0 && c.byte(f + 9) == LZMA_CHECK_CRC32, "0x00 0x01, as in the header");
  bool magic = c.byte(f + 10) == 'Y' && c.byte(f + 11) == 'Z';
  c.report(f + 10, "payload.stream_footer.magic", magic ? "\"YZ\"" : "no stream footer in front of payload_size_word",
           magic, "\"YZ\", nothing between the footer and payload_size_word");
}

void check_block(image_checker& c, uint32_t b, uint32_t index_start, uint64_t unpadded) {
  // A size byte of 2 gives (2 + 1) * 4 = 12.
  uint32_t declared = (uint32_t{c.byte(b)} + 1) * 4;
  c.report(b, "payload.block_header.size", std::to_string(declared) + " bytes", declared == block_header_size,
           "12 bytes: a header without sizes");
  uint8_t flags = c.byte(b + 1);
  char shown[8];
  std::snprintf(shown, sizeof shown, "0x%02x", flags);
  c.report(b + 1, "payload.block_header.flags", shown, flags == 0x01,
           "0x01: two filters, neither compressed nor uncompressed size, no reserved bits");
  c.expect_byte(b + 2, "payload.block_header.filter_1.id", filter_arm);
  c.expect_byte(b + 3, "payload.block_header.filter_1.properties_size", 0);
  c.expect_byte(b + 4, "payload.block_header.filter_2.id", filter_lzma2);
  c.expect_byte(b + 5, "payload.block_header.filter_2.properties_size", 1);
  c.expect_byte(b + 6, "payload.block_header.filter_2.dictionary", dictionary_property);
  c.expect_byte(b + 7, "payload.block_header.padding", 0);
  // The declared size is used even when it is not 12, so it is first held to the space in front of
  // the index.
  if (declared <= index_start - b) check_crc(c, b + declared - 4, b, declared - 4, "payload.block_header.crc32");
  else c.report(b, "payload.block_header.crc32", "header beyond the index", false);

  // Header, data, zero padding to 4 bytes, CRC32; then the index.
  uint64_t padded = (unpadded + 3) / 4 * 4;
  // An unpadded size of 0 stands for an index record that could not be read, and fails here.
  bool extent = unpadded != 0 && b + padded == index_start;
  c.derived("payload.block.extent", std::to_string(padded) + " bytes", extent,
            std::to_string(index_start - b) + " bytes from the block header to the index");
  if (extent) {
    // For 101 bytes the data ends at b + 97 and the check starts at b + 100, so three bytes must
    // be zero. The cast loses nothing, since extent has tied the size to a 32-bit offset.
    uint32_t data_end = b + static_cast<uint32_t>(unpadded) - check_size;
    c.expect_zeros(data_end, index_start - check_size, "payload.block.padding");
  }
}

void check_decode(image_checker& c, uint32_t s, uint32_t size_word, uint32_t kernel_size) {
  // The size comes from the image, so it is bounded before it decides how much memory to allocate.
  if (kernel_size == 0 || kernel_size > KERNEL_MAX_FOOTPRINT) {
    c.derived("payload.decode", "not tried", false, "payload_size_word within the kernel region");
    return;
  }
  // The buffer is exactly the promised size: a longer kernel makes liblzma fail, and a shorter one
  // shows in out_pos.
  std::vector<uint8_t> out(kernel_size);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0, out_pos = 0;
  // This also verifies the CRC32 of the uncompressed data, which check_block does not compare.
  // Without the flag for concatenated streams, decoding stops after one stream, so in_pos must
  // reach size_word to show that nothing follows it.
  lzma_ret ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, c.image().data() + s, &in_pos, size_word - s,
                                           out.data(), &out_pos, out.size());
  std::string value = ret == LZMA_OK ? std::to_string(out_pos) + " bytes, check ok"
                                     : "liblzma error " + std::to_string(ret) + " after " + std::to_string(out_pos) +
                                           " bytes";
  c.derived("payload.decode", value, ret == LZMA_OK && out_pos == kernel_size && in_pos == size_word - s,
            "the whole stream decodes to payload_size_word bytes");
}

}  // namespace

// The caller must pass s no greater than size_word, with a whole word readable there; the distance
// between them is unsigned.
void check_payload(image_checker& c, uint32_t s, uint32_t size_word) {
  c.report(s, "payload.stream_start", hex32(s), s % 4 == 0, "4-byte aligned");
  uint32_t kernel_size = c.word(size_word);
  // 12 + 12 + 8 + 12 = 44 bytes.
  const uint32_t minimum = stream_header_size + block_header_size + 8 + stream_footer_size;
  if (size_word - s < minimum) {
    c.derived("payload.stream", std::to_string(size_word - s) + " bytes", false, "room for one stream");
  } else {
    stream_layout l = locate(c, s, size_word);
    check_stream_header(c, s);
    // Without a usable index the end of the block is unknown, so block and index are skipped; the
    // footer check reports the cause.
    if (l.index_size != 0) {
      check_block(c, s + stream_header_size, l.index_start, l.records_read ? l.unpadded : 0);
      check_index(c, l, kernel_size);
    }
    check_stream_footer(c, l);
  }
  c.report(size_word, "payload_size_word", std::to_string(kernel_size) + " bytes",
           kernel_size != 0 && kernel_size <= KERNEL_MAX_FOOTPRINT, "a kernel that fits the kernel region");
  // Runs even after failed field checks, but needs the same minimum length.
  if (size_word - s >= minimum) check_decode(c, s, size_word, kernel_size);
}
