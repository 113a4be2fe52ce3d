// The sample kernel: a small position-independent ARM program that reports how it was entered.
//
// It is entered at its first byte with the MMU and caches off, anywhere in RAM, in any mode.
// It writes its report to a PL011 serial port, one line per item, each line
//     zarvo-sample: key=value key=value ...
// and ends with the line "zarvo-sample: done" before it powers the machine off.
//
// Further checks live in their own source files and add themselves to the report with
// SAMPLE_REPORT_HOOK; the hooks run in the order of their two-digit order number, after the
// core report and before "done". A hook prefixes its keys with its own name ("ttb.", "uefi.")
// so that keys stay unique across the whole report. Every *.cpp and *.S file of this directory
// is built into the kernel (image.cmake), so a new hook needs no build change; cpu_id.cpp is
// the smallest example. Values are single tokens: hex words, or text without spaces.
//
// Everything is reached relative to the program counter: no absolute addresses are stored
// anywhere, which is why the hook list holds self-relative offsets, not pointers.
#ifndef ZARVO_SAMPLE_KERNEL_SAMPLE_H
#define ZARVO_SAMPLE_KERNEL_SAMPLE_H

#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)

extern "C" {

// The registers as the loader handed them over; stored by entry.S before anything else runs.
struct sample_entry_registers {
  uint32_t r0;
  uint32_t r1;
  uint32_t r2;
  uint32_t cpsr;
  uint32_t entry;  // the address of the first byte, where the loader jumped
  // The generic timer's virtual count (CNTVCT) a few instructions after entry; 0 when the
  // processor has no generic timer or was entered in User mode.
  uint32_t entry_count_low;
  uint32_t entry_count_high;
};

// A flattened device tree, checked once: every offset below lies inside [0, totalsize).
struct dt_tree {
  const uint8_t* base;
  uint32_t total_size;
  uint32_t struct_offset;  // structure block: [struct_offset, struct_end)
  uint32_t struct_end;
  uint32_t strings_offset;  // strings block: [strings_offset, strings_end)
  uint32_t strings_end;
};

// A property value inside the tree.
struct dt_property {
  const uint8_t* value;
  uint32_t length;
};

// A node found by path, with what its parent says about its "reg".
struct dt_node {
  uint32_t offset;         // of the node's begin token in the tree
  uint32_t address_cells;  // the parent's #address-cells (2 when absent)
  uint32_t size_cells;     // the parent's #size-cells (1 when absent)
  bool translated;         // an ancestor has a non-empty "ranges": "reg" is not a CPU address
};

enum sample_uart_source : uint32_t { uart_from_tree, uart_from_board, uart_default };

// What the core report found, handed to every hook.
struct sample_boot {
  sample_entry_registers registers;
  const uint8_t* image;  // the first byte of the running image
  uint32_t image_size;   // including the trailer
  bool has_tree;         // r2 points to a device tree that passed dt_open
  dt_tree tree;
  uint32_t uart;
  sample_uart_source uart_source;
  uint8_t* scratch;  // sample_scratch_size bytes of RAM behind the image, free for hooks
};

// Scratch memory behind the image that hooks may use (the CRC table uses its first KiB
// only during the core report).
extern const uint32_t sample_scratch_size;

using sample_report_hook = void (*)(const sample_boot& boot);

// ---- report output -------------------------------------------------------------------
// A line is report_begin(), any number of fields, report_end().
void report_begin();
void report_field(const char* key, uint32_t value);            // " key=0x%08x"
void report_field_text(const char* key, const char* value);    // " key=value"
void report_field_bytes(const char* key, const uint8_t* text, uint32_t length);  // printable only
void report_end();
// One line with one field.
void report_line(const char* key, uint32_t value);
void report_line_text(const char* key, const char* value);
// Raw output, for hooks that need their own layout (keep it to key=value fields).
void console_put(char c);
void console_write(const char* text);

// ---- device tree ----------------------------------------------------------------------
// Checks the header at p; false when p holds no usable tree (a tag list, say).
bool dt_open(dt_tree& tree, const void* p);
// Finds a node by absolute path ("/chosen", "/pl011@9000000"); a component without a unit
// address also matches a node whose name has one.
bool dt_find_node(const dt_tree& tree, const char* path, uint32_t path_length, dt_node& node);
// A property of that node (not of its subnodes).
bool dt_get_property(const dt_tree& tree, const dt_node& node, const char* name, dt_property& prop);
// True when the NUL-separated string list of prop contains text.
bool dt_property_has_string(const dt_property& prop, const char* text);
// The cell at index in prop (big-endian), 0 when prop is shorter.
uint32_t dt_cell(const dt_property& prop, uint32_t index);
// Walks every property of every node: fn(node path depth, node name, property name, value).
// Stops early when fn returns false.
// The entries of the memory-reservation block, up to its terminating empty entry; false when
// the block does not lie inside the tree or is not terminated there.
bool dt_count_reservations(const dt_tree& tree, uint32_t& count);
using dt_visit = bool (*)(void* context, uint32_t depth, const char* node_name,
                          const char* property_name, const dt_property& prop);
void dt_walk(const dt_tree& tree, dt_visit fn, void* context);

// ---- helpers ----------------------------------------------------------------------------
uint32_t crc32_image(const uint8_t* data, uint32_t length, uint32_t* table);
uint32_t read_be32(const uint8_t* p);
uint32_t read_le32(const uint8_t* p);
bool text_equal(const char* a, const char* b);
uint32_t text_length(const char* text);
}

// Adds function (an extern "C" void function(const sample_boot&)) to the report, in the order
// of order (two digits, 00-99; the core report is done before 00).
#define SAMPLE_REPORT_HOOK(order, function)                                       \
  asm(".pushsection .sample_hooks." #order ",\"a\",%progbits\n\t.balign 4\n\t.word " #function \
      " - .\n\t.popsection")

#pragma GCC visibility pop

#endif
