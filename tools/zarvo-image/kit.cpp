// Where zarvo-image finds its kit. The program's own file is the anchor, so that a build tree
// or an installation keeps working wherever it is moved; no directory is compiled in.
#include "tools/zarvo-image/kit.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "tools/zarvo-image/cross_tools.h"

namespace fs = std::filesystem;

std::string default_kit() {
  const char* env = std::getenv("ZARVO_KIT");
  if (env != nullptr && *env != '\0') return env;
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec || program.empty()) return "";
  fs::path dir = program.parent_path();
  fs::path in_build = dir / ZARVO_KIT_IN_BUILD;
  if (fs::is_directory(in_build, ec)) return in_build.string();
  return (dir / ZARVO_KIT_INSTALLED).lexically_normal().string();
}

bool check_kit(const std::string& dir, std::string& error) {
  if (dir.empty()) {
    error = "cannot find the image kit (/proc/self/exe is unreadable): pass --kit DIR or set ZARVO_KIT";
    return false;
  }
  for (const char* part : {"startup.o", "libzarvo.a", "libfdt.a", "libgcc.a", "image.ld"}) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(dir) / part, ec)) {
      error = "the image kit in " + dir + " lacks " + part + " (build the project, or pass --kit)";
      return false;
    }
  }
  return true;
}

bool link_kit(const std::string& kit, const std::string& payload, uint64_t kernel_size, uint64_t kernel_bss,
              const std::string& elf, std::string& error) {
  const fs::path k(kit);
  std::vector<std::string> command = {
      cross_tool("ld"), "-T", k / "image.ld", "--emit-relocs", "--no-undefined", "-nostdlib", "-z", "noexecstack",
      "--defsym=ZARVO_KERNEL_SIZE=" + std::to_string(kernel_size),
      "--defsym=ZARVO_KERNEL_BSS=" + std::to_string(kernel_bss), "-o", elf, k / "startup.o", "--whole-archive",
      k / "libzarvo.a", "--no-whole-archive"};
  if (!payload.empty()) command.push_back(payload);
  command.insert(command.end(), {k / "libfdt.a", k / "libgcc.a"});
  return run_program(command, error);
}
