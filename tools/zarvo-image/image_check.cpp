// The boot header, the PE headers and section table, the fill behind them, the "KLSZ"
// extension entry, global_offset_table and, in a signed image, the certificate table behind
// the image end. Each computed field is held against what the file itself says: the image end
// in the boot header, the start of ".data" and payload_size_word.
#include "tools/zarvo-image/image_check.h"

#include <cstdio>

#include "image/layout.h"
#include "tools/zarvo-image/commands.h"

// Eight digits whatever the value: 0x1000 gives "0x00001000".
std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Past the file's end these three readers give 0 instead of failing, so a check may probe an
// offset taken from the file. A 0 therefore does not prove that the field exists: a check that
// accepts 0 has to ask has() as well.
uint32_t image_checker::word(uint32_t offset) const { return has(offset, 4) ? le32(&image_[offset]) : 0; }
uint16_t image_checker::half(uint32_t offset) const { return has(offset, 2) ? le16(&image_[offset]) : 0; }
uint8_t image_checker::byte(uint32_t offset) const { return has(offset, 1) ? image_[offset] : 0; }

// Records a field that stands in the file at `offset` and hands `ok` back, so that a caller can
// stop where later offsets depend on this field. A mismatch is only recorded; the fields after it
// are still judged, and one run shows all that it finds.
bool image_checker::report(uint32_t offset, const std::string& name, const std::string& value, bool ok,
                           const std::string& expected) {
  fields_.push_back({true, offset, name, value, ok, expected});
  return ok;
}

// Records a conclusion that belongs to no single offset, such as the file's length. The leading
// false marks the offset 0 as meaningless.
bool image_checker::derived(const std::string& name, const std::string& value, bool ok, const std::string& expected) {
  fields_.push_back({false, 0, name, value, ok, expected});
  return ok;
}

bool image_checker::expect_word(uint32_t offset, const std::string& name, uint32_t expected, const std::string& why) {
  // Without this test a field cut off by the file's end would read as 0 and pass wherever 0 is
  // expected.
  if (!has(offset, 4)) return report(offset, name, "beyond the file's end", false, hex32(expected));
  uint32_t v = word(offset);
  return report(offset, name, hex32(v), v == expected, hex32(expected) + (why.empty() ? "" : " (" + why + ")"));
}

bool image_checker::expect_half(uint32_t offset, const std::string& name, uint16_t expected) {
  char want[16];
  std::snprintf(want, sizeof want, "0x%04x", expected);
  if (!has(offset, 2)) return report(offset, name, "beyond the file's end", false, want);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04x", half(offset));
  return report(offset, name, buf, half(offset) == expected, want);
}

bool image_checker::expect_byte(uint32_t offset, const std::string& name, uint8_t expected) {
  char want[16];
  std::snprintf(want, sizeof want, "0x%02x", expected);
  if (!has(offset, 1)) return report(offset, name, "beyond the file's end", false, want);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%02x", byte(offset));
  return report(offset, name, buf, byte(offset) == expected, want);
}

// The range is half open: `end` itself is not looked at. From 0x140 to 0x1000 it covers 3,776
// bytes. Only the first byte that is not zero is reported.
bool image_checker::expect_zeros(uint32_t begin, uint32_t end, const std::string& name) {
  std::string range = hex32(begin) + "-" + hex32(end);
  // The order of the ends is tested first, because `end - begin` is unsigned and would wrap to a
  // huge length.
  if (begin > end || !has(begin, end - begin)) return report(begin, name, range + " beyond the file's end", false, "zeros");
  for (uint32_t o = begin; o < end; ++o) {
    if (image_[o] != 0) {
      char found[48];
      std::snprintf(found, sizeof found, ", byte 0x%02x at 0x%08x", image_[o], o);
      return report(begin, name, range + found, false, "zeros");
    }
  }
  return report(begin, name, range + ", " + std::to_string(end - begin) + " zero bytes", true);
}

