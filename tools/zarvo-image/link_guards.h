// Checks of a linked image that the layout depends on. Each problem found is one message.
#ifndef ZARVO_TOOLS_LINK_GUARDS_H
#define ZARVO_TOOLS_LINK_GUARDS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/zarvo-image/cross_tools.h"

// Hands every line of the image's disassembly (`objdump -d --no-show-raw-insn`) to the reader;
// false with a reason when it cannot.
using disassembler = std::function<bool(const line_reader&, std::string& error)>;

// elf: the linked image with its relocations (--emit-relocs); image: its flat file.
// disassemble: the cross objdump's view of the ELF, used to follow libfdt's callers.
std::vector<std::string> check_link_guards(const std::vector<uint8_t>& elf, const std::vector<uint8_t>& image,
                                           const disassembler& disassemble);

#endif
