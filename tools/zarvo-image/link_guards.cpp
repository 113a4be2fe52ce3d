// The link-time guards:
//  - no dynamic relocations, and no absolute relocation outside the few words that hold link
//    addresses on purpose (headers, extension table, the first five words of
//    startup_link_table, global_offset_table and libfdt's guard slot);
//  - global_offset_table is exactly the ten words the start-up tail adjusts, in order;
//  - the bss is exactly the decompressor's 1,048 bytes;
//  - libfdt reaches __stack_chk_guard through one GOT word only, and every routine of ours
//    that calls libfdt binds that word to the guard's run-time address before its first call;
//  - the flat file is exactly the loadable part of the link, up to the image end.
#include "tools/zarvo-image/link_guards.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "image/layout.h"
#include "tools/zarvo-image/elf32.h"

namespace {

const char* const offset_table_order[GOT_WORDS] = {
    "payload_end",      "heap_next",         "payload_start",  "heap_live_count",   "crc32_lookup_table",
    "heap_limit",       "halt_with_message", "output_address", "boot_machine_type", "heap_base",
};

const char* const bss_objects[] = {"heap_limit", "heap_base", "output_address", "boot_machine_type",
                                   "heap_live_count", "heap_next", "crc32_lookup_table"};

bool is_absolute(uint32_t type) {
  switch (type) {
    case 2: case 5: case 6: case 8: case 38: case 43: case 44: case 47: case 48: case 55:
      return true;
    default:
      return false;
  }
}

bool is_dynamic(uint32_t type) { return type == 21 || type == 22 || type == 23; }

bool is_got_reference(uint32_t type) { return type == 26 || type == 96 || type == 97 || type == 95; }

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", v);
  return buf;
}

// The routines that call libfdt and whether each binds the guard slot before its first call.
void check_libfdt_callers(const elf_image& elf, const std::string& objdump, const std::string& elf_path,
                          std::vector<std::string>& problems) {
  std::string command = objdump + " -d --no-show-raw-insn " + elf_path + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    problems.push_back("cannot run " + objdump);
    return;
  }
  std::string function;
  bool bound = false, is_ours = true;
  std::set<std::string> reported;
  char line[512];
  size_t lines = 0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    ++lines;
    std::string text(line);
    size_t open = text.find(" <"), close = text.find(">:");
    if (open != std::string::npos && close != std::string::npos && text[0] != ' ') {
      function = text.substr(open + 2, close - open - 2);
      bound = false;
      // libfdt's own routines reach each other with the slot already bound by their caller.
      is_ours = function.rfind("fdt_", 0) != 0 && function.find('_', function.size() - 1) == std::string::npos;
      continue;
    }
    size_t call = text.find("\tbl\t");
    if (call == std::string::npos) continue;
    size_t target = text.find('<', call);
    if (target == std::string::npos) continue;
    std::string callee = text.substr(target + 1, text.find('>', target) - target - 1);
    if (callee == "bind_stack_guard_slot") bound = true;
    if (is_ours && !bound && callee.rfind("fdt_", 0) == 0 && reported.insert(function).second) {
      problems.push_back(function + " calls " + callee +
                         " before bind_stack_guard_slot: libfdt would read the guard at its link-time address");
    }
  }
  int status = pclose(pipe);
  if (status != 0 || lines == 0) problems.push_back("cannot disassemble the image with " + objdump);
  (void)elf;
}

}  // namespace

