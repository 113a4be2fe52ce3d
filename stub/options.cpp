// The stub's own options and the small text parsers behind them.
#include <cstdint>

#include "lib/string.h"
#include "stub/stub.h"

STUB_DATA option_flags stub_option_flags = initial_option_flags;
STUB_DATA int32_t message_threshold = initial_message_threshold;

namespace {

bool has_class(uint8_t byte, uint8_t classes) { return (character_class_table[byte] & classes) != 0; }

bool is_blank(char c) { return has_class(static_cast<uint8_t>(c), CLASS_BLANK); }

}  // namespace

const char* advance_past_blanks(const char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

char* advance_past_blanks(char* text) {
  while (is_blank(*text)) ++text;
  return text;
}

char* split_argument_in_place(char* text, char** parameter, char** value) {
  const bool quoted_start = text[0] == '"';
  char* argument = quoted_start ? text + 1 : text;
  bool quoted = quoted_start;
  uint32_t i = 0;
  uint32_t split = 0;
  for (;; ++i) {
    const char c = argument[i];
    if (c == 0 || (!quoted && is_blank(c))) break;
    if (split == 0 && c == '=') split = i;
    if (c == '"') quoted = !quoted;
  }
  const uint32_t length = i;
  const bool ended_at_blank = argument[length] != 0;

  *parameter = argument;
  if (split == 0) {
    *value = nullptr;
  } else {
    argument[split] = 0;
    char* v = argument + split + 1;
    if (*v == '"') {
      ++v;
      if (argument[length - 1] == '"') argument[length - 1] = 0;
    }
    *value = v;
  }
  if (quoted_start && length > 0 && argument[length - 1] == '"') argument[length - 1] = 0;

  char* next = argument + length;
  if (ended_at_blank) *next++ = 0;
  return advance_past_blanks(next);
}

int option_list_contains(const char* list, const char* word) {
  const size_t length = strlen(word);
  const char* p = list;
  for (;;) {
    if (*p == 0) return 0;
    if (strncmp(p, word, length) == 0 && (p[length] == ',' || p[length] == 0)) return 1;
    while (*p != 0 && *p != ',') ++p;
    if (*p == ',') ++p;
  }
}

uint64_t parse_unsigned_number(const char* text, const char** end, unsigned base) {
  const auto* p = reinterpret_cast<const uint8_t*>(text);
  if (base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && has_class(p[2], CLASS_DIGIT | CLASS_HEX_LETTER)) {
      base = 16;
      p += 2;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
  }
  uint64_t result = 0;
  while (has_class(*p, CLASS_DIGIT | CLASS_HEX_LETTER)) {
    const unsigned digit = has_class(*p, CLASS_DIGIT) ? *p - '0' : (*p | 0x20) - 'a' + 10;
    if (digit >= base) break;
    result = result * base + digit;
    ++p;
  }
  if (end != nullptr) *end = reinterpret_cast<const char*>(p);
  return result;
}

int32_t parse_signed_number(const char* text, const char** end, unsigned base) {
  if (*text == '-')
    return static_cast<int32_t>(0u - static_cast<uint32_t>(parse_unsigned_number(text + 1, end, base)));
  return static_cast<int32_t>(static_cast<uint32_t>(parse_unsigned_number(text, end, base)));
}

int next_list_integer(const char** position, int32_t* value) {
  if (position == nullptr || *position == nullptr || **position == 0) return 0;
  const char* p = *position;
  const bool negative = *p == '-';
  if (negative) ++p;
  const char* end;
  const uint32_t low = static_cast<uint32_t>(parse_unsigned_number(p, &end, 0));
  if (value != nullptr) *value = static_cast<int32_t>(negative ? 0u - low : low);
  if (end == p) {
    *position = p;
    return 0;
  }
  *position = end;
  if (*end == ',') {
    *position = end + 1;
    return 2;
  }
  return *end == '-' ? 3 : 1;
}

const char* parse_integer_list(const char* text, int32_t count, int32_t* slots) {
  const char* p = text;
  int64_t i = 1;
  while (count == 0 || i < count) {
    int32_t* slot = count == 0 ? &slots[0] : &slots[i];
    const int kind = next_list_integer(&p, slot);
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      break;
    }
    if (kind == 2) {
      ++i;
      continue;
    }
    // A range a-b: a .. b-1 here, b itself as the next element.
    const int32_t a = *slot;
    ++p;
    const int32_t b = parse_signed_number(p, nullptr, 0);
    if (b < a) break;
    const int64_t span = static_cast<int64_t>(b) - a;
    if (count != 0)
      for (int64_t k = 0; k < span && i + k < count; ++k)
        slots[i + k] = static_cast<int32_t>(a + k);
    i += span;
  }
  int64_t values = i - 1;
  if (count != 0 && values > count - 1) values = count - 1;
  slots[0] = static_cast<int32_t>(values);
  return p;
}

uint64_t parse_size_with_suffix(const char* text, const char** end) {
  const char* p;
  uint64_t value = parse_unsigned_number(text, &p, 0);
  unsigned shift = 0;
  switch (*p | 0x20) {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
  }
  if (shift != 0) {
    value <<= shift;
    ++p;
  }
  if (end != nullptr) *end = p;
  return value;
}

int spare_flag_is_clear() { return stub_option_flags.spare_option_flag == 0 ? 1 : 0; }

EFI_STATUS apply_command_line_options(const char* line) {
  if (line == nullptr) return EFI_SUCCESS;
  const uint32_t n = static_cast<uint32_t>(strnlen(line, command_line_limit));
  char* copy = nullptr;
  const EFI_STATUS status =
      efi_boot_services()->AllocatePool(EfiLoaderData, n + 1, reinterpret_cast<void**>(&copy));
  if (status != EFI_SUCCESS) return status;
  memcpy(copy, line, n);
  copy[n] = 0;

  char* p = advance_past_blanks(copy);
  while (*p != 0) {
    char* parameter;
    char* value;
    p = split_argument_in_place(p, &parameter, &value);
    if (strcmp(parameter, "--") == 0 && value == nullptr) break;
    if (strcmp(parameter, "nokaslr") == 0) {
      stub_option_flags.kaslr_disabled = 1;
    } else if (strcmp(parameter, "quiet") == 0) {
      message_threshold = 4;
    } else if (strcmp(parameter, "noinitrd") == 0) {
      stub_option_flags.initrd_disabled = 1;
    } else if (strcmp(parameter, "efi") == 0 && value != nullptr) {
      stub_option_flags.nochunk_requested = option_list_contains(value, "nochunk") ? 1 : 0;
      if (option_list_contains(value, "novamap")) stub_option_flags.skip_virtual_map = 1;
      stub_option_flags.spare_option_flag = 0;
      if (option_list_contains(value, "disable_early_pci_dma")) stub_option_flags.pci_dma_stop_requested = 1;
      if (option_list_contains(value, "no_disable_early_pci_dma")) stub_option_flags.pci_dma_stop_requested = 0;
      if (option_list_contains(value, "debug")) message_threshold = 10;
    } else if (strcmp(parameter, "video") == 0 && value != nullptr && strncmp(value, "efifb:", 6) == 0) {
      parse_video_request(value + 6);
    }
  }
  efi_boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}