// True as well when nothing has been recorded, so the answer counts only after check_image() has
// run.
bool image_checker::all_ok() const {
  for (const auto& f : fields_) {
    if (!f.ok) return false;
  }
  return true;
}

namespace {

// Rounds up to a multiple of `a`: with 0x1000, 0x6004 becomes 0x7000 and 0x6000 stays.
constexpr uint32_t align_up(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Shows bytes of the file as text in a report. Quotes and backslashes are written as hex like the
// unprintable bytes, so "\x00" in the result can only mean a byte 0.
std::string quoted(const image_checker& c, uint32_t offset, uint32_t length) {
  std::string s = "\"";
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b = c.byte(offset + i);
    if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      s += static_cast<char>(b);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      s += buf;
    }
  }
  return s + "\"";
}

// The length is given apart from the text because the expected bytes may hold zeros, as in
// "PE\0\0", where a string comparison would stop early.
bool bytes_equal(const image_checker& c, uint32_t offset, const char* expected, uint32_t length) {
  if (!c.has(offset, length)) return false;
  for (uint32_t i = 0; i < length; ++i) {
    if (c.byte(offset + i) != static_cast<uint8_t>(expected[i])) return false;
  }
  return true;
}

// What the file says the layout is; every computed field is checked against these.
struct layout_facts {
  uint32_t file_length;
  uint32_t image_end;     // boot_header word 0x2c: the file length, less a certificate table
  uint32_t data_start;    // ".data", from the section table
  uint32_t data_virtual;  // what ".data"'s virtual size must be
  uint32_t image_size;    // what SizeOfImage must be
  uint32_t extension;     // boot_header word 0x38
  uint32_t size_word;     // "KLSZ" word 2
  uint32_t certificates;  // certificate directory: file offset and size, both 0 when unsigned
  uint32_t certificates_size;
  // One of the two being nonzero is enough. A half-filled directory entry is thus judged as a
  // certificate table, and fails there, instead of passing for an unsigned image.
  bool signed_image() const { return certificates != 0 || certificates_size != 0; }
};

// A code address must be exactly where the kit's link put its routine: one instruction off,
// EDK2 would start the stub inside its prologue, and a halt would jump into a routine's middle.
bool matches_kit(const kit_code_addresses& kit, uint32_t found, uint32_t kit_address, const char* routine,
                 std::string& expected) {
  // An unknown kit fails the check: the address cannot be confirmed, and the reason takes the
  // place of the expected value.
  if (!kit.known) {
    expected = std::string(routine) + " of the kit, " + kit.why_unknown;
    return false;
  }
  expected = hex32(kit_address) + ", " + routine + " of the kit";
  return found == kit_address;
}

// The PE checksum: the file's 16-bit words summed with end-around carry, the checksum field
// left out, plus the file's length.
uint32_t pe_checksum(const image_checker& c) {
  const std::vector<uint8_t>& b = c.image();
  uint32_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    if (i >= 0x98 && i < 0x9c) continue;
    // In a file of odd length the last byte counts as a word whose high half is 0.
    sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
    // Folding the carry in at each step keeps the sum within 16 bits: 0xffff + 0x0002 = 0x10001
    // becomes 0x0001 + 1 = 2. One fold is enough, because two 16-bit values add up to at most
    // 0x1fffe, which folds to 0xffff.
    sum = (sum & 0xffff) + (sum >> 16);
  }
  return sum + c.size();
}

