// The kit: the cross-built image code that `zarvo-image build` links with a kernel's payload
// (startup.o, libzarvo.a, libfdt.a, libgcc.a, image.ld).
#ifndef ZARVO_TOOLS_KIT_H
#define ZARVO_TOOLS_KIT_H

#include <string>

// $ZARVO_KIT when set, else the kit beside this program: in the build tree BUILD/image/kit for
// BUILD/zarvo-image, once installed PREFIX/lib/zarvo for PREFIX/bin/zarvo-image. Empty when
// the program cannot find its own file. `--kit DIR` is given precedence by the caller.
std::string default_kit();

// True when `dir` holds every part of a kit; otherwise `error` names the first part missing.
bool check_kit(const std::string& dir, std::string& error);

#endif
