// zarvo-image inspect: reports every field of a boot image, one a line, each marked "ok" or
// "BAD". The exit status is 0 only when every check passes.
#include <cstdio>

#include "tools/zarvo-image/arguments.h"
#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/files.h"
#include "tools/zarvo-image/image_check.h"

static const char inspect_usage[] =
    "usage: zarvo-image inspect [--bad-only] IMAGE\n"
    "\n"
    "Reads a boot image of at most 64 MiB (\"-\": standard input) and reports every field of its\n"
    "boot header, PE headers and section table, the fill behind them, the \"KLSZ\" extension\n"
    "entry, the payload's .xz structure (decoded once with liblzma), global_offset_table and,\n"
    "in a signed image, the certificate table behind the image end. Each line names a field,\n"
    "gives its offset and value, and ends in \"ok\" or \"BAD\" with what was expected.\n"
    "\n"
    "  --bad-only  report only the fields that fail their check, and the summary\n"
    "\n"
    "Exit status: 0 when every check passes, 1 when one fails or the file cannot be read,\n"
    "2 for wrong usage.\n";

int run_inspect(const std::vector<std::string>& args) {
  bool bad_only = false;
  const option_spec options[] = {{"--bad-only", nullptr, nullptr, &bad_only}};
  std::vector<std::string> operands;
  std::string error;
  switch (parse_arguments(args, options, operands, 1, error)) {
    case parse_result::help:
      std::fputs(inspect_usage, stdout);
      return 0;
    case parse_result::usage_error:
      return usage_error("inspect", error, inspect_usage);
    case parse_result::run:
      break;
  }
  if (operands.empty()) return usage_error("inspect", "no image given", inspect_usage);
  const std::string& path = operands[0];
  const std::string name = input_name(path);

  std::vector<uint8_t> image;
  const auto too_large = [&](const std::string& size) {
    return name + " (" + size + ") is larger than any boot image: at most " + std::to_string(image_file_limit) +
           " bytes";
  };
  if (!read_file(path, image_file_limit, too_large, image, error)) return file_error("inspect", error);

  image_checker checker(image);
  check_image(checker);

  std::printf("%s: %zu bytes\n", name.c_str(), image.size());
  if (const std::string why = not_a_boot_image(checker); !why.empty())
    std::printf("%s is not a boot image: %s\n", name.c_str(), why.c_str());
  size_t bad = 0;
  for (const image_field& f : checker.fields()) {
    if (!f.ok) ++bad;
    if (bad_only && f.ok) continue;
    char offset[16] = "        ";
    if (f.has_offset) std::snprintf(offset, sizeof offset, "0x%06x", f.offset);
    std::printf("%s  %-48s %-28s %s", offset, f.name.c_str(), f.value.c_str(), f.ok ? "ok" : "BAD");
    if (!f.ok && !f.expected.empty()) std::printf(", expected %s", f.expected.c_str());
    std::printf("\n");
  }
  if (bad == 0) {
    std::printf("all %zu checks ok\n", checker.fields().size());
    return 0;
  }
  std::printf("%zu of %zu checks BAD\n", bad, checker.fields().size());
  return 1;
}