void check_boot_header(image_checker& c, const layout_facts& f) {
  // Stored little-endian, the word begins with the bytes 4d 5a, "MZ", and is still a harmless ARM
  // instruction. It flips bits of r5, and the second copy flips them back, so r5 reaches the code
  // behind unchanged.
  c.expect_word(0x00, "boot_header.mz_1", 0xe2255a4d, "\"MZ\", eor r5, r5, #0x4d000");
  c.expect_word(0x04, "boot_header.mz_2", 0xe2255a4d, "the same again");
  for (uint32_t i = 0; i < 6; ++i) c.expect_word(0x08 + 4 * i, "boot_header.nop_" + std::to_string(i + 1), 0xe1a00000);
  // An ARM branch counts words from its own address plus 8: 0x20 + 8 + 0x3f6 * 4 = 0x1000, the
  // first byte behind the headers.
  c.expect_word(0x20, "boot_header.branch", 0xea0003f6, "b 0x1000");
  c.expect_word(0x24, "boot_header.magic", BOOT_MAGIC);
  c.expect_word(0x28, "boot_header.load_address", 0);
  // Judged by range only, since it is itself the value other fields are measured by. check_image()
  // compares it with the file's length when the image is unsigned.
  c.report(0x2c, "boot_header.image_end", hex32(f.image_end),
           f.image_end > HEADERS_SIZE && f.image_end % 512 == 0 && f.image_end <= f.file_length,
           "a multiple of 512 behind the headers, inside the file of " + std::to_string(f.file_length) + " bytes");
  c.expect_word(0x30, "boot_header.endian_marker", BOOT_ENDIAN_MARKER);
  c.expect_word(0x34, "boot_header.extension_marker", EXTENSION_MARKER);
  // 0x38, the extension table's offset, is judged with the table.
  c.expect_word(0x3c, "boot_header.pe_offset", PE_HEADER_OFFSET);
}

void check_coff_header(image_checker& c) {
  c.report(0x40, "pe.signature", quoted(c, 0x40, 4), bytes_equal(c, 0x40, "PE\0\0", 4), "\"PE\\x00\\x00\"");
  c.expect_half(0x44, "pe.coff.machine", 0x01c2);
  c.expect_half(0x46, "pe.coff.number_of_sections", 2);
  c.expect_word(0x48, "pe.coff.time_date_stamp", 0);
  c.expect_word(0x4c, "pe.coff.pointer_to_symbol_table", 0);
  c.expect_word(0x50, "pe.coff.number_of_symbols", 0);
  // 96 bytes of fixed fields and six directories of 8 bytes make 0x90. The optional header starts
  // at 0x58, so this size puts the section table at 0xe8, where check_sections() looks for it.
  c.expect_half(0x54, "pe.coff.size_of_optional_header", 0x90);
  c.expect_half(0x56, "pe.coff.characteristics", 0x0306);
}

