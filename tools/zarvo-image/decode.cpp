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
#include "tools/zarvo-image/arguments.h"
#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/files.h"

// Printed for --help and passed along with each usage mistake. The 64 MiB and 1 GiB in it repeat
// image_file_limit and the starting value of `limit` in run_decode(), so they have to change
// together.
static const char decode_usage[] =
    "usage: zarvo-image decode FILE.xz -o OUT [--limit BYTES]\n"
    "\n"
    "Decodes the first .xz stream of FILE.xz with the boot image's decoder, as the image\n"
    "does: one call, the output as dictionary, working memory from a 64 KiB heap. Bytes after\n"
    "the stream are not read. Prints the heap's high-water mark; on failure prints the\n"
    "decoder's message. FILE.xz holds at most 64 MiB (\"-\": standard input).\n"
    "\n"
    "  -o FILE         write the decoded data here (replaced only once all of it is decoded;\n"
    "                  \"-\": standard output, the report then goes to stderr)\n"
    "  --limit BYTES   refuse output past this many bytes as corrupt (default 1 GiB;\n"
    "                  decimal, or hexadecimal after 0x)\n"
    "  -h, --help      show this text\n"
    "\n"
    "Exit status: 0 when the stream is decoded and written, 1 when a file cannot be read or\n"
    "written or the decoder refuses the stream, 2 for wrong usage.\n";

namespace {
// The output buffer, unmapped when it leaves scope.
struct output_mapping {
  void* address;
  size_t size;
  // Unmaps without a test, so the object may be built only after mmap has succeeded, and `size`
  // has to be the length that was mapped.
  ~output_mapping() { munmap(address, size); }
};
}  // namespace

// Everything that can fail cheaply comes before the decoding: arguments, input, output file, heap,
// output buffer. An early return after out.open() leaves the target as it was, because the
// temporary file goes with `out`.
int run_decode(const std::vector<std::string>& args) {
  std::string output_path, limit_text;
  const option_spec options[] = {{"--output", "-o", &output_path}, {"--limit", nullptr, &limit_text}};
  std::vector<std::string> operands;
  std::string error;
  switch (parse_arguments(args, options, operands, 1, error)) {
    case parse_result::help:
      std::fputs(decode_usage, stdout);
      return 0;
    case parse_result::usage_error:
      return usage_error("decode", error, decode_usage);
    case parse_result::run:
      break;
  }
  uint64_t limit = uint64_t{1} << 30;
  // At least 1, because mmap refuses a length of 0, and at most UINT32_MAX, because the decoder's
  // record counts in 32 bits.
  if (!limit_text.empty() && !parse_number("--limit", limit_text, 1, UINT32_MAX, limit, error))
    return usage_error("decode", error, decode_usage);
  if (operands.empty()) return usage_error("decode", "no input given (FILE.xz)", decode_usage);
  if (output_path.empty()) return usage_error("decode", "no output given (-o OUT)", decode_usage);
  const std::string& input_path = operands[0];
  // Asked before the output is opened: the final rename would otherwise put the decoded data in
  // place of the input.
  if (same_file(output_path, input_path))
    return usage_error("decode", "the output " + output_path + " is the input " + input_path, decode_usage);

  std::vector<uint8_t> input;
  const auto too_large = [&](const std::string& size) {
    return input_name(input_path) + " (" + size + ") is larger than any payload of a boot image: at most " +
           std::to_string(image_file_limit) + " bytes";
  };
  if (!read_file(input_path, image_file_limit, too_large, input, error)) return file_error("decode", error);
  output_file out;
  if (!out.open(output_path, error)) return file_error("decode", error);
  if (decompressor::install_host_heap() == nullptr) return file_error("decode", "cannot map the heap below 4 GiB");
  // Only the pages the decoder writes are ever backed.
  void* mapped = mmap(nullptr, limit, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return file_error("decode", "cannot map the output buffer");
  const output_mapping mapping{mapped, limit};
  uint8_t* output = static_cast<uint8_t*>(mapped);
  // Both positions start at 0 and are read again after the call, as the lengths consumed and
  // produced. The casts lose nothing: the input is at most 64 MiB and the limit at most
  // UINT32_MAX.
  xz_io_record io{input.data(), 0, static_cast<uint32_t>(input.size()), output, 0, static_cast<uint32_t>(limit)};
  const xz::status outcome = xz::decode_stream(io);
  // With the decoded data on standard output, the report goes to stderr.
  FILE* report = out.is_standard_output() ? stderr : stdout;
  // Printed before the outcome is judged, so a refused stream shows its heap use too.
  std::fprintf(report, "heap high-water mark: %u bytes of %u\n", decompressor::heap_high_water(),
               unsigned{DECOMPRESSION_HEAP_SIZE});
  if (outcome != xz::status::ok) {
    // Buffered report text goes out first and so stays in front of the error message.
    std::fflush(report);
    return file_error("decode", input_name(input_path) + ": " + xz::outcome_message(outcome));
  }
  // Only the bytes produced are written, not the whole mapping. commit() runs only after a
  // complete write, so a failed one never replaces the target.
  if (!out.write(std::span<const uint8_t>(output, io.output_position), error) || !out.commit(error))
    return file_error("decode", error);
  // With 1,000 bytes of input and a stream of 900, this reports 100 bytes not read.
  std::fprintf(report, "decoded %u bytes from %u bytes of stream (%zu bytes after it not read)\n",
               io.output_position, io.input_position, input.size() - io.input_position);
  return 0;
}
