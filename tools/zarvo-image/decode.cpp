// zarvo-image decode: placeholder until the decoder lands.
#include <cstdio>

#include "tools/zarvo-image/commands.h"

int run_decode(const std::vector<std::string>&) {
  std::fputs("zarvo-image decode: not available in this build\n", stderr);
  return 1;
}
