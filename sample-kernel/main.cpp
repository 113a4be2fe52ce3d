// The core report: registers, mode, system control, entry address, tree and serial port,
// the image checksum; then the hooks, "done", and power-off.
#include "sample-kernel/sample.h"

#pragma GCC visibility push(hidden)
extern "C" {
// Laid out by sample.ld; all reached relative to the program counter.
extern const uint8_t sample_image_start[];
extern const uint8_t sample_image_end[];
extern const uint8_t sample_trailer[];
extern uint8_t sample_bss_start[];
extern uint8_t sample_bss_end[];
extern uint8_t sample_scratch[];
// The bounds of an array of hook offsets, which the loop at the end of sample_main walks from
// start to end; equal bounds mean no hooks.
extern const int32_t sample_report_hooks[];
extern const int32_t sample_report_hooks_end[];
extern uint32_t console_base;

uint32_t read_sctlr();
uint32_t read_hsctlr();
void psci_call_hvc(uint32_t function);
void psci_call_smc(uint32_t function);
void semihosting_call(uint32_t operation, uint32_t parameter);
[[noreturn]] void sample_main(const sample_entry_registers* registers);
void* memset(void* dst, int c, size_t n);

// External despite const, because sample.h has already declared it extern; without that
// declaration a namespace-scope const would be private to this file.
const uint32_t sample_scratch_size = 0x10000;
}
#pragma GCC visibility pop