void check_optional_header(image_checker& c, const layout_facts& f, const kit_code_addresses& kit) {
  c.expect_half(0x58, "pe.optional.magic", 0x010b);
  c.expect_byte(0x5a, "pe.optional.major_linker_version", 2);
  c.expect_byte(0x5b, "pe.optional.minor_linker_version", 20);
  // Sizes and addresses here are computed from layout_facts and not copied from their own fields,
  // so a header that contradicts the section table or the boot header shows up.
  c.expect_word(0x5c, "pe.optional.size_of_code", f.data_start - HEADERS_SIZE, "the size of .text");
  c.expect_word(0x60, "pe.optional.size_of_initialized_data", f.data_virtual, "the virtual size of .data");
  c.expect_word(0x64, "pe.optional.size_of_uninitialized_data", 0);
  const uint32_t entry = c.word(0x68);
  std::string entry_expected;
  // No tolerance and no range: the entry has to equal the kit's address, and `entry_expected` is
  // filled in on success and on failure.
  const bool entry_ok = matches_kit(kit, entry, kit.stub_image_entry, "stub_image_entry", entry_expected);
  c.report(0x68, "pe.optional.address_of_entry_point", hex32(entry), entry_ok, entry_expected);
  c.expect_word(0x6c, "pe.optional.base_of_code", HEADERS_SIZE);
  c.expect_word(0x70, "pe.optional.base_of_data", f.data_start, "the start of .data");
  c.expect_word(0x74, "pe.optional.image_base", 0);
  c.expect_word(0x78, "pe.optional.section_alignment", 0x1000);
  c.expect_word(0x7c, "pe.optional.file_alignment", 0x200);
  c.expect_half(0x80, "pe.optional.major_operating_system_version", 0);
  c.expect_half(0x82, "pe.optional.minor_operating_system_version", 0);
  c.expect_half(0x84, "pe.optional.major_image_version", 3);
  c.expect_half(0x86, "pe.optional.minor_image_version", 0);
  c.expect_half(0x88, "pe.optional.major_subsystem_version", 0);
  c.expect_half(0x8a, "pe.optional.minor_subsystem_version", 0);
  c.expect_word(0x8c, "pe.optional.win32_version_value", 0);
  c.expect_word(0x90, "pe.optional.size_of_image", f.image_size, "the end of .data in memory, 4 KiB aligned");
  c.expect_word(0x94, "pe.optional.size_of_headers", HEADERS_SIZE);
  // Our build leaves the checksum 0. A signer fills in the checksum of the signed file, and
  // removing the signature again (sbattach --remove) keeps a correct one.
  const uint32_t checksum = c.word(0x98);
  // Computed over the file as it is now, certificate table included, so a change made after
  // signing shows up as a mismatch.
  const uint32_t computed = pe_checksum(c);
  c.report(0x98, "pe.optional.checksum", hex32(checksum), checksum == 0 || checksum == computed,
           "0 or the file's checksum " + hex32(computed));
  c.expect_half(0x9c, "pe.optional.subsystem", 10);
  c.expect_half(0x9e, "pe.optional.dll_characteristics", 0);
  c.expect_word(0xa0, "pe.optional.size_of_stack_reserve", 0);
  c.expect_word(0xa4, "pe.optional.size_of_stack_commit", 0);
  c.expect_word(0xa8, "pe.optional.size_of_heap_reserve", 0);
  c.expect_word(0xac, "pe.optional.size_of_heap_commit", 0);
  c.expect_word(0xb0, "pe.optional.loader_flags", 0);
  c.expect_word(0xb4, "pe.optional.number_of_rva_and_sizes", 6);
  const char* const directories[] = {"export", "import", "resource", "exception", "certificate", "base_relocation"};
  for (uint32_t i = 0; i < 6; ++i) {
    uint32_t at = 0xb8 + 8 * i;
    // Entry 4 lies at 0xb8 + 32 = 0xd8. For a signed image check_certificate_table() reports that
    // offset and the size at 0xdc.
    if (i == 4 && f.signed_image()) continue;  // the certificate table has fields of its own
    c.report(at, std::string("pe.directory.") + directories[i], hex32(c.word(at)) + " " + hex32(c.word(at + 4)),
             c.has(at, 8) && c.word(at) == 0 && c.word(at + 4) == 0, "zero address and size");
  }
}

// Checks one 40-byte section header at `at`. The file offset has to equal the address, so an
// offset in the file and an address relative to the image's start are the same number up to the
// image end; the other checks rely on this when they use link addresses as file offsets.
void check_section(image_checker& c, uint32_t at, const char* name, uint32_t virtual_size, uint32_t address,
                   uint32_t raw_size, uint32_t characteristics, const char* virtual_why) {
  std::string base = std::string("pe.section") + name;
  char padded[8] = {};
  // A PE section name is padded with zeros to 8 bytes, and a name of exactly 8 would have no zero
  // at its end. Hence the comparison runs over all 8 bytes.
  for (size_t i = 0; i < 8 && name[i] != '\0'; ++i) padded[i] = name[i];
  c.report(at, base + ".name", quoted(c, at, 8), bytes_equal(c, at, padded, 8),
           std::string("\"") + name + "\" and zero bytes to 8");
  c.expect_word(at + 8, base + ".virtual_size", virtual_size, virtual_why);
  c.expect_word(at + 12, base + ".virtual_address", address);
  c.expect_word(at + 16, base + ".size_of_raw_data", raw_size);
  c.expect_word(at + 20, base + ".pointer_to_raw_data", address, "equal to its address");
  c.expect_word(at + 24, base + ".pointer_to_relocations", 0);
  c.expect_word(at + 28, base + ".pointer_to_line_numbers", 0);
  c.expect_half(at + 32, base + ".number_of_relocations", 0);
  c.expect_half(at + 34, base + ".number_of_line_numbers", 0);
  c.expect_word(at + 36, base + ".characteristics", characteristics);
}

