// The link-time guards:
//  - no dynamic relocations, and no absolute relocation outside the few words that hold link
//    addresses on purpose (headers, extension table, the first five words of
//    startup_link_table, global_offset_table and libfdt's guard slot);
//  - global_offset_table is exactly the ten words the start-up tail adjusts, in order;
//  - the bss is exactly the decompressor's 1,048 bytes;
//  - libfdt reaches __stack_chk_guard through one GOT word only, and every routine of ours
//    that calls libfdt binds that word to the guard's run-time address before its first call;
//  - nothing the RAM-start check reaches (libfdt's read routines included) needs more than
//    ARMv4T, and every text of the halt and the decompression driver reaches character_output;
//  - the flat file is exactly the loadable part of the link, up to the image end.
#include "tools/zarvo-image/link_guards.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

// One routine of the disassembly: its instructions in address order. A branch or call names
// the routine it reaches in `target` when that is another routine.
struct instruction {
  uint32_t address;
  std::string mnemonic;
  std::string target;
};
using disassembly = std::map<std::string, std::vector<instruction>>;

const std::set<std::string> condition_codes = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl",
                                               "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};

// b and bl, with or without a condition (bls is b + ls; blx and bx are not branches to a label).
bool is_branch(const std::string& m) {
  if (m == "b" || m == "bl") return true;
  if (m.size() == 3 && m[0] == 'b') return condition_codes.count(m.substr(1)) != 0;
  if (m.size() == 4 && m.compare(0, 2, "bl") == 0) return condition_codes.count(m.substr(2)) != 0;
  return false;
}

// The ARM-state instructions of ARMv4T, as objdump spells them, and the data words it shows
// between them. Everything later (clz, ldrd/strd, blx, pld, the saturating and halfword
// multiplies, ldrex, ...) is missing, and so is the hint "nop {0}".
bool is_armv4t(const std::string& m, const std::string& operands) {
  static const std::set<std::string> base = {
      "and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "orr", "mov", "bic", "mvn",
      "lsl", "lsr", "asr", "ror", "rrx", "mul", "mla", "umull", "umlal", "smull", "smlal",
      "ands", "eors", "subs", "rsbs", "adds", "adcs", "sbcs", "rscs", "orrs", "movs", "bics", "mvns",
      "lsls", "lsrs", "asrs", "rors", "rrxs", "muls", "mlas", "umulls", "umlals", "smulls", "smlals",
      "tst", "teq", "cmp", "cmn", "adr",
      "ldr", "str", "ldrb", "strb", "ldrt", "strt", "ldrbt", "strbt", "ldrh", "strh", "ldrsb", "ldrsh",
      "ldm", "ldmia", "ldmib", "ldmda", "ldmdb", "ldmfd", "ldmfa", "ldmed", "ldmea",
      "stm", "stmia", "stmib", "stmda", "stmdb", "stmfd", "stmfa", "stmed", "stmea", "push", "pop",
      "swp", "swpb", "b", "bl", "bx", "svc", "swi", "mrs", "msr",
      "cdp", "ldc", "ldcl", "stc", "stcl", "mcr", "mrc", ".word", ".short", ".byte"};
  if (m == "nop") return operands.find("mov r0, r0") != std::string::npos;
  if (base.count(m) != 0) return true;
  return m.size() > 2 && condition_codes.count(m.substr(m.size() - 2)) != 0 &&
         base.count(m.substr(0, m.size() - 2)) != 0;
}

// The image's code as objdump shows it, every routine with its instructions; instructions
// beyond ARMv4T are collected in `later` by routine, with their addresses.
bool disassemble_code(const disassembler& disassemble, disassembly& code,
                      std::map<std::string, std::vector<std::string>>& later, std::vector<std::string>& problems) {
  std::vector<instruction>* routine = nullptr;
  std::string name;
  const auto read_line = [&](const std::string& text) {
    size_t open = text.find(" <"), close = text.find(">:");
    if (open != std::string::npos && close != std::string::npos && text[0] != ' ') {
      name = text.substr(open + 2, close - open - 2);
      routine = &code[name];
      return;
    }
    // "    d590:\tmvn\tr3, #7"
    size_t colon = text.find(":\t");
    if (routine == nullptr || text.empty() || text[0] != ' ' || colon == std::string::npos) return;
    instruction insn{static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 16)), "", ""};
    size_t start = colon + 2, tab = text.find('\t', start);
    insn.mnemonic = text.substr(start, tab == std::string::npos ? std::string::npos : tab - start);
    std::string operands = tab == std::string::npos ? "" : text.substr(tab + 1);
    if (is_branch(insn.mnemonic)) {
      size_t at = operands.find('<');
      if (at != std::string::npos) {
        std::string callee = operands.substr(at + 1, operands.find_first_of("+>", at) - at - 1);
        if (callee != name) insn.target = callee;
      }
    }
    if (!is_armv4t(insn.mnemonic, operands)) later[name].push_back(insn.mnemonic + " at " + hex(insn.address));
    routine->push_back(insn);
  };
  std::string error;
  if (!disassemble(read_line, error)) {
    problems.push_back("cannot disassemble the image: " + error);
    return false;
  }
  if (code.empty()) {
    problems.push_back("the disassembly of the image shows no routine");
    return false;
  }
  return true;
}

