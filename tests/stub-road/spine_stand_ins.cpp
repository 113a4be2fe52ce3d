// TEMPORARY: stand-ins for the stub's shared routines until they land.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "stub/log.h"
#include "stub/stub.h"

EFI_SYSTEM_TABLE* firmware_system_table = nullptr;
option_flags stub_option_flags = initial_option_flags;
int32_t message_threshold = initial_message_threshold;

void* find_configuration_table(EFI_GUID guid) {
  for (UINTN i = 0; i < firmware_system_table->NumberOfTableEntries; ++i) {
    if (memcmp(&firmware_system_table->ConfigurationTable[i].VendorGuid, &guid, 16) == 0)
      return firmware_system_table->ConfigurationTable[i].VendorTable;
  }
  return nullptr;
}

void adjust_load_options(void**, uint32_t*) {}

int32_t stub_log(const char* format, ...) {
  int level = -1;
  if (format[0] == 1 && format[1] >= '0' && format[1] <= '7') level = format[1] - '0';
  if (level >= message_threshold) return 0;
  std::string out = level >= 0 ? "EFI stub: " : "";
  va_list args;
  va_start(args, format);
  for (const char* p = format + (format[0] == 1 ? 2 : 0); *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    bool l = *p == 'l';
    if (l) ++p;
    char buf[32];
    switch (*p) {
      case 's':
        if (l) {
          for (const CHAR16* u = va_arg(args, const CHAR16*); *u; ++u) out += static_cast<char>(*u);
        } else {
          out += va_arg(args, const char*);
        }
        break;
      case 'x': std::snprintf(buf, sizeof buf, "%x", va_arg(args, unsigned)); out += buf; break;
      case 'd': std::snprintf(buf, sizeof buf, "%d", va_arg(args, int)); out += buf; break;
      default: break;
    }
  }
  va_end(args);
  std::u16string units;
  for (char c : out) {
    if (c == '\n') units += u'\r';
    units += static_cast<char16_t>(static_cast<unsigned char>(c));
  }
  firmware_system_table->ConOut->OutputString(firmware_system_table->ConOut, units.c_str());
  return static_cast<int32_t>(out.size());
}