void check_sections(image_checker& c, const layout_facts& f) {
  // ".text" runs from the end of the headers to ".data", so its length in memory and its length in
  // the file are the same.
  uint32_t text_size = f.data_start - HEADERS_SIZE;
  check_section(c, 0xe8, ".text", text_size, HEADERS_SIZE, text_size, 0x60000020, "the start of .data less 0x1000");
  // ".data" reaches the end of the decompression heap: firmware then hands the image every
  // byte it writes after the exit from boot services.
  // ".data" begins at the first 4 KiB boundary behind payload_size_word, where ".text" ends.
  check_section(c, 0x110, ".data", f.data_virtual, align_up(f.size_word + 4, 0x1000), f.image_end - f.data_start,
                0xc0000040, "the heap end less the start of .data, 512-byte aligned");
  uint32_t data_raw = c.word(0x120);
  // The raw size covers only what the file stores, up to the image end. The bss, the stack and the
  // heap lie beyond it and exist only in the virtual size.
  c.derived("pe.section.data.stored_bytes", std::to_string(data_raw) + " bytes",
            data_raw % 512 == 0 && data_raw >= GOT_WORDS * 4, "a multiple of 512 holding global_offset_table");
  // The section table ends at 0x110 + 40 = 0x138. Two ARM nop instructions follow it, then zeros
  // up to the end of the headers.
  c.expect_word(0x138, "fill.nop_1", 0xe320f000);
  c.expect_word(0x13c, "fill.nop_2", 0xe320f000);
  c.expect_zeros(0x140, HEADERS_SIZE, "fill.zeros");
}

// `payload_start` comes from global_offset_table, so the table's place is held against a value
// stored elsewhere in the file.
void check_extension_table(image_checker& c, const layout_facts& f, uint32_t payload_start) {
  uint32_t t = f.extension;
  // The table is seven words, 28 bytes: the count, the tag, four values and the closing 0. All of
  // it has to end in front of the payload.
  bool placed = t % 4 == 0 && t >= HEADERS_SIZE && c.has(t, 28) && t + 28 <= payload_start;
  c.report(0x38, "boot_header.extension_table", hex32(t), placed,
           "4-byte aligned, behind the code and in front of the payload at " + hex32(payload_start));
  // With the table partly outside the file its fields would only repeat the failure just recorded.
  if (!c.has(t, 28)) return;
  c.expect_word(t, "klsz.word_count", 6);
  c.report(t + 4, "klsz.tag", quoted(c, t + 4, 4), c.word(t + 4) == KLSZ_TAG, "\"KLSZ\"");
  uint32_t s = f.size_word;
  // An .xz stream ends in a 12-byte footer whose last two bytes are "YZ", so the size word has to
  // follow them directly. The test for 12 comes first because s - 2 and s - 1 would wrap for a
  // smaller offset.
  bool behind_footer = s >= 12 && c.has(s, 4) && c.byte(s - 2) == 'Y' && c.byte(s - 1) == 'Z' && s + 4 <= f.data_start;
  c.report(t + 8, "klsz.size_word_offset", hex32(s), behind_footer,
           "payload_size_word, directly behind the stream footer inside .text");
  uint32_t bss = c.word(t + 12);
  uint32_t kernel = c.word(s);
  // Added in 64 bits: a bss size of 0xffffffff and a kernel of 2 bytes would otherwise wrap to 1
  // and pass.
  c.report(t + 12, "klsz.kernel_bss", std::to_string(bss) + " bytes",
           uint64_t{kernel} + bss <= KERNEL_MAX_FOOTPRINT,
           "the kernel (" + std::to_string(kernel) + " bytes) with its bss within " +
               std::to_string(KERNEL_MAX_FOOTPRINT) + " bytes");
  c.expect_word(t + 16, "klsz.kernel_entry_offset", KERNEL_ENTRY_OFFSET);
  c.expect_word(t + 20, "klsz.heap_size", DECOMPRESSION_HEAP_SIZE);
  c.expect_word(t + 24, "klsz.end", 0, "the word 0 that ends the table");
}

