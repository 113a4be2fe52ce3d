// zarvo-image: the host side of the boot image.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tools/zarvo-image/commands.h"

static const char usage[] =
    "usage: zarvo-image COMMAND [OPTIONS]\n"
    "\n"
    "commands:\n"
    "  build    make a boot image from a kernel binary\n"
    "  inspect  report and verify every field of a boot image\n"
    "  decode   decode an .xz file with the image's own decoder\n"
    "\n"
    "Run 'zarvo-image COMMAND --help' for a command's options.\n";

bool read_file(const std::string& path, std::vector<uint8_t>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot read " + path;
    return false;
  }
  return true;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& data, std::string& error) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  return true;
}

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(usage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string command = argv[1];
  std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "build") return run_build(args);
  if (command == "inspect") return run_inspect(args);
  if (command == "decode") return run_decode(args);
  std::fprintf(stderr, "zarvo-image: unknown command '%s'\n\n%s", command.c_str(), usage);
  return 2;
}