// Every routine that `from` reaches through calls and branches, `from` included.
std::set<std::string> reached_from(const disassembly& code, const std::string& from) {
  std::set<std::string> seen;
  std::vector<std::string> todo = {from};
  while (!todo.empty()) {
    std::string name = todo.back();
    todo.pop_back();
    if (!seen.insert(name).second) continue;
    auto it = code.find(name);
    if (it == code.end()) continue;
    for (const instruction& insn : it->second)
      if (!insn.target.empty()) todo.push_back(insn.target);
  }
  return seen;
}

bool is_libfdt_routine(const std::string& name) {
  // libfdt's routines: fdt_*, and its internal ones end in '_'.
  return name.rfind("fdt_", 0) == 0 || (!name.empty() && name.back() == '_');
}

// The routines that call libfdt and whether each binds the guard slot before its first call.
void check_libfdt_callers(const disassembly& code, std::vector<std::string>& problems) {
  for (const auto& [function, instructions] : code) {
    // libfdt's own routines reach each other with the slot already bound by their caller.
    if (is_libfdt_routine(function)) continue;
    bool bound = false;
    for (const instruction& insn : instructions) {
      if (insn.target == "bind_stack_guard_slot") bound = true;
      if (!bound && insn.target.rfind("fdt_", 0) == 0) {
        problems.push_back(function + " calls " + insn.target +
                           " before bind_stack_guard_slot: libfdt would read the guard at its link-time address");
        break;
      }
    }
  }
}

// The RAM-start check runs libfdt on every processor with Thumb, ARMv4T included: nothing it
// reaches may need more than ARMv4T (libfdt's clz and strd sit in routines it never calls).
void check_ram_start_reach(const disassembly& code, const std::map<std::string, std::vector<std::string>>& later,
                           std::vector<std::string>& problems) {
  std::set<std::string> reached = reached_from(code, "ram_start_from_device_tree");
  bool reads_libfdt = false;
  for (const std::string& name : reached) {
    reads_libfdt = reads_libfdt || is_libfdt_routine(name);
    auto it = later.find(name);
    if (it == later.end()) continue;
    for (const std::string& insn : it->second) {
      problems.push_back(name + ", which the RAM-start check reaches, has " + insn +
                         ", beyond ARMv4T: ARMv4T processors would stop on it");
    }
  }
  if (!reads_libfdt) problems.push_back("the RAM-start check reaches no libfdt routine: its calls were not followed");
}

// Every halt message and the decompression driver's texts go to character_output, a routine
// of its own: the sink is empty in this build, but a port or a breakpoint must see them.
void check_character_sink(const disassembly& code, std::vector<std::string>& problems) {
  auto sink = code.find("character_output");
  if (sink == code.end() || sink->second.empty()) {
    problems.push_back("character_output is not a routine of the image");
    return;
  }
  for (const char* writer : {"halt_with_message", "report_division_by_zero", "report_buffer_overflow",
                             "__aeabi_idiv0", "__aeabi_ldiv0", "unpack_payload"}) {
    if (code.count(writer) == 0) {
      problems.push_back(std::string("missing routine ") + writer);
    } else if (reached_from(code, writer).count("character_output") == 0) {
      problems.push_back(std::string(writer) + " never calls character_output: its text would not reach the sink");
    }
  }
}

}  // namespace

std::vector<std::string> check_link_guards(const std::vector<uint8_t>& elf_bytes, const std::vector<uint8_t>& image,
                                           const disassembler& disassemble) {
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

  disassembly code;
  std::map<std::string, std::vector<std::string>> later;
  const bool read = disassemble_code(disassemble, code, later, problems);
  if (read) {
    check_libfdt_callers(code, problems);
    check_ram_start_reach(code, later, problems);
    check_character_sink(code, problems);
  }
  return problems;
}
