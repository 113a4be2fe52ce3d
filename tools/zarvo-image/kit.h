// The kit: the cross-built image code that `zarvo-image build` links with a kernel's payload
// (startup.o, libzarvo.a, libfdt.a, libgcc.a, image.ld).
#ifndef ZARVO_TOOLS_KIT_H
#define ZARVO_TOOLS_KIT_H

#include <cstdint>
#include <string>

// $ZARVO_KIT when set, else the kit beside this program: in the build tree BUILD/image/kit for
// BUILD/zarvo-image, once installed PREFIX/lib/zarvo for PREFIX/bin/zarvo-image. Empty when
// the program cannot find its own file. `--kit DIR` is given precedence by the caller.
std::string default_kit();

// True when `dir` holds every part of a kit; otherwise `error` names the first part missing.
bool check_kit(const std::string& dir, std::string& error);

// Links the kit at address 0 with the cross ld into the ELF file `elf`, with the payload
// object `payload` ("" for none) and the two values the link map takes from the build. The
// code lies in front of the payload, so its addresses are the same with any payload or none.
bool link_kit(const std::string& kit, const std::string& payload, uint64_t kernel_size, uint64_t kernel_bss,
              const std::string& elf, std::string& error);

#endif
