// zarvo-image inspect: a freshly built image passes every check; each damage of a table is
// reported BAD on the field it hits, with a non-zero exit status.
#include <gtest/gtest.h>
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "image/layout.h"

namespace {

using bytes = std::vector<uint8_t>;

// A status of -1 means that the command could not be started or did not exit normally.
struct run_result {
  int status = -1;
  std::string output;
};

// Runs the command through the shell and joins stderr to stdout, so that the tool's verdict, which
// it prints on stderr, ends up in `output` along with the report.
run_result run(const std::string& command) {
  run_result r;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) r.output.append(buf, n);
  int status = pclose(pipe);
  // A tool killed by a signal gives -1, which none of the tests expects, so a crash cannot pass
  // for a reported error.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Truncation matters here: the same path is written again for each damage, and a shorter image
// must not keep the tail of the one before.
void write_file(const std::string& path, const bytes& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The output line that reports one field, or "" when there is none.
std::string line_of(const std::string& output, const std::string& field) {
  size_t at = 0;
  while ((at = output.find(field, at)) != std::string::npos) {
    size_t begin = output.rfind('\n', at) + 1;  // npos + 1 == 0 on the first line
    size_t end = output.find('\n', at);
    // The name has to be followed by a space, so a search for a name that is only the beginning of
    // a longer one does not stop at the longer one.
    bool whole = at + field.size() < output.size() && output[at + field.size()] == ' ';
    if (whole) return output.substr(begin, end - begin);
    // Not a whole name, so the search goes on behind it; without this step the same place would be
    // found forever.
    at += field.size();
  }
  return "";
}

// Trailing newlines go first, otherwise the last line would be the empty one behind the final
// newline.
std::string last_line(std::string output) {
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output.substr(output.rfind('\n') + 1);  // npos + 1 == 0: a single line
}

// A built image and where its parts are, found the way a boot loader finds them.
struct image {
  bytes b;
  uint32_t word(uint32_t o) const {
    // Little-endian at any offset, aligned or not: the bytes 18 28 6f 01 give 0x016f2818. Neither
    // this nor set_word() checks bounds, so the offset has to lie inside the image.
    return uint32_t{b[o]} | uint32_t{b[o + 1]} << 8 | uint32_t{b[o + 2]} << 16 | uint32_t{b[o + 3]} << 24;
  }
  void set_word(uint32_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  // Subtraction works through unsigned wrap-around: adding 0xfffffe00 takes 512 away.
  void add_word(uint32_t o, uint32_t d) { set_word(o, word(o) + d); }
  // This and the helpers below read the image anew at each call. After a damage to a word they
  // depend on, they return different places, so a damage has to fetch what it needs before
  // changing such a word.
  uint32_t extension() const { return word(0x38); }
  uint32_t size_word() const { return word(extension() + 8); }
  // The virtual address of .data from the section table. It is used as a file offset as well,
  // since the two are the same in this image.
  uint32_t data_start() const { return word(0x11c); }
  uint32_t stream() const { return word(data_start() + GOT_PAYLOAD_START); }
  // The .xz stream header is 12 bytes long and the first block follows it directly.
  uint32_t block() const { return stream() + 12; }
  // The stream footer is 12 bytes long and ends where the size word begins.
  uint32_t footer() const { return size_word() - 12; }
  // The footer stores the size of the index as a count of 4-byte units less one: a stored 1 means
  // 8 bytes. The result is right only while that field is intact.
  uint32_t index() const { return footer() - (word(footer() + 4) + 1) * 4; }
  uint32_t index_size() const { return footer() - index(); }
  // Store a valid CRC32 of [begin, begin + length) at `at`, so that only the field changed is wrong.
  void fix_crc(uint32_t at, uint32_t begin, uint32_t length) { set_word(at, lzma_crc32(&b[begin], length, 0)); }
  // The block header is 12 bytes: 8 that the CRC covers and the CRC itself.
  void fix_block_header_crc() { fix_crc(block() + 8, block(), 8); }
  // The footer begins with its CRC, which covers the 6 bytes of backward size and flags. The magic
  // behind them is not covered.
  void fix_footer_crc() { fix_crc(footer(), footer() + 4, 6); }
  // The CRC takes the last 4 bytes of the index and covers everything in front of them.
  void fix_index_crc() { fix_crc(footer() - 4, index(), index_size() - 4); }
};

// Builds one image for the whole suite, since a build is costly next to an inspection. The tests
// must not change built_; they damage copies and hand them to inspect().
class Inspect : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                          "/zarvo-inspect-test.XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so dir_ is taken from it only
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // A small kernel: noise that does not compress, then text that does.
    bytes kernel;
    uint32_t x = 0x2545f491;
    for (int i = 0; i < 96 * 1024; ++i) {
      // Unsigned arithmetic wraps at 2^32 and the start value is fixed, so each run gets the same
      // kernel. The top byte is used because the low bits of such a generator repeat after short
      // periods.
      x = x * 1664525u + 1013904223u;
      kernel.push_back(static_cast<uint8_t>(x >> 24));
    }
    const std::string text = "the kernel carried by a Zarvo test image, ";
    while (kernel.size() < 160 * 1024) kernel.insert(kernel.end(), text.begin(), text.end());
    write_file(dir_ + "/kernel", kernel);
    // The image comes from the tool's own build command, so these tests also hold build and
    // inspect against each other.
    run_result r = run(std::string(ZARVO_IMAGE_TOOL) + " build --kernel " + dir_ + "/kernel -o " + dir_ + "/image");
    ASSERT_EQ(r.status, 0) << r.output;
    built_.b = read_file(dir_ + "/image");
    kernel_size_ = static_cast<uint32_t>(kernel.size());
  }
  static void TearDownTestSuite() { run("rm -rf " + dir_); }

  // Writes the copy to a file of its own, so that dir_/image stays as it was built for the tests
  // that inspect it directly.
  static run_result inspect(const image& i) {
    write_file(dir_ + "/damaged", i.b);
    return run(std::string(ZARVO_IMAGE_TOOL) + " inspect " + dir_ + "/damaged");
  }

  static std::string dir_;
  static image built_;
  static uint32_t kernel_size_;
};

// The members are static because SetUpTestSuite runs before any test object exists.
std::string Inspect::dir_;
image Inspect::built_;
uint32_t Inspect::kernel_size_;

TEST_F(Inspect, ABuiltImagePassesEveryCheck) {
  // A failed assertion in the suite's set-up does not keep the tests from running, so each test
  // that needs the image has to look for itself.
  ASSERT_FALSE(built_.b.empty());
  run_result r = run(std::string(ZARVO_IMAGE_TOOL) + " inspect " + dir_ + "/image");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("BAD"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("checks ok"), std::string::npos);
  // A few values that the report must show as the build made them.
  EXPECT_NE(line_of(r.output, "payload_size_word").find(std::to_string(kernel_size_) + " bytes"), std::string::npos);
  EXPECT_NE(line_of(r.output, "klsz.kernel_bss").find("375000 bytes"), std::string::npos);
  EXPECT_NE(line_of(r.output, "payload.decode").find(std::to_string(kernel_size_) + " bytes"), std::string::npos);
  // A sample from each part of the report. A field that disappeared from it would give an empty
  // line and fail here, which the search for BAD above could not notice.
  for (const char* field : {"boot_header.magic", "pe.optional.size_of_image", "pe.section.data.virtual_size",
                            "klsz.tag", "payload.block_header.filter_2.dictionary", "payload.index.crc32",
                            "global_offset_table.10.heap_base", "fill.zeros", "payload.tail_zeros"}) {
    EXPECT_NE(line_of(r.output, field).find(" ok"), std::string::npos) << field;
  }
}

TEST_F(Inspect, UsageAndUnreadableFiles) {
  run_result help = run(std::string(ZARVO_IMAGE_TOOL) + " inspect --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("usage: zarvo-image inspect"), std::string::npos);
  // The exit status tells a wrong command line, 2, from a file that cannot be inspected, 1. No
  // file at all and an unknown option are of the first kind.
  EXPECT_EQ(run(std::string(ZARVO_IMAGE_TOOL) + " inspect").status, 2);
  EXPECT_EQ(run(std::string(ZARVO_IMAGE_TOOL) + " inspect --frobnicate " + dir_ + "/image").status, 2);
  EXPECT_EQ(run(std::string(ZARVO_IMAGE_TOOL) + " inspect " + dir_ + "/no-such-file").status, 1);
  // This file can be opened but is empty, which is an error of the file and not of the usage.
  EXPECT_EQ(run(std::string(ZARVO_IMAGE_TOOL) + " inspect /dev/null").status, 1);
}

TEST_F(Inspect, AFileThatIsNoBootImageIsNamedSoBeforeTheFields) {
  run_result kernel = run(std::string(ZARVO_IMAGE_TOOL) + " inspect " + dir_ + "/kernel");
  EXPECT_EQ(kernel.status, 1);
  const size_t verdict = kernel.output.find(dir_ + "/kernel is not a boot image: no boot-image magic at 0x24");
  EXPECT_NE(verdict, std::string::npos) << kernel.output;
  // Comparing the two positions shows that the verdict is printed in front of the first field.
  EXPECT_LT(verdict, kernel.output.find("boot_header.magic")) << kernel.output;
  // A damaged image keeps the marks of one.
  for (uint32_t at : {0x24u, 0x40u}) {
    image i = built_;
    // One byte of the boot magic at 0x24 or of the PE signature at 0x40 is inverted. The other
    // mark is intact, which must be enough to treat the file as a damaged boot image and to report
    // its fields.
    i.b[at] ^= 0xff;
    run_result r = inspect(i);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output.find("not a boot image"), std::string::npos) << r.output;
  }
}

// One way to break an image. `field` names the line that must turn BAD; other lines may do so as
// well, since many fields are checked against each other.
struct damage {
  const char* what;
  const char* field;  // the line that must say BAD
  std::function<void(image&)> apply;
};

// The .data virtual size and SizeOfImage as they would be if ".data" ended at the stack end,
// leaving the decompression heap outside the memory the image declares.
uint32_t data_size_without_heap(const image& i) {
  // The file is followed in memory by the bss and then the stack, so their sizes add up to the end
  // of the stack.
  uint32_t stack_end = static_cast<uint32_t>(i.b.size()) + BSS_SIZE + STARTUP_STACK_SIZE;
  // Rounded up to a multiple of 512: 1000 bytes become 1024.
  return (stack_end - i.data_start() + 511) / 512 * 512;
}

// The entries work on offsets computed when they are applied, so they fit whatever size the built
// image has. Where a changed byte is covered by a CRC, the entry usually stores a matching one,
// because otherwise the CRC would be wrong too and the check of the field itself would not be
// tested alone.
const damage damages[] = {
    // Boot header.
    {"first MZ word flipped", "boot_header.mz_1", [](image& i) { i.b[0] ^= 1; }},
    {"a no-op changed", "boot_header.nop_4", [](image& i) { i.set_word(0x14, 0xe1a01001); }},
    {"branch elsewhere", "boot_header.branch", [](image& i) { i.set_word(0x20, 0xea0003f7); }},
    {"wrong magic", "boot_header.magic", [](image& i) { i.set_word(0x24, 0x016f2819); }},
    {"a load address", "boot_header.load_address", [](image& i) { i.set_word(0x28, 0x8000); }},
    {"image end beyond the file", "boot_header.image_end", [](image& i) { i.add_word(0x2c, 512); }},
    {"big-endian marker", "boot_header.endian_marker", [](image& i) { i.set_word(0x30, 0x01020304); }},
    {"extension marker", "boot_header.extension_marker", [](image& i) { i.set_word(0x34, 0); }},
    {"extension table inside the headers", "boot_header.extension_table", [](image& i) { i.set_word(0x38, 0x800); }},
    {"PE offset", "boot_header.pe_offset", [](image& i) { i.set_word(0x3c, 0x80); }},
    {"a truncated file", "boot_header.image_end", [](image& i) { i.b.resize(i.b.size() / 2); }},
    {"bytes behind the image end", "file.length", [](image& i) { i.b.resize(i.b.size() + 512); }},
    {"image end in front of the file's end", "file.length", [](image& i) { i.add_word(0x2c, 0xfffffe00); }},
    // PE headers.
    {"PE signature", "pe.signature", [](image& i) { i.b[0x41] = 'X'; }},
    {"machine i386", "pe.coff.machine", [](image& i) { i.b[0x44] = 0x4c; i.b[0x45] = 0x01; }},
    {"three sections", "pe.coff.number_of_sections", [](image& i) { i.b[0x46] = 3; }},
    {"characteristics", "pe.coff.characteristics", [](image& i) { i.b[0x57] = 0x01; }},
    {"PE32+ magic", "pe.optional.magic", [](image& i) { i.b[0x59] = 0x02; }},
    {"SizeOfCode", "pe.optional.size_of_code", [](image& i) { i.add_word(0x5c, 0x1000); }},
    {"SizeOfInitializedData without the heap", "pe.optional.size_of_initialized_data",
     [](image& i) { i.set_word(0x60, data_size_without_heap(i)); }},
    {"entry point not 4-byte aligned", "pe.optional.address_of_entry_point", [](image& i) { i.add_word(0x68, 2); }},
    // One instruction off: still code, but EDK2 enters the stub past or before its prologue.
    {"entry point 4 bytes on", "pe.optional.address_of_entry_point", [](image& i) { i.add_word(0x68, 4); }},
    {"entry point 4 bytes back", "pe.optional.address_of_entry_point", [](image& i) { i.add_word(0x68, -4u); }},
    {"entry point in .data", "pe.optional.address_of_entry_point", [](image& i) { i.set_word(0x68, i.data_start()); }},
    // Inside ".text" but not code.
    {"entry point in the extension table", "pe.optional.address_of_entry_point",
     [](image& i) { i.set_word(0x68, i.extension() + 4); }},
    {"entry point in the read-only data", "pe.optional.address_of_entry_point",
     [](image& i) { i.set_word(0x68, i.extension() + 28); }},
    {"entry point in the payload", "pe.optional.address_of_entry_point",
     [](image& i) { i.set_word(0x68, i.stream() + 0x100); }},
    {"entry point on the payload size word", "pe.optional.address_of_entry_point",
     [](image& i) { i.set_word(0x68, i.size_word() & ~3u); }},
    {"entry point in the zeros behind the payload", "pe.optional.address_of_entry_point",
     [](image& i) { i.set_word(0x68, i.data_start() - 4); }},
    {"BaseOfData", "pe.optional.base_of_data", [](image& i) { i.add_word(0x70, 0x1000); }},
    {"an image base", "pe.optional.image_base", [](image& i) { i.set_word(0x74, 0x10000); }},
    {"SizeOfImage without the heap", "pe.optional.size_of_image",
     [](image& i) { i.set_word(0x90, (i.data_start() + data_size_without_heap(i) + 0xfff) & ~0xfffu); }},
    {"a checksum that is neither 0 nor the file's", "pe.optional.checksum", [](image& i) { i.set_word(0x98, 1); }},
    {"subsystem EFI boot driver", "pe.optional.subsystem", [](image& i) { i.b[0x9c] = 11; }},
    {"an import directory", "pe.directory.import", [](image& i) { i.set_word(0xc0, 0x2000); }},
    {"base relocations", "pe.directory.base_relocation", [](image& i) { i.set_word(0xe4, 8); }},
    // A certificate directory makes the file a signed image: the table must lie behind the
    // image end, inside the file.
    {"certificate table inside the image", "certificate_table.offset",
     [](image& i) {
       // The last 512 bytes of the file belong to the image, so the table would overlap it.
       i.set_word(0xd8, static_cast<uint32_t>(i.b.size()) - 512);
       i.set_word(0xdc, 512);
     }},
    {"certificate table behind the file's end", "certificate_table.offset",
     [](image& i) {
       // The offset is where the file ends, so it is behind the image, but none of the 512 bytes
       // exist.
       i.set_word(0xd8, static_cast<uint32_t>(i.b.size()));
       i.set_word(0xdc, 512);
     }},
    {"certificate table reaching past 4 GiB", "certificate_table.size",
     [](image& i) {
       // Offset plus size passes 4 GiB: with a file of 0x10000 bytes a 32-bit sum would come out
       // as 0xfff8, inside the file. The check has to add in a wider type to see the damage.
       i.set_word(0xd8, static_cast<uint32_t>(i.b.size()));
       i.set_word(0xdc, 0xfffffff8);
     }},
    // Section table and fill.
    {".text name", "pe.section.text.name", [](image& i) { i.b[0xe9] = 'T'; }},
    {".text virtual size", "pe.section.text.virtual_size", [](image& i) { i.add_word(0xf0, 0x1000); }},
    {".text raw data elsewhere", "pe.section.text.pointer_to_raw_data", [](image& i) { i.set_word(0xfc, 0x200); }},
    {".text writable", "pe.section.text.characteristics", [](image& i) { i.set_word(0x10c, 0xe0000020); }},
    {".data virtual size ending at the stack", "pe.section.data.virtual_size",
     [](image& i) { i.set_word(0x118, data_size_without_heap(i)); }},
    {".data virtual address off its boundary", "pe.section.data.virtual_address",
     [](image& i) { i.add_word(0x11c, 0x1000); }},
    {".data raw size", "pe.section.data.size_of_raw_data", [](image& i) { i.add_word(0x120, 512); }},
    {".data relocations", "pe.section.data.number_of_relocations", [](image& i) { i.b[0x130] = 1; }},
    {".data not writable", "pe.section.data.characteristics", [](image& i) { i.set_word(0x134, 0x40000040); }},
    {"fill word", "fill.nop_2", [](image& i) { i.set_word(0x13c, 0); }},
    {"a stray byte in the fill", "fill.zeros", [](image& i) { i.b[0xffc] = 0x55; }},
    // The "KLSZ" entry.
    {"entry word count", "klsz.word_count", [](image& i) { i.set_word(i.extension(), 5); }},
    {"tag", "klsz.tag", [](image& i) { i.b[i.extension() + 7] = 'Y'; }},
    {"size word offset", "klsz.size_word_offset", [](image& i) { i.add_word(i.extension() + 8, 4); }},
    {"a kernel bss too large for the region", "klsz.kernel_bss",
     [](image& i) { i.set_word(i.extension() + 12, KERNEL_REGION_SIZE); }},
    {"kernel entry offset", "klsz.kernel_entry_offset", [](image& i) { i.set_word(i.extension() + 16, 0x10000); }},
    {"heap size", "klsz.heap_size", [](image& i) { i.set_word(i.extension() + 20, 0x8000); }},
    {"no end word", "klsz.end", [](image& i) { i.set_word(i.extension() + 24, 1); }},
    // The payload.
    {"size word one larger", "payload.index.uncompressed_size", [](image& i) { i.add_word(i.size_word(), 1); }},
    {"size word one smaller", "payload.decode", [](image& i) { i.add_word(i.size_word(), 0xffffffff); }},
    {"stream magic", "payload.stream_header.magic", [](image& i) { i.b[i.stream() + 1] = '8'; }},
    {"CRC64 check type", "payload.stream_header.flags",
     [](image& i) {
       // The second byte of the stream flags gives the type of check, and 4 stands for CRC64. The
       // CRC behind the flags covers just these two bytes.
       i.b[i.stream() + 7] = 0x04;
       i.fix_crc(i.stream() + 8, i.stream() + 6, 2);
     }},
    {"stream header CRC32", "payload.stream_header.crc32", [](image& i) { i.b[i.stream() + 8] ^= 0x80; }},
    {"a block header with sizes", "payload.block_header.flags",
     [](image& i) {
       // The bits 0x40 and 0x80 announce a compressed and an uncompressed size in the header. The
       // low bits keep the value 1, which means two filters.
       i.b[i.block() + 1] = 0xc1;
       i.fix_block_header_crc();
     }},
    {"a 16-byte block header", "payload.block_header.size", [](image& i) { i.b[i.block()] = 3; }},
    {"x86 instead of ARM filter", "payload.block_header.filter_1.id",
     [](image& i) {
       // 4 is the .xz filter ID for x86 branches, where this image needs the one for ARM.
       i.b[i.block() + 2] = 0x04;
       i.fix_block_header_crc();
     }},
    {"LZMA1 instead of LZMA2", "payload.block_header.filter_2.id",
     [](image& i) {
       // The second filter's ID, behind the ID and the empty properties of the first.
       i.b[i.block() + 4] = 0x03;
       i.fix_block_header_crc();
     }},
    {"wrong dictionary property", "payload.block_header.filter_2.dictionary",
     [](image& i) {
       // A valid property in the .xz format, meaning 3 * 2^25 bytes or 96 MiB, so it is wrong only
       // because the image needs another one.
       i.b[i.block() + 6] = 29;
       i.fix_block_header_crc();
     }},
    {"block header padding", "payload.block_header.padding",
     [](image& i) {
       // The format requires header padding to be zero.
       i.b[i.block() + 7] = 1;
       i.fix_block_header_crc();
     }},
    {"block header CRC32", "payload.block_header.crc32", [](image& i) { i.b[i.block() + 9] ^= 1; }},
    {"compressed data damaged", "payload.decode", [](image& i) { i.b[i.block() + 4000] ^= 0x10; }},
    {"index indicator", "payload.index.indicator",
     [](image& i) {
       // A zero byte in this place is what tells an index from another block header.
       i.b[i.index()] = 1;
       i.fix_index_crc();
     }},
    {"two index records", "payload.index.records",
     [](image& i) {
       // The count now promises a second record that the index does not hold.
       i.b[i.index() + 1] = 2;
       i.fix_index_crc();
     }},
    {"index record disagreeing with the block", "payload.block.extent",
     [](image& i) {
       // Flipping the bit with value 4 keeps the size's remainder modulo 4, so the block padding
       // it implies stays the same and just the extent disagrees.
       i.b[i.index() + 2] ^= 0x04;  // the unpadded size, 4 bytes off
       i.fix_index_crc();
     }},
    {"index CRC32", "payload.index.crc32", [](image& i) { i.b[i.footer() - 1] ^= 1; }},
    {"footer CRC32", "payload.stream_footer.crc32", [](image& i) { i.b[i.footer()] ^= 1; }},
    {"footer backward size past the stream", "payload.stream_footer.backward_size",
     [](image& i) {
       // Stands for (0x10000000 + 1) * 4 bytes, a little over 1 GiB, so the index would begin far
       // in front of the stream. The CRC can still be fixed, as footer() does not depend on this
       // field.
       i.set_word(i.footer() + 4, 0x10000000);
       i.fix_footer_crc();
     }},
    {"footer flags", "payload.stream_footer.flags",
     [](image& i) {
       // This byte holds the type of check, and 0 means none. The footer has to repeat the flags
       // of the stream header, so the two now disagree.
       i.b[i.footer() + 9] = 0;
       i.fix_footer_crc();
     }},
    {"footer magic", "payload.stream_footer.magic", [](image& i) { i.b[i.footer() + 11] = 'X'; }},
    {"stream padding in front of the size word", "payload.stream_footer.magic",
     [](image& i) {
       // Fetched first, because size_word() follows the extension table, which is changed below.
       // The size word moves 4 bytes on into the zeros behind it, zeros take its old place, and
       // both records of the position move along. The image is then consistent except that the 12
       // bytes in front of the size word no longer end with the footer magic.
       uint32_t s = i.size_word();
       i.set_word(s + 4, i.word(s));
       i.set_word(s, 0);
       i.add_word(i.extension() + 8, 4);
       i.add_word(i.data_start() + GOT_PAYLOAD_END, 4);
     }},
    {"a stray byte behind the size word", "payload.tail_zeros", [](image& i) { i.b[i.size_word() + 6] = 1; }},
    // global_offset_table.
    {"payload end slot", "global_offset_table.1.payload_end",
     [](image& i) { i.add_word(i.data_start() + GOT_PAYLOAD_END, 4); }},
    {"payload start slot off the stream", "payload.stream_header.magic",
     [](image& i) { i.add_word(i.data_start() + GOT_PAYLOAD_START, 4); }},
    {"payload start slot in the headers", "global_offset_table.3.payload_start",
     [](image& i) { i.set_word(i.data_start() + GOT_PAYLOAD_START, 0x100); }},
    {"halt_with_message 4 bytes on", "global_offset_table.7.halt_with_message",
     [](image& i) { i.add_word(i.data_start() + GOT_HALT_WITH_MESSAGE, 4); }},
    {"halt_with_message 4 bytes back", "global_offset_table.7.halt_with_message",
     [](image& i) { i.add_word(i.data_start() + GOT_HALT_WITH_MESSAGE, -4u); }},
    {"halt_with_message in the headers", "global_offset_table.7.halt_with_message",
     [](image& i) { i.set_word(i.data_start() + GOT_HALT_WITH_MESSAGE, 0x800); }},
    {"halt_with_message in the extension table", "global_offset_table.7.halt_with_message",
     [](image& i) { i.set_word(i.data_start() + GOT_HALT_WITH_MESSAGE, i.extension()); }},
    {"halt_with_message in the payload", "global_offset_table.7.halt_with_message",
     [](image& i) { i.set_word(i.data_start() + GOT_HALT_WITH_MESSAGE, i.stream() + 0x100); }},
    {"halt_with_message in the zeros behind the payload", "global_offset_table.7.halt_with_message",
     [](image& i) { i.set_word(i.data_start() + GOT_HALT_WITH_MESSAGE, i.data_start() - 4); }},
    {"heap_base beyond the bss", "global_offset_table.10.heap_base",
     [](image& i) { i.set_word(i.data_start() + GOT_HEAP_BASE, static_cast<uint32_t>(i.b.size()) + BSS_SIZE); }},
    {"heap_next unaligned", "global_offset_table.2.heap_next",
     [](image& i) { i.add_word(i.data_start() + GOT_HEAP_NEXT, 1); }},
    // Slots near 4 GiB: an end computed in 32 bits would wrap to a small number.
    {"heap_next in the last word below 4 GiB", "global_offset_table.2.heap_next",
     [](image& i) { i.set_word(i.data_start() + GOT_HEAP_NEXT, 0xfffffffc); }},
    {"the CRC-32 table ending at 4 GiB", "global_offset_table.5.crc32_lookup_table",
     [](image& i) { i.set_word(i.data_start() + GOT_CRC32_TABLE, 0xfffffc00); }},
    {"two objects in the last word below 4 GiB", "global_offset_table.bss_objects_apart",
     [](image& i) {
       // Both slots name the same word. An end computed in 32 bits would be 0xfffffffc + 4 = 0,
       // and the overlap would go unnoticed.
       i.set_word(i.data_start() + GOT_HEAP_NEXT, 0xfffffffc);
       i.set_word(i.data_start() + GOT_HEAP_BASE, 0xfffffffc);
     }},
    {"two objects at one address", "global_offset_table.bss_objects_apart",
     [](image& i) { i.set_word(i.data_start() + GOT_HEAP_LIMIT, i.word(i.data_start() + GOT_HEAP_BASE)); }},
    {"the CRC-32 table over a word", "global_offset_table.bss_objects_apart",
     [](image& i) { i.add_word(i.data_start() + GOT_CRC32_TABLE, 8); }},
};

// Applies each damage by itself to a fresh copy and looks at the line of the field it names, at
// the exit status and at the closing verdict. SCOPED_TRACE adds the description to a failure, as
// all entries share these expectations.
TEST_F(Inspect, EachDamageIsReportedBad) {
  ASSERT_FALSE(built_.b.empty());
  for (const damage& d : damages) {
    SCOPED_TRACE(d.what);
    image i = built_;
    d.apply(i);
    run_result r = inspect(i);
    EXPECT_EQ(r.status, 1);
    std::string line = line_of(r.output, d.field);
    // A missing line comes back empty and fails here too, so a misspelt field name in the table
    // cannot pass.
    EXPECT_NE(line.find(" BAD"), std::string::npos) << "line: '" << line << "'\n" << r.output;
    // The verdict comes last, on stderr: "zarvo-image inspect: FILE: N of M checks BAD".
    const std::string last = last_line(r.output);
    // rfind with position 0 can match only at the start, which makes this a test of the prefix.
    EXPECT_EQ(last.rfind("zarvo-image inspect: " + dir_ + "/damaged: ", 0), 0u) << last;
    // The suffix " checks BAD" has 11 characters. The minimum keeps substr from starting out of
    // range when the line is shorter.
    EXPECT_EQ(last.substr(last.size() - std::min<size_t>(last.size(), 11)), " checks BAD") << last;
  }
}

// The two code addresses are held against a link of the kit: without a kit to link they
// cannot be right.
TEST_F(Inspect, TheCodeAddressesNeedTheKit) {
  // The suite's directory serves as a kit that has no object files. The image itself is undamaged,
  // so whatever is BAD comes from the kit.
  run_result r = run(std::string(ZARVO_IMAGE_TOOL) + " inspect --bad-only --kit " + dir_ + " " + dir_ + "/image");
  EXPECT_EQ(r.status, 1);
  for (const char* field : {"pe.optional.address_of_entry_point", "global_offset_table.7.halt_with_message"}) {
    const std::string line = line_of(r.output, field);
    // The expected value cannot be computed, so the line has to say why instead of showing a
    // number or passing the field.
    EXPECT_NE(line.find("BAD, expected"), std::string::npos) << r.output;
    EXPECT_NE(line.find("of the kit, unknown: the image kit in " + dir_ + " lacks startup.o"), std::string::npos)
        << line;
  }
  // Just the two code addresses depend on the kit, so no other check may fail.
  EXPECT_NE(r.output.find("2 of "), std::string::npos) << r.output;
}

}  // namespace