namespace {

constexpr uint32_t mode_usr = 0x10, mode_fiq = 0x11, mode_irq = 0x12, mode_svc = 0x13,
                   mode_mon = 0x16, mode_abt = 0x17, mode_hyp = 0x1a, mode_und = 0x1b, mode_sys = 0x1f;
constexpr uint32_t psr_a = 0x100, psr_i = 0x80, psr_f = 0x40;
// Reading the trailer little-endian puts its first byte lowest: 0x5a 'Z', 0x53 'S', 0x4d 'M', 0x50
// 'P'.
constexpr uint32_t trailer_magic = 0x504d535a;  // "ZSMP"
constexpr uint32_t atag_core = 0x54410001;
constexpr uint32_t psci_system_off = 0x84000008;
constexpr uint32_t semihosting_sys_exit = 0x18;
constexpr uint32_t semihosting_application_exit = 0x20026;

// Boards that hand over a tag list, by machine type; anything else is taken for -M virt.
constexpr uint32_t machine_versatilepb = 0x183, uart_versatilepb = 0x101f1000;
constexpr uint32_t machine_realview_eb = 0x33b, uart_realview_eb = 0x10009000;
constexpr uint32_t uart_virt = 0x09000000;

// The low five bits of CPSR select the mode. For cpsr=0x600001d3 they give 0x13, "svc", and the
// bits 0x1c0 show all three masks set.
const char* mode_name(uint32_t cpsr) {
  switch (cpsr & 0x1f) {
    case mode_usr: return "usr";
    case mode_fiq: return "fiq";
    case mode_irq: return "irq";
    case mode_svc: return "svc";
    case mode_mon: return "mon";
    case mode_abt: return "abt";
    case mode_hyp: return "hyp";
    case mode_und: return "und";
    case mode_sys: return "sys";
    default: return "unknown";
  }
}

const char* mask_name(uint32_t cpsr, uint32_t bit) { return (cpsr & bit) != 0 ? "masked" : "unmasked"; }

// The PL011 named by /chosen "stdout-path" (an alias or a path, options after ':' cut off).
bool find_tree_uart(const dt_tree& tree, uint32_t& address) {
  dt_node chosen;
  dt_property path;
  if (!dt_find_node(tree, "/chosen", 7, chosen)) return false;
  if (!dt_get_property(tree, chosen, "stdout-path", path) &&
      !dt_get_property(tree, chosen, "linux,stdout-path", path)) {
    return false;
  }
  // Bounded by the property length as well as by NUL and ':', so an unterminated value is not
  // overrun. "serial0:115200n8" gives length 7.
  uint32_t length = 0;
  while (length < path.length && path.value[length] != 0 && path.value[length] != ':') ++length;
  const char* text = reinterpret_cast<const char*>(path.value);
  if (length > 0 && text[0] != '/') {
    dt_node aliases;
    dt_property alias;
    if (!dt_find_node(tree, "/aliases", 8, aliases)) return false;
    // The alias name is the property name: compare it with the first length bytes.
    char name[32];
    // Leaves room for the terminator: at most 31 characters fit, and a longer alias is refused
    // rather than cut, since a cut name could match another property.
    if (length >= sizeof(name)) return false;
    for (uint32_t i = 0; i < length; ++i) name[i] = text[i];
    name[length] = '\0';
    if (!dt_get_property(tree, aliases, name, alias)) return false;
    // From here text points into the tree, not into name, which goes out of scope before the
    // lookup below.
    text = reinterpret_cast<const char*>(alias.value);
    length = 0;
    while (length < alias.length && alias.value[length] != 0) ++length;
  }
  dt_node uart;
  dt_property compatible, reg;
  // A node behind a non-empty "ranges" is refused because its "reg" would need translating before
  // the CPU could use it.
  if (!dt_find_node(tree, text, length, uart) || uart.translated) return false;
  if (!dt_get_property(tree, uart, "compatible", compatible) ||
      !dt_property_has_string(compatible, "arm,pl011")) {
    return false;
  }
  if (!dt_get_property(tree, uart, "reg", reg)) return false;
  // With two address cells, a reg starting <0x0 0x09000000> passes the high-cell test and yields
  // 0x09000000 from cell 1; with one cell, cell 0 is the address.
  uint32_t cells = uart.address_cells;
  if (cells == 0 || cells > 2 || reg.length < cells * 4) return false;
  if (cells == 2 && dt_cell(reg, 0) != 0) return false;  // above 4 GiB
  address = dt_cell(reg, cells - 1);
  // Address 0 counts as not found, though address has been written by then; the caller must go by
  // the result.
  return address != 0;
}

// The PSCI conduit named by /psci "method", for firmware that has SYSTEM_OFF (0.2 and later).
enum class conduit { none, hvc, smc };
conduit psci_conduit(const sample_boot& boot) {
  if (!boot.has_tree) return conduit::none;
  dt_node psci;
  dt_property compatible, method;
  if (!dt_find_node(boot.tree, "/psci", 5, psci)) return conduit::none;
  // Only these two compatibles are accepted, because psci_system_off is a function number fixed
  // from PSCI 0.2 on. Otherwise power_off goes straight to semihosting.
  if (!dt_get_property(boot.tree, psci, "compatible", compatible) ||
      !(dt_property_has_string(compatible, "arm,psci-0.2") || dt_property_has_string(compatible, "arm,psci-1.0"))) {
    return conduit::none;
  }
  if (!dt_get_property(boot.tree, psci, "method", method)) return conduit::none;
  if (dt_property_has_string(method, "hvc")) return conduit::hvc;
  if (dt_property_has_string(method, "smc")) return conduit::smc;
  return conduit::none;
}

void report_checksum(const sample_boot& boot) {
  // Trailer: "ZSMP", the image size, and the CRC-32 of every byte before the CRC word.
  const uint8_t* trailer = sample_trailer;
  uint32_t magic = read_le32(trailer);
  uint32_t recorded_size = read_le32(trailer + 4);
  uint32_t recorded = read_le32(trailer + 8);
  // The CRC word is the last four bytes of the image, so it is left out: an image-size of 0x5000
  // sums 0x4ffc bytes. The table is built in scratch memory, which the hooks may reuse because
  // they run later.
  uint32_t crc = crc32_image(boot.image, boot.image_size - 4, reinterpret_cast<uint32_t*>(boot.scratch));
  // The magic and the size must match too, so a good CRC alone does not give "ok".
  bool ok = magic == trailer_magic && recorded_size == boot.image_size && crc == recorded;
  report_begin();
  report_field_text("checksum", ok ? "ok" : "bad");
  report_field("crc", crc);
  report_field("recorded", recorded);
  report_field("image-size", boot.image_size);
  report_field("recorded-size", recorded_size);
  report_end();
}

[[noreturn]] void power_off(const sample_boot& boot) {
  conduit c = psci_conduit(boot);
  report_line_text("power-off", c == conduit::hvc ? "psci-hvc" : c == conduit::smc ? "psci-smc" : "semihosting");
  // Written before any power-off call, since a call that succeeds does not return. A PSCI call
  // that does return falls through to semihosting, and then to the endless loop.
  console_write("zarvo-sample: done\n");
  if (c == conduit::hvc) psci_call_hvc(psci_system_off);
  if (c == conduit::smc) psci_call_smc(psci_system_off);
  semihosting_call(semihosting_sys_exit, semihosting_application_exit);
  for (;;) {
  }
}

}  // namespace

