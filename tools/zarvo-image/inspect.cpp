// zarvo-image inspect: reports every field of a boot image, one a line, each marked "ok" or
// "BAD". The exit status is 0 only when every check passes.
#include <cstdio>

#include "tools/zarvo-image/arguments.h"
#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/cross_tools.h"
#include "tools/zarvo-image/elf32.h"
#include "tools/zarvo-image/files.h"
#include "tools/zarvo-image/image_check.h"
#include "tools/zarvo-image/kit.h"
#include "tools/zarvo-image/work_files.h"

static const char inspect_usage[] =
    "usage: zarvo-image inspect [--bad-only] [--kit DIR] IMAGE\n"
    "\n"
    "Reads a boot image of at most 64 MiB (\"-\": standard input) and reports every field of its\n"
    "boot header, PE headers and section table, the fill behind them, the \"KLSZ\" extension\n"
    "entry, the payload's .xz structure (decoded once with liblzma), global_offset_table and,\n"
    "in a signed image, the certificate table behind the image end. Each line names a field,\n"
    "gives its offset and value, and ends in \"ok\" or \"BAD\" with what was expected. The PE\n"
    "entry point and the halt_with_message slot must be where the kit's link puts them (with\n"
    "arm-none-eabi-ld, or ZARVO_CROSS_PREFIX). The code's own bytes are not checked.\n"
    "\n"
    "  --bad-only  report only the fields that fail their check, and the summary\n"
    "  --kit DIR   the kit the image was built from (default: $ZARVO_KIT, else the kit beside\n"
    "              the tool)\n"
    "\n"
    "Exit status: 0 when every check passes, 1 when one fails or the file cannot be read,\n"
    "2 for wrong usage.\n";

// Links the kit without a payload in a work directory and reads the two addresses from it.
static kit_code_addresses kit_addresses(const std::string& kit) {
  kit_code_addresses a;
  std::string error;
  work_directory work;
  std::vector<uint8_t> bytes;
  elf_image elf;
  const auto linked_too_large = [](const std::string& size) { return "the linked kit is " + size; };
  if (!check_kit(kit, error) || !find_cross_tools({"ld"}, error) || !work.make(error) ||
      !link_kit(kit, "", 0, 0, work.file("kit.elf"), error) ||
      !read_file(work.file("kit.elf"), image_file_limit, linked_too_large, bytes, error) || !elf.parse(bytes, error)) {
    a.why_unknown = "unknown: " + error;
    return a;
  }
  if (!elf.has_symbol("stub_image_entry") || !elf.has_symbol("halt_with_message")) {
    a.why_unknown = "unknown: the kit in " + kit + " lacks stub_image_entry or halt_with_message";
    return a;
  }
  a.known = true;
  a.stub_image_entry = elf.symbol("stub_image_entry");
  a.halt_with_message = elf.symbol("halt_with_message");
  return a;
}

int run_inspect(const std::vector<std::string>& args) {
  bool bad_only = false;
  std::string kit = default_kit();
  const option_spec options[] = {{"--bad-only", nullptr, nullptr, &bad_only}, {"--kit", nullptr, &kit}};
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
  check_image(checker, kit_addresses(kit));

  std::printf("%s: %zu bytes\n", name.c_str(), image.size());
  const std::string not_an_image = not_a_boot_image(checker);
  if (!not_an_image.empty()) std::printf("%s is not a boot image: %s\n", name.c_str(), not_an_image.c_str());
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
  if (!not_an_image.empty()) return file_error("inspect", name + " is not a boot image: " + not_an_image);
  return file_error("inspect", name + ": " + std::to_string(bad) + " of " + std::to_string(checker.fields().size()) +
                                   " checks BAD");
}
