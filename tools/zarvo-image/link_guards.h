// Checks of a linked image that the layout depends on. Each problem found is one message.
#ifndef ZARVO_TOOLS_LINK_GUARDS_H
#define ZARVO_TOOLS_LINK_GUARDS_H

#include <cstdint>
#include <string>
#include <vector>

// elf: the linked image with its relocations (--emit-relocs); image: its flat file.
// objdump: the cross objdump, used to follow libfdt's callers.
std::vector<std::string> check_link_guards(const std::vector<uint8_t>& elf, const std::vector<uint8_t>& image,
                                           const std::string& objdump);

#endif
