// zarvo-image build: kernel binary in, boot image out.
//
// The kernel is compressed into one .xz stream (CRC32, ARM branch filter + LZMA2 with
// dictionary property 30, one block whose header carries no sizes), then linked with the
// cross-built kit at address 0 by the ARM linker, checked by the link-time guards and written
// out as a flat file.
#include <lzma.h>

#include <cstdio>
#include <string>
#include <vector>

#include "image/layout.h"
#include "tools/zarvo-image/arguments.h"
#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/cross_tools.h"
#include "tools/zarvo-image/files.h"
#include "tools/zarvo-image/kit.h"
#include "tools/zarvo-image/link_guards.h"
#include "tools/zarvo-image/work_files.h"

static const char build_usage[] =
    "usage: zarvo-image build --kernel FILE [--kernel-bss N] -o IMAGE [--kit DIR] [--elf FILE]\n"
    "\n"
    "Makes one file that boots FILE from any ARM boot loader and starts as a UEFI application.\n"
    "\n"
    "  --kernel FILE   the kernel binary, entered at its first byte (\"-\": standard input); with\n"
    "                  its bss at most 0x1FFB000 bytes\n"
    "  --kernel-bss N  memory the kernel needs behind its image, in bytes (default 375000;\n"
    "                  decimal, or hexadecimal after 0x)\n"
    "  -o IMAGE        the boot image to write (\"-\": standard output, the report then goes\n"
    "                  to stderr)\n"
    "  --kit DIR       the cross-built image code (default: $ZARVO_KIT, else the kit beside the tool)\n"
    "  --elf FILE      also keep the linked ELF file, for debuggers and checks\n"
    "\n"
    "The cross binutils (arm-none-eabi-as, -ld, -objcopy and -objdump) must be on PATH, or\n"
    "named by ZARVO_CROSS_PREFIX (for example /usr/bin/arm-none-eabi-). Work files go in a\n"
    "directory under $TMPDIR (default /tmp), removed on every exit.\n"
    "\n"
    "An output replaces its file only once the build has succeeded; a symbolic link, live or\n"
    "dangling, is followed and the file it names is written.\n"
    "\n"
    "Exit status: 0 when the image is written, 1 when a file cannot be read or written or a\n"
    "step fails (nothing is then written), 2 for wrong usage.\n";

static int fail(const std::string& message) { return file_error("build", message); }

// The linked ELF file and the flat image read back from the work directory: the payload with
// the kit's code and its debug information.
constexpr uint64_t work_file_limit = 4 * image_file_limit;

// Compress with exactly the container settings the image's decoder is built for.
bool compress_kernel(const std::vector<uint8_t>& kernel, std::vector<uint8_t>& out, std::string& error) {
  lzma_options_lzma lzma2;
  if (lzma_lzma_preset(&lzma2, 6) != 0) {
    error = "liblzma has no preset 6";
    return false;
  }
  lzma2.dict_size = 128u << 20;  // dictionary property 30
  lzma_filter filters[] = {
      {LZMA_FILTER_ARM, nullptr},
      {LZMA_FILTER_LZMA2, &lzma2},
      {LZMA_VLI_UNKNOWN, nullptr},
  };
  lzma_stream strm = LZMA_STREAM_INIT;
  // The streaming encoder writes a block header without sizes, as the image expects.
  lzma_ret ret = lzma_stream_encoder(&strm, filters, LZMA_CHECK_CRC32);
  if (ret != LZMA_OK) {
    error = "cannot start the xz encoder (liblzma error " + std::to_string(ret) + ")";
    return false;
  }
  out.resize(kernel.size() + kernel.size() / 2 + 65536);
  strm.next_in = kernel.data();
  strm.avail_in = kernel.size();
  strm.next_out = out.data();
  strm.avail_out = out.size();
  ret = lzma_code(&strm, LZMA_FINISH);
  size_t produced = out.size() - strm.avail_out;
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) {
    error = "xz encoding failed (liblzma error " + std::to_string(ret) + ")";
    return false;
  }
  out.resize(produced);
  return true;
}