// Ten words of link-time addresses, each checked for the object it must name: the payload
// ends, halt_with_message where the kit has it, and six words and the 1,024-byte CRC-32 table
// that together fill the bss.
void check_offset_table(image_checker& c, const layout_facts& f, const kit_code_addresses& kit) {
  // The table is the first thing in ".data", so its file offset is the section's start.
  const uint32_t g = f.data_start;
  if (!c.has(g, GOT_WORDS * 4)) {
    c.report(g, "global_offset_table", "beyond the file's end", false, "ten words at the start of .data");
    return;
  }
  // Ranges in 64 bits: a slot near 4 GiB must not wrap into the bss.
  const uint64_t bss_start = f.image_end, bss_end = bss_start + BSS_SIZE;
  enum class kind { payload_end, payload_start, code, bss };
  struct slot {
    uint32_t offset;
    const char* what;
    kind k;
    uint32_t size;
  };
  // `size` is the room an object takes in the bss. The payload ends and the code address have 0,
  // since they are compared as addresses and not as ranges.
  const slot slots[GOT_WORDS] = {
      {GOT_PAYLOAD_END, "payload_end", kind::payload_end, 0},
      {GOT_HEAP_NEXT, "heap_next", kind::bss, 4},
      {GOT_PAYLOAD_START, "payload_start", kind::payload_start, 0},
      {GOT_HEAP_LIVE_COUNT, "heap_live_count", kind::bss, 4},
      {GOT_CRC32_TABLE, "crc32_lookup_table", kind::bss, 1024},
      {GOT_HEAP_LIMIT, "heap_limit", kind::bss, 4},
      {GOT_HALT_WITH_MESSAGE, "halt_with_message", kind::code, 0},
      {GOT_OUTPUT_ADDRESS, "output_address", kind::bss, 4},
      {GOT_BOOT_MACHINE_TYPE, "boot_machine_type", kind::bss, 4},
      {GOT_HEAP_BASE, "heap_base", kind::bss, 4},
  };
  const std::string in_bss = "inside the bss, " + hex32(f.image_end) + "-" + hex32(f.image_end + BSS_SIZE);
  bool apart = true;
  for (const slot& s : slots) {
    const uint32_t a = c.word(g + s.offset);
    bool ok = false;
    std::string expected;
    switch (s.k) {
      case kind::payload_end:
        // The payload's end includes the 4-byte size word: with that word at 0x5ffc the slot holds
        // 0x6000.
        ok = a == f.size_word + 4;
        expected = hex32(f.size_word + 4) + ", behind payload_size_word";
        break;
      case kind::payload_start:
        // Compares with the table's start only; check_extension_table() makes sure that the
        // table's 28 bytes end in front of the payload.
        ok = a % 4 == 0 && a > f.extension && a < f.size_word;
        expected = "4-byte aligned, behind the extension table";
        break;
      case kind::code:
        ok = matches_kit(kit, a, kit.halt_with_message, "halt_with_message", expected);
        break;
      case kind::bss:
        // The end of the object counts too, so the 1,024-byte table may not begin in the last
        // words of the bss.
        ok = a % 4 == 0 && a >= bss_start && uint64_t{a} + s.size <= bss_end;
        expected = in_bss;
        for (const slot& other : slots) {
          const uint64_t b = c.word(g + other.offset);
          // Two half-open ranges overlap when each starts in front of the other's end. Words at
          // 0x8000 and 0x8004 only touch and pass; words at 0x8000 and 0x8000 overlap. Without
          // this test, two slots holding the same address would each pass as inside the bss.
          if (other.k == kind::bss && &other != &s && a < b + other.size && b < uint64_t{a} + s.size) apart = false;
        }
        break;
    }
    // Slots are numbered from 1 in the report: the one at offset 8 is number 3.
    c.report(g + s.offset, "global_offset_table." + std::to_string(s.offset / 4 + 1) + "." + s.what, hex32(a), ok,
             expected);
  }
  c.derived("global_offset_table.bss_objects_apart", apart ? "no two overlap" : "two overlap", apart,
            "seven objects that fill the bss without overlapping");
}

