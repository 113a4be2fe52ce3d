// zarvo-image build: kernel binary in, boot image out.
//
// The kernel is compressed into one .xz stream (CRC32, ARM branch filter + LZMA2 with
// dictionary property 30, one block whose header carries no sizes), then linked with the
// cross-built kit at address 0 by the ARM linker, checked by the link-time guards and written
// out as a flat file.
#include <lzma.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "image/layout.h"
#include "tools/zarvo-image/arguments.h"
#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/files.h"
#include "tools/zarvo-image/kit.h"
#include "tools/zarvo-image/link_guards.h"

namespace fs = std::filesystem;

static const char build_usage[] =
    "usage: zarvo-image build --kernel FILE [--kernel-bss N] -o IMAGE [--kit DIR] [--elf FILE]\n"
    "\n"
    "Makes one file that boots FILE from any ARM boot loader and starts as a UEFI application.\n"
    "\n"
    "  --kernel FILE   the kernel binary, entered at its first byte\n"
    "  --kernel-bss N  memory the kernel needs behind its image, in bytes (default 375000;\n"
    "                  decimal, or hexadecimal after 0x)\n"
    "  -o IMAGE        the boot image to write\n"
    "  --kit DIR       the cross-built image code (default: $ZARVO_KIT, else the kit beside the tool)\n"
    "  --elf FILE      also keep the linked ELF file, for debuggers and checks\n"
    "\n"
    "The cross binutils (arm-none-eabi-as, -ld, -objcopy) must be on PATH, or named by\n"
    "ZARVO_CROSS_PREFIX (for example /usr/bin/arm-none-eabi-).\n"
    "\n"
    "Exit status: 0 when the image is written, 1 when a file cannot be read or written or a\n"
    "step fails (nothing is then written), 2 for wrong usage.\n";

static int fail(const std::string& message) { return file_error("build", message); }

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

static std::string cross_tool(const char* name) {
  const char* prefix = std::getenv("ZARVO_CROSS_PREFIX");
  return std::string(prefix != nullptr ? prefix : "arm-none-eabi-") + name;
}

static bool run(const std::vector<std::string>& argv, std::string& error) {
  pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    std::vector<char*> cargs;
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    execvp(cargs[0], cargs.data());
    std::fprintf(stderr, "zarvo-image build: cannot run %s: %s\n", cargs[0], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = argv[0] + " failed";
    return false;
  }
  return true;
}

namespace {
struct temp_dir {
  fs::path path;
  temp_dir() {
    char pattern[] = "/tmp/zarvo-image.XXXXXX";
    char* made = mkdtemp(pattern);
    if (made != nullptr) path = made;
  }
  ~temp_dir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
}  // namespace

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
  if (!elf_path.empty() && (elf_path == output_path || same_file(elf_path, output_path)))
    return usage_error("build", "the ELF file " + elf_path + " is the output " + output_path, build_usage);

  std::vector<uint8_t> kernel;
  if (!read_file(kernel_path, kernel, error)) return fail(error);
  if (kernel.size() + kernel_bss > KERNEL_MAX_FOOTPRINT) {
    return fail("the kernel " + kernel_path + " (" + std::to_string(kernel.size()) + " bytes) with its bss (" +
                std::to_string(kernel_bss) + " bytes) does not fit the 32 MiB kernel region: at most " +
                std::to_string(KERNEL_MAX_FOOTPRINT) + " bytes together");
  }
  if (!check_kit(kit, error)) return fail(error);

  std::vector<uint8_t> payload;
  if (!compress_kernel(kernel, payload, error)) return fail(error);

  temp_dir tmp;
  if (tmp.path.empty()) return fail("cannot make a temporary directory");
  fs::path xz = tmp.path / "payload.xz";
  fs::path asm_file = tmp.path / "payload.S";
  fs::path payload_obj = tmp.path / "payload.o";
  fs::path elf = tmp.path / "image.elf";
  fs::path flat = tmp.path / "image.bin";
  if (!write_file(xz, payload, error)) return fail(error);
  std::string source = ".section .payload, \"a\"\n.incbin \"" + xz.string() + "\"\n";
  const std::span<const uint8_t> source_bytes(reinterpret_cast<const uint8_t*>(source.data()), source.size());
  if (!write_file(asm_file, source_bytes, error)) return fail(error);

  if (!run({cross_tool("as"), "-o", payload_obj, asm_file}, error)) return fail(error);
  fs::path k(kit);
  if (!run({cross_tool("ld"), "-T", k / "image.ld", "--emit-relocs", "--no-undefined", "-nostdlib", "-z", "noexecstack",
            "--defsym=ZARVO_KERNEL_SIZE=" + std::to_string(kernel.size()),
            "--defsym=ZARVO_KERNEL_BSS=" + std::to_string(kernel_bss), "-o", elf, k / "startup.o",
            "--whole-archive", k / "libzarvo.a", "--no-whole-archive", payload_obj, k / "libfdt.a",
            k / "libgcc.a"},
           error))
    return fail(error);
  if (!run({cross_tool("objcopy"), "-O", "binary", elf, flat}, error)) return fail(error);

  std::vector<uint8_t> elf_bytes, image;
  if (!read_file(elf, elf_bytes, error) || !read_file(flat, image, error)) return fail(error);
  std::vector<std::string> problems = check_link_guards(elf_bytes, image, cross_tool("objdump"));
  if (!problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "zarvo-image build: link guard: %s\n", p.c_str());
    return fail("the linked image breaks the layout rules; nothing written");
  }
  if (!elf_path.empty() && !write_file(elf_path, elf_bytes, error)) return fail(error);
  if (!write_file(output_path, image, error)) return fail(error);
  std::printf("zarvo-image build: %s: %zu bytes (kernel %zu bytes, payload %zu bytes)\n", output_path.c_str(),
              image.size(), kernel.size(), payload.size());
  return 0;
}
