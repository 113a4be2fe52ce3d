// zarvo-image inspect: placeholder.
#include <cstdio>

#include "tools/zarvo-image/commands.h"

int run_inspect(const std::vector<std::string>&) {
  std::fputs("zarvo-image inspect: not available in this build\n", stderr);
  return 1;
}