extern "C" [[noreturn]] void sample_main(const sample_entry_registers* registers) {
  // Must come before anything is stored in .bss, or the clear would wipe it. The registers are
  // copied only afterwards, so the structure passed in must lie outside .bss.
  memset(sample_bss_start, 0, static_cast<size_t>(sample_bss_end - sample_bss_start));
  sample_boot boot;
  memset(&boot, 0, sizeof(boot));
  boot.registers = *registers;
  boot.image = sample_image_start;
  boot.image_size = static_cast<uint32_t>(sample_image_end - sample_image_start);
  boot.scratch = sample_scratch;

  const uint32_t r2 = boot.registers.r2;
  const char* tree_kind = "none";
  // r2 is dereferenced only when non-zero and word-aligned; otherwise tree_kind stays "none".
  if (r2 != 0 && (r2 & 3) == 0) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(r2);
    if (dt_open(boot.tree, p)) {
      boot.has_tree = true;
      tree_kind = "fdt";
    } else if (read_le32(p + 4) == atag_core) {
      tree_kind = "atags";
    }
  }
  uint32_t uart = 0;
  // The tree wins over the machine number, but a tree without a usable PL011 still falls through
  // to the board tests and finally to the default.
  if (boot.has_tree && find_tree_uart(boot.tree, uart)) {
    boot.uart_source = uart_from_tree;
  } else if (boot.registers.r1 == machine_versatilepb) {
    uart = uart_versatilepb;
    boot.uart_source = uart_from_board;
  } else if (boot.registers.r1 == machine_realview_eb) {
    uart = uart_realview_eb;
    boot.uart_source = uart_from_board;
  } else {
    uart = uart_virt;
    boot.uart_source = uart_default;
  }
  boot.uart = uart;
  // Has to be set before the first console_write below, which needs the port address.
  console_base = uart;

  const uint32_t cpsr = boot.registers.cpsr;
  console_write("\n");
  report_begin();
  report_field("r0", boot.registers.r0);
  report_field("r1", boot.registers.r1);
  report_field("r2", boot.registers.r2);
  report_end();

  report_begin();
  report_field("cpsr", cpsr);
  report_field_text("mode", mode_name(cpsr));
  report_field_text("irq", mask_name(cpsr, psr_i));
  report_field_text("fiq", mask_name(cpsr, psr_f));
  report_field_text("async", mask_name(cpsr, psr_a));
  report_end();

  report_begin();
  // User mode cannot read SCTLR, and HSCTLR is read only in HYP mode; trying either elsewhere
  // would raise an undefined-instruction exception.
  if ((cpsr & 0x1f) == mode_usr) {
    report_field_text("sctlr", "unreadable");
  } else {
    report_field("sctlr", read_sctlr());
    if ((cpsr & 0x1f) == mode_hyp) report_field("hsctlr", read_hsctlr());
  }
  report_end();

  report_begin();
  report_field("entry", boot.registers.entry);
  report_field("image", static_cast<uint32_t>(reinterpret_cast<uintptr_t>(boot.image)));
  report_end();

  report_begin();
  report_field_text("tree", tree_kind);
  if (boot.has_tree) report_field("tree-size", boot.tree.total_size);
  report_field("uart", uart);
  report_field_text("uart-from", boot.uart_source == uart_from_tree    ? "tree"
                                 : boot.uart_source == uart_from_board ? "board"
                                                                       : "default");
  report_end();

  report_checksum(boot);

  for (const int32_t* hook = sample_report_hooks; hook < sample_report_hooks_end; ++hook) {
    // Each entry is the distance from its own address to the function, added modulo 2^32 so that
    // backward distances work: an entry at 0x40010000 holding 0xffff8000 gives 0x40008000.
    auto fn = reinterpret_cast<sample_report_hook>(reinterpret_cast<uintptr_t>(hook) + static_cast<uint32_t>(*hook));
    fn(boot);
  }

  power_off(boot);
}
