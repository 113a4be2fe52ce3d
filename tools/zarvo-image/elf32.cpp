/*
 * Turns the bytes of a 32-bit little-endian ELF file into lists of sections, symbols and
 * relocations that can be searched by name or address. parse() has to succeed before the lookups
 * mean anything. It checks the header and section table, then resolves section names, symbols and
 * relocations in that order, because each step uses the one before. word_at() reads from the copy
 * of the file kept in `bytes`, so the caller's buffer may go away after parse().
 */
#include "tools/zarvo-image/elf32.h"

#include "tools/zarvo-image/commands.h"

bool elf_image::parse(const std::vector<uint8_t>& data, std::string& error) {
  bytes = data;
  if (data.size() < 52 || data[0] != 0x7f || data[1] != 'E' || data[2] != 'L' || data[3] != 'F' || data[4] != 1 ||
      data[5] != 1) {
    error = "not a 32-bit little-endian ELF file";
    return false;
  }
  uint32_t shoff = le32(&data[32]);
  uint16_t shentsize = le16(&data[46]), shnum = le16(&data[48]), shstrndx = le16(&data[50]);
  // Computed in 64 bits: a table offset near 4 GiB would otherwise wrap and seem to fit.
  if (shentsize < 40 || uint64_t{shoff} + uint64_t{shnum} * shentsize > data.size() || shstrndx >= shnum) {
    error = "bad section header table";
    return false;
  }
  std::vector<elf_section> raw(shnum);
  for (uint16_t i = 0; i < shnum; ++i) {
    const uint8_t* h = &data[shoff + i * shentsize];
    elf_section& s = raw[i];
    // Holds the name's string table index as decimal text until the string table's own header has
    // been read.
    s.name = std::to_string(le32(h));
    s.type = le32(h + 4);
    s.flags = le32(h + 8);
    s.addr = le32(h + 12);
    s.offset = le32(h + 16);
    s.size = le32(h + 20);
    s.link = le32(h + 24);
    s.info = le32(h + 28);
    s.entsize = le32(h + 36);
    // Type 8 (SHT_NOBITS) takes no room in the file, so its offset and size are not held against
    // the file's length.
    if (s.type != 8 && uint64_t{s.offset} + s.size > data.size()) {
      error = "section outside the file";
      return false;
    }
  }
  auto string_at = [&](const elf_section& table, uint32_t index) {
    std::string out;
    for (uint32_t p = table.offset + index; p < table.offset + table.size && data[p] != 0; ++p) out += char(data[p]);
    return out;
  };
  const elf_section names = raw[shstrndx];
  for (auto& s : raw) s.name = string_at(names, static_cast<uint32_t>(std::stoul(s.name)));
  sections = raw;

  std::vector<std::string> symbol_names;
  for (const auto& s : raw) {
    if (s.type != 2) continue;  // SHT_SYMTAB
    const elf_section& strtab = raw.at(s.link);
    for (uint32_t p = s.offset; p + 16 <= s.offset + s.size; p += 16) {
      std::string name = string_at(strtab, le32(&data[p]));
      // Unnamed and undefined symbols are kept here too, because relocations name a symbol by its
      // position.
      symbol_names.push_back(name);
      uint16_t shndx = le16(&data[p + 14]);
      if (!name.empty() && shndx != 0) symbols[name] = le32(&data[p + 4]);
    }
  }
  for (const auto& s : raw) {
    if (s.type != 9) continue;  // SHT_REL
    const elf_section& target = raw.at(s.info);
    for (uint32_t p = s.offset; p + 8 <= s.offset + s.size; p += 8) {
      elf_relocation r;
      r.section_addr = target.addr;
      r.section = target.name;
      r.offset = le32(&data[p]);
      uint32_t info = le32(&data[p + 4]);
      // The low byte is the type and the rest the symbol's index: 0x0000051c is type 0x1c, symbol
      // 5.
      r.type = info & 0xff;
      uint32_t sym = info >> 8;
      if (sym < symbol_names.size()) r.symbol = symbol_names[sym];
      relocations.push_back(r);
    }
  }
  return true;
}

// The pointer leads into `sections` and is good only until that vector changes.
const elf_section* elf_image::section(const std::string& name) const {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

bool elf_image::word_at(uint32_t addr, uint32_t& out) const {
  for (const auto& s : sections) {
    if ((s.flags & 2) == 0 || s.type == 8) continue;  // SHF_ALLOC, not NOBITS
    if (addr >= s.addr && uint64_t{addr} + 4 <= uint64_t{s.addr} + s.size) {
      // For a section at address 0x1000 stored at offset 0x200, address 0x1010 is read at 0x210.
      out = le32(&bytes[s.offset + (addr - s.addr)]);
      return true;
    }
  }
  return false;
}