// In file order behind the headers: the extension table, the payload, then ".data".
void check_behind_headers(image_checker& c, const layout_facts& f, const kit_code_addresses& kit) {
  // The payload's start is known only from its slot in global_offset_table, so that slot is read
  // before the table itself is checked at the end.
  const uint32_t payload_start = c.word(f.data_start + GOT_PAYLOAD_START);
  check_extension_table(c, f, payload_start);
  // check_payload() and the zero check behind it need the order start, size word, ".data". If the
  // order is broken, one failed entry stands for both, and the offset table is still checked.
  if (payload_start % 4 == 0 && payload_start >= HEADERS_SIZE && payload_start < f.size_word &&
      uint64_t{f.size_word} + 4 <= f.data_start) {
    check_payload(c, payload_start, f.size_word);
    c.expect_zeros(f.size_word + 4, f.data_start, "payload.tail_zeros");
  } else {
    c.derived("payload", hex32(payload_start) + "-" + hex32(f.size_word), false,
              "a stream in .text in front of payload_size_word");
  }
  check_offset_table(c, f, kit);
}

// A signer appends the certificate table behind the image end and points the certificate
// directory at it: file offset and size, entries of a length word, a revision and a type,
// each entry 8-byte aligned.
void check_certificate_table(image_checker& c, const layout_facts& f) {
  const uint32_t t = f.certificates;
  const uint64_t end = uint64_t{t} + f.certificates_size;
  // The table may not begin inside the image proper, and its alignment to 8 is what keeps the
  // entries aligned in the walk below.
  const bool placed = t % 8 == 0 && t >= f.image_end && t < f.file_length;
  c.report(0xd8, "certificate_table.offset", hex32(t), placed,
           "8-byte aligned, at or behind the image end " + hex32(f.image_end) + " and inside the file");
  const bool inside = f.certificates_size >= 8 && f.certificates_size % 8 == 0 && end <= f.file_length;
  c.report(0xdc, "certificate_table.size", std::to_string(f.certificates_size) + " bytes", inside,
           "a multiple of 8 that ends inside the file of " + std::to_string(f.file_length) + " bytes");
  // The walk takes its offsets from these two fields, so it starts only when both are sound.
  if (!placed || !inside) return;
  // Alignment to 8 may leave a gap behind the image end; bytes in it belong to neither part and
  // have to be zero.
  if (t > f.image_end) c.expect_zeros(f.image_end, t, "certificate_table.fill");
  // `entry` is 64-bit so that stepping past the last certificate cannot wrap. `n` numbers the
  // entries from 1 for the report.
  for (uint64_t entry = t, n = 1; entry < end; ++n) {
    const uint32_t at = static_cast<uint32_t>(entry);
    const std::string name = "certificate_table." + std::to_string(n);
    const uint32_t length = c.word(at);
    // The length includes the 8 bytes of its own header, so it has to be greater than 8. That also
    // guarantees that the walk moves forward; a length of 0 would keep it on the same entry. After
    // a bad length the next entry cannot be found, so the walk ends.
    if (!c.report(at, name + ".length", std::to_string(length) + " bytes", length > 8 && length <= end - at,
                  "a certificate inside the table")) {
      return;
    }
    c.expect_half(at + 4, name + ".revision", 0x0200);
    const uint16_t type = c.half(at + 6);
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%04x", type);
    c.report(at + 6, name + ".type", shown, type == 0x0002 || type == 0x0ef1,
             "0x0002 (PKCS#7 signed data) or 0x0ef1 (UEFI GUID-typed)");
    // The length field leaves out the padding: 1,340 bytes are stepped over as 1,344. Start and
    // end are multiples of 8, so the rounding cannot carry a valid last entry past `end`.
    entry += (uint64_t{length} + 7) / 8 * 8;
  }
}

}  // namespace