int run_build(const std::vector<std::string>& args) {
  std::string kernel_path, output_path, elf_path, bss_text;
  std::string kit = default_kit();
  const option_spec options[] = {
      {"--kernel", nullptr, &kernel_path},
      {"--output", "-o", &output_path},
      {"--kit", nullptr, &kit},
      {"--elf", nullptr, &elf_path},
      {"--kernel-bss", nullptr, &bss_text},
  };
  std::vector<std::string> operands;
  std::string error;
  switch (parse_arguments(args, options, operands, 0, error)) {
    case parse_result::help:
      std::fputs(build_usage, stdout);
      return 0;
    case parse_result::usage_error:
      return usage_error("build", error, build_usage);
    case parse_result::run:
      break;
  }
  uint64_t kernel_bss = DEFAULT_KERNEL_BSS;
  if (!bss_text.empty() && !parse_number("--kernel-bss", bss_text, 0, UINT32_MAX, kernel_bss, error))
    return usage_error("build", error, build_usage);
  if (kernel_path.empty()) return usage_error("build", "no kernel given (--kernel FILE)", build_usage);
  if (output_path.empty()) return usage_error("build", "no output given (-o IMAGE)", build_usage);
  // An output that is the kernel (through any name or link) would replace it.
  if (same_file(output_path, kernel_path))
    return usage_error("build", "the output " + output_path + " is the kernel " + kernel_path, build_usage);
  if (!elf_path.empty() && same_file(elf_path, kernel_path))
    return usage_error("build", "the ELF file " + elf_path + " is the kernel " + kernel_path, build_usage);
  if (!elf_path.empty() && same_output(elf_path, output_path))
    return usage_error("build", "the ELF file " + elf_path + " is the output " + output_path, build_usage);

  const auto too_large = [&](const std::string& size) {
    return "the kernel " + input_name(kernel_path) + " (" + size + ") with its bss (" + std::to_string(kernel_bss) +
           " bytes) does not fit the 32 MiB kernel region: at most " + std::to_string(KERNEL_MAX_FOOTPRINT) +
           " bytes together";
  };
  const uint64_t kernel_limit = kernel_bss < KERNEL_MAX_FOOTPRINT ? KERNEL_MAX_FOOTPRINT - kernel_bss : 0;
  std::vector<uint8_t> kernel;
  if (!read_file(kernel_path, kernel_limit, too_large, kernel, error)) return fail(error);
  if (!check_kit(kit, error)) return fail(error);
  if (!find_cross_tools({"as", "ld", "objcopy", "objdump"}, error)) return fail(error);
  // The outputs are prepared first: a target that cannot be written fails the build before
  // the work, and a failure of any step leaves both targets as they were.
  output_file image_out, elf_out;
  if (!image_out.open(output_path, error)) return fail(error);
  if (!elf_path.empty() && !elf_out.open(elf_path, error)) return fail(error);

  std::vector<uint8_t> payload;
  if (!compress_kernel(kernel, payload, error)) return fail(error);

  work_directory work;
  if (!work.make(error)) return fail(error);
  const std::string xz = work.file("payload.xz"), asm_file = work.file("payload.S"),
                    payload_obj = work.file("payload.o"), elf = work.file("image.elf"), flat = work.file("image.bin");
  if (!write_file(xz, payload, error)) return fail(error);
  std::string source = ".section .payload, \"a\"\n.incbin \"" + xz + "\"\n";
  const std::span<const uint8_t> source_bytes(reinterpret_cast<const uint8_t*>(source.data()), source.size());
  if (!write_file(asm_file, source_bytes, error)) return fail(error);

  if (!run_program({cross_tool("as"), "-o", payload_obj, asm_file}, error)) return fail(error);
  if (!link_kit(kit, payload_obj, kernel.size(), kernel_bss, elf, error)) return fail(error);
  if (!run_program({cross_tool("objcopy"), "-O", "binary", elf, flat}, error)) return fail(error);

  std::vector<uint8_t> elf_bytes, image;
  const auto work_file_too_large = [&](const std::string& size) { return "a work file is " + size; };
  if (!read_file(elf, work_file_limit, work_file_too_large, elf_bytes, error) ||
      !read_file(flat, work_file_limit, work_file_too_large, image, error))
    return fail(error);
  const std::vector<std::string> problems =
      check_link_guards(elf_bytes, image, [&](const line_reader& each_line, std::string& why) {
        return run_program({cross_tool("objdump"), "-d", "--no-show-raw-insn", elf}, why, each_line);
      });
  if (!problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "zarvo-image build: link guard: %s\n", p.c_str());
    return fail("the linked image breaks the layout rules; nothing written");
  }
  if ((!elf_path.empty() && !elf_out.write(elf_bytes, error)) || !image_out.write(image, error)) return fail(error);
  if ((!elf_path.empty() && !elf_out.commit(error)) || !image_out.commit(error)) return fail(error);
  // With the image on standard output, the report goes to stderr.
  std::fprintf(image_out.is_standard_output() || elf_out.is_standard_output() ? stderr : stdout,
               "zarvo-image build: %s: %zu bytes (kernel %zu bytes, payload %zu bytes)\n",
               output_name(output_path).c_str(), image.size(), kernel.size(), payload.size());
  return 0;
}
