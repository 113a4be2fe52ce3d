// The kernel command line: the UTF-16 load options of the stub's image, measured, converted
// to UTF-8 (at most 1023 bytes, cut at the last unquoted blank) and applied as options.
#include <cstdint>

#include "lib/string.h"
#include "stub/log.h"
#include "stub/stub.h"

// Byte classes, one row per run of Latin-1 values.
#define CLASS_RUN_8(v) v, v, v, v, v, v, v, v
#define CLASS_RUN_16(v) CLASS_RUN_8(v), CLASS_RUN_8(v)
// Indexed by the byte value itself, so the rows must stay in order and add up to 256 entries; a
// short row would shift the classes of the values after it. G-Z, for instance, is a run of 16 plus
// 4 single entries.
const uint8_t character_class_table[256] = {
    CLASS_RUN_8(0x08),                               // 0x00-0x07 control
    0x08,                                            // 0x08
    0x28, 0x28, 0x28, 0x28, 0x28,                    // 0x09-0x0d HT LF VT FF CR
    0x08, 0x08,                                      // 0x0e-0x0f
    CLASS_RUN_16(0x08),                              // 0x10-0x1f
    0xa0,                                            // space
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,        // ! to '
    CLASS_RUN_8(0x10),                               // ( to /
    CLASS_RUN_8(0x04), 0x04, 0x04,                   // 0-9
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,        // : to @
    0x41, 0x41, 0x41, 0x41, 0x41, 0x41,              // A-F
    CLASS_RUN_16(0x01), 0x01, 0x01, 0x01, 0x01,      // G-Z
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10,              // [ to `
    0x42, 0x42, 0x42, 0x42, 0x42, 0x42,              // a-f
    CLASS_RUN_16(0x02), 0x02, 0x02, 0x02, 0x02,      // g-z
    0x10, 0x10, 0x10, 0x10,                          // { to ~
    0x08,                                            // DEL
    CLASS_RUN_16(0x00), CLASS_RUN_16(0x00),          // 0x80-0x9f
    0xa0,                                            // no-break space
    CLASS_RUN_16(0x10), CLASS_RUN_8(0x10), 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,  // 0xa1-0xbf
    CLASS_RUN_16(0x01), 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,                    // 0xc0-0xd6
    0x10,                                                                            // 0xd7
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,                                        // 0xd8-0xde
    CLASS_RUN_16(0x02), 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,             // 0xdf-0xf6
    0x10,                                                                            // 0xf7
    CLASS_RUN_8(0x02),                                                               // 0xf8-0xff
};
#undef CLASS_RUN_8
#undef CLASS_RUN_16

const char preset_command_line[] = "";

void adjust_load_options(void** options, uint32_t* size) {
  (void)options;
  (void)size;
}

// Works in two passes: a walk over the UTF-16 units adds up the UTF-8 length, then the formatter
// writes that many bytes into a pool buffer. The caller owns the buffer and releases it with
// FreePool; *size counts the closing NUL. Null means that the allocation failed, and *size is then
// untouched.
char* load_options_to_utf8(EFI_LOADED_IMAGE_PROTOCOL* image, uint32_t* size) {
  const uint32_t n = image->LoadOptionsSize;
  const auto* s = static_cast<const CHAR16*>(image->LoadOptions);
  // Measures all n raw bytes before anything is interpreted, including text that the walk below
  // leaves out.
  if (n != 0 && s != nullptr)
    extend_pcr_with_tagged_event(reinterpret_cast<uintptr_t>(s), n, tagged_event_load_options);

  uint32_t count = 0;
  uint32_t cut = 0;
  bool quoted = false;
  // LoadOptionsSize is in bytes: 11 bytes give 5 units, and the odd byte is ignored.
  const uint32_t units = s != nullptr ? n / 2 : 0;
  for (uint32_t i = 0; i < units; ++i) {
    const uint32_t u = s[i];
    if (u == 0 || u == '\n') break;
    if (u == '"') {
      quoted = !quoted;
      count += 1;
    } else if (u <= 0x7f) {
      // cut is the length before the blank, so a shortened line ends with a whole word. In a line
      // that starts with "ab cd" it becomes 2 at the blank.
      if (!quoted && (character_class_table[u] & CLASS_BLANK)) cut = count;
      count += 1;
    } else if (u <= 0x7ff) {
      count += 2;
    } else if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 == units) break;  // a high surrogate at the very end is dropped
      // A pair is one character of 4 bytes; stepping over its low half keeps that from being
      // counted again as 3.
      if (s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
        count += 4;
        ++i;
      } else {
        count += 3;
      }
    } else {
      count += 3;
    }
    // The limit leaves out the closing NUL. Going back to cut also avoids ending inside a
    // character; with no unquoted blank so far, the line becomes empty.
    if (count >= command_line_limit + 1) {
      stub_log(STUB_ERR "ERROR: Command line is too long: truncated to %d bytes\n", cut);
      count = cut;
      break;
    }
  }

  char* line = nullptr;
  if (efi_boot_services()->AllocatePool(EfiLoaderData, count + 1,
                                        reinterpret_cast<void**>(&line)) != EFI_SUCCESS)
    return nullptr;
  format_to_buffer(line, count + 1, "%.*ls", static_cast<int32_t>(count), s);
  *size = count + 1;
  return line;
}

// On success the caller takes over the pool buffer; on failure *command_line is left alone.
EFI_STATUS fetch_and_apply_command_line(EFI_LOADED_IMAGE_PROTOCOL* image, char** command_line) {
  uint32_t size = 0;
  char* line = load_options_to_utf8(image, &size);
  if (line == nullptr) {
    stub_log(STUB_ERR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EFI_STATUS status = EFI_SUCCESS;
  // The preset goes first, and only for an empty line; if it fails, the line itself is not
  // applied.
  if (line[0] == 0) status = apply_command_line_options(preset_command_line);
  if (status == EFI_SUCCESS && size > 0) status = apply_command_line_options(line);
  if (status != EFI_SUCCESS) {
    stub_log(STUB_ERR "ERROR: Failed to parse options\n");
    efi_boot_services()->FreePool(line);
    return status;
  }
  *command_line = line;
  return EFI_SUCCESS;
}