std::vector<std::string> check_link_guards(const std::vector<uint8_t>& elf_bytes, const std::vector<uint8_t>& image,
                                           const std::string& objdump) {
  std::vector<std::string> problems;
  elf_image elf;
  std::string error;
  if (!elf.parse(elf_bytes, error)) return {"linked image: " + error};

  for (const char* s : {".dynamic", ".dynsym", ".rel.dyn", ".interp", ".plt", ".init_array"}) {
    if (elf.section(s) != nullptr) problems.push_back(std::string("the image has a ") + s + " section");
  }
  for (const char* s : {"global_offset_table", "global_offset_table_end", "image_extension_table", "startup_link_table",
                        "libfdt_got_start", "libfdt_got_end", "bss_start", "bss_end", "image_end",
                        "__stack_chk_guard", "bind_stack_guard_slot", "stub_image_entry", "image_entry"}) {
    if (!elf.has_symbol(s)) problems.push_back(std::string("missing symbol ") + s);
  }
  if (!problems.empty()) return problems;

  struct range {
    uint32_t begin, end;
  };
  const range allowed[] = {
      {0, HEADERS_SIZE},
      {elf.symbol("image_extension_table"), elf.symbol("image_extension_table") + 28},
      {elf.symbol("startup_link_table"), elf.symbol("startup_link_table") + 20},
      {elf.symbol("global_offset_table"), elf.symbol("global_offset_table_end")},
      {elf.symbol("libfdt_got_start"), elf.symbol("libfdt_got_end")},
  };
  for (const auto& r : elf.relocations) {
    const elf_section* target = elf.section(r.section);
    if (target == nullptr || (target->flags & 2) == 0) continue;  // debug information
    if (is_dynamic(r.type)) {
      problems.push_back("dynamic relocation at " + hex(r.offset) + " (" + r.symbol + ")");
      continue;
    }
    if (is_got_reference(r.type) && r.symbol != "__stack_chk_guard") {
      problems.push_back("GOT reference to " + r.symbol + " at " + hex(r.offset) +
                         ": only libfdt's guard may use the linker's GOT");
    }
    if (!is_absolute(r.type)) continue;
    bool ok = false;
    for (const auto& a : allowed) ok = ok || (r.offset >= a.begin && r.offset + 4 <= a.end);
    if (!ok) {
      problems.push_back("absolute relocation at " + hex(r.offset) + " in " + r.section + " against " +
                         (r.symbol.empty() ? "a section" : r.symbol) + ": the code must not depend on its load address");
    }
  }

  uint32_t got = elf.symbol("global_offset_table");
  if (got != elf.symbol("data_start")) problems.push_back("global_offset_table does not start .data");
  if (elf.symbol("global_offset_table_end") - got != GOT_WORDS * 4) {
    problems.push_back("global_offset_table is not ten words");
  } else {
    for (unsigned i = 0; i < GOT_WORDS; ++i) {
      uint32_t word = 0;
      if (!elf.has_symbol(offset_table_order[i])) {
        problems.push_back(std::string("missing symbol ") + offset_table_order[i]);
      } else if (!elf.word_at(got + 4 * i, word) || word != elf.symbol(offset_table_order[i])) {
        problems.push_back("global_offset_table slot " + std::to_string(i + 1) + " does not hold " +
                           offset_table_order[i]);
      }
    }
  }

  const elf_section* bss = elf.section(".bss");
  uint32_t bss_start = elf.symbol("bss_start"), bss_end = elf.symbol("bss_end");
  if (bss == nullptr || bss->size != BSS_SIZE || bss_end - bss_start != BSS_SIZE) {
    problems.push_back("the bss is not exactly " + std::to_string(BSS_SIZE) + " bytes");
  }
  if (bss_start != elf.symbol("image_end")) problems.push_back("the bss does not begin at the image end");
  for (const char* object : bss_objects) {
    uint32_t a = elf.symbol(object);
    if (!elf.has_symbol(object) || a < bss_start || a >= bss_end)
      problems.push_back(std::string(object) + " is not in the bss");
  }

  uint32_t slot_start = elf.symbol("libfdt_got_start"), slot_end = elf.symbol("libfdt_got_end");
  uint32_t slot = 0;
  if (slot_end - slot_start != 4) {
    problems.push_back("the linker's GOT holds " + std::to_string((slot_end - slot_start) / 4) +
                       " words; only libfdt's guard slot is expected");
  } else if (!elf.word_at(slot_start, slot) || slot != elf.symbol("__stack_chk_guard")) {
    problems.push_back("the GOT slot does not hold __stack_chk_guard");
  }
  const elf_section* data = elf.section(".data");
  if (data == nullptr || data->addr % 0x1000 != 0) problems.push_back(".data does not start at a 4 KiB boundary");

  if (image.size() != elf.symbol("image_end")) {
    problems.push_back("the flat file is " + std::to_string(image.size()) + " bytes, the image end is " +
                       hex(elf.symbol("image_end")));
  }

  // objdump reads the ELF from a file; the caller's temporary copy is the one checked.
  char path[] = "/tmp/zarvo-guard.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    problems.push_back("cannot write a temporary file");
    return problems;
  }
  FILE* f = fdopen(fd, "wb");
  std::fwrite(elf_bytes.data(), 1, elf_bytes.size(), f);
  std::fclose(f);
  check_libfdt_callers(elf, objdump, path, problems);
  std::remove(path);
  return problems;
}
