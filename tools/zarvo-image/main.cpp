// zarvo-image: the host side of the boot image.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/zarvo-image/commands.h"
#include "tools/zarvo-image/work_files.h"

static const char usage[] =
    "usage: zarvo-image COMMAND [OPTIONS]\n"
    "       zarvo-image --help | --version\n"
    "\n"
    "commands:\n"
    "  build    make a boot image from a kernel binary\n"
    "  inspect  report and verify every field of a boot image\n"
    "  decode   decode an .xz file with the image's own decoder\n"
    "\n"
    "Run 'zarvo-image COMMAND --help' for a command's options.\n";

int main(int argc, char** argv) {
  remove_work_files_on_signals();
  const std::string command = argc < 2 ? "" : argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("zarvo-image %s\n", ZARVO_VERSION);
    return 0;
  }
  std::vector<std::string> args(argv + std::min(argc, 2), argv + argc);
  if (command == "build") return run_build(args);
  if (command == "inspect") return run_inspect(args);
  if (command == "decode") return run_decode(args);
  if (command.empty()) {
    std::fprintf(stderr, "zarvo-image: no command given\n\n%s", usage);
  } else if (command[0] == '-') {
    std::fprintf(stderr, "zarvo-image: unknown option '%s'\n\n%s", command.c_str(), usage);
  } else {
    std::fprintf(stderr, "zarvo-image: unknown command '%s'\n\n%s", command.c_str(), usage);
  }
  return 2;
}