// Gathers the layout facts first and then checks the file from front to back, each function
// measuring against the same facts. Nothing is returned: the results collect in `c`, and all_ok()
// gives the verdict.
void check_image(image_checker& c, const kit_code_addresses& kit) {
  layout_facts f{};
  f.file_length = c.size();
  f.image_end = c.word(0x2c);
  f.certificates = c.word(0xd8);
  f.certificates_size = c.word(0xdc);
  f.data_start = c.word(0x11c);
  f.extension = c.word(0x38);
  uint32_t t = f.extension;
  // Stays 0 when the extension table is not inside the file. The size word check then fails,
  // because a valid offset is at least 12.
  f.size_word = c.has(t, 12) ? c.word(t + 8) : 0;
  const uint32_t heap_end = f.image_end + BSS_SIZE + STARTUP_STACK_SIZE + DECOMPRESSION_HEAP_SIZE;
  // With ".data" at 0x6000 and the heap ending at 0x1a418, the span 0x14418 rounds up to 0x14600.
  // The image size is then 0x6000 + 0x14600 = 0x1a600, rounded up to 0x1b000.
  f.data_virtual = align_up(heap_end - f.data_start, 512);
  f.image_size = align_up(f.data_start + f.data_virtual, 0x1000);

  if (f.signed_image()) {
    const uint64_t table_end = uint64_t{f.certificates} + f.certificates_size;
    // The certificate table has to be the last thing in the file: bytes behind it make the lengths
    // differ.
    c.derived("file.length", std::to_string(f.file_length) + " bytes", f.file_length == table_end,
              "the end of the certificate table, " + std::to_string(table_end) + " bytes");
  } else {
    c.derived("file.length", std::to_string(f.file_length) + " bytes", f.file_length == f.image_end,
              "the image end " + hex32(f.image_end) + " from the boot header");
  }
  check_boot_header(c, f);
  check_coff_header(c);
  // The rest is found through ".data"'s address in the section table.
  bool data_placed = f.data_start % 0x1000 == 0 && f.data_start > HEADERS_SIZE && f.data_start < f.image_end &&
                     f.data_start < f.file_length;
  // Recorded before it is used as a condition, so an image whose later checks are skipped still
  // fails.
  c.derived("layout.data_start", hex32(f.data_start), data_placed, "a 4 KiB boundary behind the headers, in the file");
  check_optional_header(c, f, kit);
  check_sections(c, f);
  // These checks read at `data_start`, so a misplaced value would only yield errors about
  // unrelated bytes. The headers lie at fixed offsets and are checked either way.
  if (data_placed) check_behind_headers(c, f, kit);
  if (f.signed_image()) check_certificate_table(c, f);
}

// An empty string means that the file looks like a boot image. One of the two marks is enough, so
// an image with the other one damaged still gets the field-by-field report.
std::string not_a_boot_image(const image_checker& c) {
  if ((c.has(0x24, 4) && c.word(0x24) == BOOT_MAGIC) || bytes_equal(c, 0x40, "PE\0\0", 4)) return "";
  return "no boot-image magic at 0x24 and no PE signature at 0x40";
}
