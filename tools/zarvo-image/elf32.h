// Just enough of 32-bit little-endian ELF to read the linked image: sections, symbols and the
// relocations that --emit-relocs keeps.
#ifndef ZARVO_TOOLS_ELF32_H
#define ZARVO_TOOLS_ELF32_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct elf_section {
  std::string name;
  uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0, link = 0, info = 0, entsize = 0;
};

struct elf_relocation {
  uint32_t section_addr = 0;  // address of the section the relocation applies to
  std::string section;
  uint32_t offset = 0;        // address of the relocated place
  uint32_t type = 0;
  std::string symbol;
};

struct elf_image {
  std::vector<elf_section> sections;
  std::map<std::string, uint32_t> symbols;  // global and local, last definition wins
  std::vector<elf_relocation> relocations;
  std::vector<uint8_t> bytes;

  bool parse(const std::vector<uint8_t>& data, std::string& error);
  const elf_section* section(const std::string& name) const;
  bool has_symbol(const std::string& name) const { return symbols.count(name) != 0; }
  uint32_t symbol(const std::string& name) const {
    auto it = symbols.find(name);
    return it == symbols.end() ? 0 : it->second;
  }
  // The 32-bit word at a link address, from the section that holds it.
  bool word_at(uint32_t addr, uint32_t& out) const;
};

#endif
