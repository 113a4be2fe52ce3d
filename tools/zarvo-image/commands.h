// Subcommands of zarvo-image. Each returns the process exit status: 0 on success, 1 for a bad
// file or a failed step, 2 for wrong usage.
#ifndef ZARVO_TOOLS_COMMANDS_H
#define ZARVO_TOOLS_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

int run_build(const std::vector<std::string>& args);
int run_inspect(const std::vector<std::string>& args);
int run_decode(const std::vector<std::string>& args);

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

#endif
