// zarvo-image decode: runs the image's own .xz decoder on the host, with the image's 64 KiB
// heap, and reports how much of the heap it took.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "decompress/decompress.h"
#include "decompress/globals.h"
#include "decompress/host_heap.h"
#include "decompress/xz_container.h"
#include "tools/zarvo-image/commands.h"

static const char decode_usage[] =
    "usage: zarvo-image decode FILE.xz -o OUT [--limit BYTES]\n"
    "\n"
    "Decodes the first .xz stream of FILE.xz with the boot image's decoder, as the image\n"
    "does: one call, the output as dictionary, working memory from a 64 KiB heap. Bytes after\n"
    "the stream are not read. Prints the heap's high-water mark; on failure prints the\n"
    "decoder's message and exits with status 1.\n"
    "\n"
    "  -o FILE         write the decoded data here\n"
    "  --limit BYTES   refuse output past this many bytes as corrupt (default 1 GiB)\n"
    "  -h, --help      show this text\n";

int run_decode(const std::vector<std::string>& args) {
  std::string input_path;
  std::string output_path;
  uint64_t limit = uint64_t{1} << 30;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      std::fputs(decode_usage, stdout);
      return 0;
    }
    if ((a == "-o" || a == "--limit") && i + 1 == args.size()) {
      std::fprintf(stderr, "zarvo-image decode: %s needs a value\n", a.c_str());
      return 2;
    }
    if (a == "-o") {
      output_path = args[++i];
    } else if (a == "--limit") {
      char* end = nullptr;
      limit = std::strtoull(args[++i].c_str(), &end, 0);
      if (end == nullptr || *end != '\0' || limit == 0 || limit > 0xffffffffu) {
        std::fprintf(stderr, "zarvo-image decode: bad --limit '%s'\n", args[i].c_str());
        return 2;
      }
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "zarvo-image decode: unknown option '%s'\n\n%s", a.c_str(), decode_usage);
      return 2;
    } else if (input_path.empty()) {
      input_path = a;
    } else {
      std::fprintf(stderr, "zarvo-image decode: more than one input\n");
      return 2;
    }
  }
  if (input_path.empty() || output_path.empty()) {
    std::fputs(decode_usage, stderr);
    return 2;
  }

  std::vector<uint8_t> input;
  std::string error;
  if (!read_file(input_path, input, error)) {
    std::fprintf(stderr, "zarvo-image decode: %s\n", error.c_str());
    return 2;
  }
  if (input.size() > 0xffffffffu) {
    std::fprintf(stderr, "zarvo-image decode: %s is larger than 4 GiB\n", input_path.c_str());
    return 2;
  }
  if (decompressor::install_host_heap() == nullptr) {
    std::fputs("zarvo-image decode: cannot map the heap below 4 GiB\n", stderr);
    return 2;
  }
  // Only the pages the decoder writes are ever backed.
  void* out = mmap(nullptr, limit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (out == MAP_FAILED) {
    std::fputs("zarvo-image decode: cannot map the output buffer\n", stderr);
    return 2;
  }
  uint8_t* output = static_cast<uint8_t*>(out);
  xz_io_record io{input.data(), 0, static_cast<uint32_t>(input.size()), output, 0,
                  static_cast<uint32_t>(limit)};
  const xz::status outcome = xz::decode_stream(io);
  std::printf("heap high-water mark: %u bytes of %u\n", decompressor::heap_high_water(),
              unsigned{DECOMPRESSION_HEAP_SIZE});
  if (outcome != xz::status::ok) {
    std::fprintf(stderr, "%s\n", xz::outcome_message(outcome));
    munmap(out, limit);
    return 1;
  }
  std::vector<uint8_t> data(output, output + io.output_position);
  munmap(out, limit);
  if (!write_file(output_path, data, error)) {
    std::fprintf(stderr, "zarvo-image decode: %s\n", error.c_str());
    return 2;
  }
  std::printf("decoded %u bytes from %u bytes of stream (%zu bytes after it not read)\n",
              io.output_position, io.input_position, input.size() - io.input_position);
  return 0;
}
