// zarvo-image inspect: reports every field of a boot image, one a line, each marked "ok" or
// "BAD". The exit status is 0 only when every check passes.
#include <cstdio>

#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/image_check.h"

static const char inspect_usage[] =
    "usage: zarvo-image inspect [--bad-only] IMAGE\n"
    "\n"
    "Reads a boot image and reports every field of its boot header, PE headers and section\n"
    "table, the fill behind them, the \"KLSZ\" extension entry, the payload's .xz structure\n"
    "(decoded once with liblzma) and global_offset_table. Each line names a field, gives its\n"
    "offset and value, and ends in \"ok\" or \"BAD\" with what was expected.\n"
    "\n"
    "  --bad-only  report only the fields that fail their check, and the summary\n"
    "\n"
    "Exit status: 0 when every check passes, 1 when one fails or the file cannot be read,\n"
    "2 for wrong usage.\n";

int run_inspect(const std::vector<std::string>& args) {
  std::string path;
  bool bad_only = false;
  for (const std::string& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(inspect_usage, stdout);
      return 0;
    } else if (a == "--bad-only") {
      bad_only = true;
    } else if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "zarvo-image inspect: unknown option '%s'\n\n%s", a.c_str(), inspect_usage);
      return 2;
    } else if (path.empty()) {
      path = a;
    } else {
      std::fprintf(stderr, "zarvo-image inspect: one image only\n\n%s", inspect_usage);
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "zarvo-image inspect: no image given\n\n%s", inspect_usage);
    return 2;
  }

  std::vector<uint8_t> image;
  std::string error;
  if (!read_file(path, image, error)) {
    std::fprintf(stderr, "zarvo-image inspect: %s\n", error.c_str());
    return 1;
  }
  if (image.size() > UINT32_MAX) {
    std::fprintf(stderr, "zarvo-image inspect: %s is larger than 4 GiB: not a boot image\n", path.c_str());
    return 1;
  }

  image_checker checker(image);
  check_image(checker);

  std::printf("%s: %zu bytes\n", path.c_str(), image.size());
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
