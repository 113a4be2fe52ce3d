// zarvo-image: the host side of the boot image.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdio_ext.h>
#include <cstring>
#include <exception>
#include <new>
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

static int run_command(const std::string& command, const std::vector<std::string>& args) {
  if (command == "--help" || command == "-h") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (command == "--version") {
    std::printf("zarvo-image %s\n", ZARVO_VERSION);
    return 0;
  }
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

int main(int argc, char** argv) {
  remove_work_files_on_signals();
  const std::string command = argc < 2 ? "" : argv[1];
  const bool known = command == "build" || command == "inspect" || command == "decode";
  const std::string who = known ? "zarvo-image " + command : "zarvo-image";
  int status = 1;
  // Every owner of memory, a work file or a child program is released on the way out.
  try {
    status = run_command(command, std::vector<std::string>(argv + std::min(argc, 2), argv + argc));
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "%s: out of memory\n", who.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", who.c_str(), e.what());
  }
  // A report that did not reach its file is a failure, whatever the command said. A standard
  // output closed from the start is one only when something was to be written to it.
  const bool failed_before = std::ferror(stdout) != 0;
  const bool pending = __fpending(stdout) != 0;
  errno = 0;
  const bool close_failed = std::fclose(stdout) != 0;
  if (failed_before || (close_failed && (pending || errno != EBADF))) {
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", who.c_str(),
                 std::strerror(errno != 0 ? errno : EIO));
    return std::max(status, 1);
  }
  return status;
}
