// The stub's bounded message formatter. No allocation, no global state, no division: decimal
// digits come from 16-bit limbs and multiplications by reciprocals.
#include <cstdint>

#include "stub/log.h"

namespace {

struct output {
  char* buffer;
  uint32_t size;
  uint32_t count;

  void put(char c) {
    if (count < size) buffer[count] = c;
    ++count;
  }
  void repeat(char c, int64_t n) {
    for (; n > 0 && count < size; --n) put(c);
    if (n > 0) count += static_cast<uint32_t>(n);
  }
  // A character converted from UTF-16 is stored whole, with room for the NUL behind it, or not
  // at all (a NUL marks where it would have started).
  void put_sequence(const char* bytes, uint32_t length) {
    if (length == 1) {
      put(bytes[0]);
      return;
    }
    if (static_cast<uint64_t>(count) + length < size) {
      for (uint32_t i = 0; i < length; ++i) buffer[count + i] = bytes[i];
    } else if (count < size) {
      buffer[count] = 0;
    }
    count += length;
  }
};

enum qualifier { none, h, hh, l, ll };

constexpr unsigned flag_left = 1, flag_zero = 2, flag_plus = 4, flag_space = 8, flag_alt = 16;

// Decimal digits of a non-zero value, written backwards before `end`; returns their start.
char* decimal_digits(char* end, uint64_t v) {
  const uint32_t d0 = static_cast<uint32_t>(v) & 0xffff;
  const uint32_t d1 = static_cast<uint32_t>(v >> 16) & 0xffff;
  const uint32_t d2 = static_cast<uint32_t>(v >> 32) & 0xffff;
  const uint32_t d3 = static_cast<uint32_t>(v >> 48) & 0xffff;
  uint32_t carry = emit_low_four_digits(end, d0 + 5536 * d1 + 7296 * d2 + 656 * d3);
  carry = emit_low_four_digits(end - 4, carry + 6 * d1 + 9496 * d2 + 7671 * d3);
  carry = emit_low_four_digits(end - 8, carry + 42 * d2 + 4749 * d3);
  carry = emit_low_four_digits(end - 12, carry + 281 * d3);
  emit_four_digits(end - 16, carry);
  char* start = end - 20;
  while (*start == '0') ++start;
  return start;
}

void emit_number(output& out, char conversion, unsigned flags, int32_t width, int32_t precision,
                 uint64_t magnitude, bool negative) {
  char scratch[22];
  char* end = scratch + sizeof scratch;
  char* digits = end;
  if (magnitude != 0) {
    if (conversion == 'o') {
      for (uint64_t v = magnitude; v != 0; v >>= 3) *--digits = static_cast<char>('0' + (v & 7));
    } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
      const char* letters = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
      for (uint64_t v = magnitude; v != 0; v >>= 4) *--digits = letters[v & 15];
    } else {
      digits = decimal_digits(end, magnitude);
    }
  }
  const int32_t count = static_cast<int32_t>(end - digits);

  char sign = 0;
  if (conversion == 'd' || conversion == 'i') {
    if (negative) sign = '-';
    else if (flags & flag_plus) sign = '+';
    else if (flags & flag_space) sign = ' ';
  }
  int32_t z = precision >= 0 ? precision : (conversion == 'p' ? 8 : 1);
  if (count > z) z = count;
  const char* prefix = nullptr;
  if (flags & flag_alt) {
    if (conversion == 'o' && z == count) ++z;
    if ((conversion == 'x' || conversion == 'p') && z > 0) prefix = "0x";
    if (conversion == 'X' && z > 0) prefix = "0X";
  }
  const int64_t room = static_cast<int64_t>(width) - (sign ? 1 : 0) - (prefix ? 2 : 0);
  int64_t zeros = z;
  if ((flags & flag_zero) && room > zeros) zeros = room;
  const int64_t padding = room - zeros;

  if (!(flags & flag_left)) out.repeat(' ', padding);
  if (sign) out.put(sign);
  if (prefix) {
    out.put(prefix[0]);
    out.put(prefix[1]);
  }
  out.repeat('0', zeros - count);
  for (char* p = digits; p != end; ++p) out.put(*p);
  if (flags & flag_left) out.repeat(' ', padding);
}

bool is_high_surrogate(uint32_t u) { return u >= 0xd800 && u <= 0xdbff; }
bool is_low_surrogate(uint32_t u) { return u >= 0xdc00 && u <= 0xdfff; }

// UTF-16 text as UTF-8, at most `limit` bytes (negative: no limit) of whole characters. The
// limit is tested before each unit is read, so a text need not be NUL-terminated when the
// limit ends it.
void emit_utf16(output& out, unsigned flags, int32_t width, int32_t limit, const CHAR16* text) {
  uint32_t m = 0;
  uint32_t units = 0;
  for (;;) {
    if (limit >= 0 && m >= static_cast<uint32_t>(limit)) break;
    const uint32_t u = text[units];
    if (u == 0) break;
    uint32_t length = 3, taken = 1;
    if (u < 0x80) {
      length = 1;
    } else if (u < 0x800) {
      length = 2;
    } else if (is_high_surrogate(u)) {
      if (limit >= 0 && static_cast<uint32_t>(limit) - m < 4) break;
      if (is_low_surrogate(text[units + 1])) {
        length = 4;
        taken = 2;
      }
    }
    if (limit >= 0 && m + length > static_cast<uint32_t>(limit)) break;
    m += length;
    units += taken;
  }

  const int64_t padding = static_cast<int64_t>(width) - m;
  if (!(flags & flag_left)) out.repeat(' ', padding);
  for (uint32_t i = 0; i < units;) {
    uint32_t v = text[i++];
    if (is_high_surrogate(v) && i < units && is_low_surrogate(text[i])) {
      v = 0x10000 + ((v - 0xd800) << 10) + (text[i++] - 0xdc00);
    } else if (is_high_surrogate(v) || is_low_surrogate(v)) {
      v = 0xfffd;
    }
    char bytes[4];
    uint32_t length;
    if (v < 0x80) {
      bytes[0] = static_cast<char>(v);
      length = 1;
    } else if (v < 0x800) {
      bytes[0] = static_cast<char>(0xc0 | (v >> 6));
      bytes[1] = static_cast<char>(0x80 | (v & 0x3f));
      length = 2;
    } else if (v < 0x10000) {
      bytes[0] = static_cast<char>(0xe0 | (v >> 12));
      bytes[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      bytes[2] = static_cast<char>(0x80 | (v & 0x3f));
      length = 3;
    } else {
      bytes[0] = static_cast<char>(0xf0 | (v >> 18));
      bytes[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3f));
      bytes[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3f));
      bytes[3] = static_cast<char>(0x80 | (v & 0x3f));
      length = 4;
    }
    out.put_sequence(bytes, length);
  }
  if (flags & flag_left) out.repeat(' ', padding);
}

void emit_bytes(output& out, unsigned flags, int32_t width, int32_t limit, const char* text,
                uint32_t known_length = UINT32_MAX) {
  uint32_t length = known_length;
  if (length == UINT32_MAX) {
    length = 0;
    while ((limit < 0 || length < static_cast<uint32_t>(limit)) && text[length] != 0) ++length;
  }
  const int64_t padding = static_cast<int64_t>(width) - length;
  if (!(flags & flag_left)) out.repeat(' ', padding);
  for (uint32_t i = 0; i < length; ++i) out.put(text[i]);
  if (flags & flag_left) out.repeat(' ', padding);
}

}  // namespace

void emit_four_digits(char* end, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    const uint32_t quotient = (value * 0xccdu) >> 15;
    *--end = static_cast<char>('0' + (value - quotient * 10));
    value = quotient;
  }
}

uint32_t emit_low_four_digits(char* end, uint32_t value) {
  const uint32_t quotient =
      static_cast<uint32_t>((static_cast<uint64_t>(value) * 0x346dc5d7u) >> 32) >> 11;
  emit_four_digits(end, value - quotient * 10000);
  return quotient;
}

int32_t read_field_number(const char** cursor, va_list* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    return va_arg(*args, int32_t);
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
  *cursor = p;
  return static_cast<int32_t>(value);
}

uint32_t format_to_buffer_va(char* buffer, uint32_t size, const char* format, va_list args) {
  va_list ap;
  va_copy(ap, args);
  output out{buffer, size, 0};
  const char* f = format;
  while (*f != 0) {
    if (*f != '%') {
      out.put(*f++);
      continue;
    }
    ++f;
    if (*f == '%') {
      out.put('%');
      ++f;
      continue;
    }

    unsigned flags = 0;
    for (;; ++f) {
      if (*f == '-') flags |= flag_left;
      else if (*f == '0') flags |= flag_zero;
      else if (*f == '+') flags |= flag_plus;
      else if (*f == ' ') flags |= flag_space;
      else if (*f == '#') flags |= flag_alt;
      else break;
    }
    int32_t width = read_field_number(&f, &ap);
    if (width < 0) {
      flags |= flag_left;
      width = width == INT32_MIN ? INT32_MAX : -width;
    }
    if (flags & flag_left) flags &= ~flag_zero;
    int32_t precision = -1;
    if (*f == '.') {
      ++f;
      precision = read_field_number(&f, &ap);
      if (precision >= 0) flags &= ~flag_zero;
      else precision = -1;
    }
    qualifier q = none;
    if (*f == 'h') {
      ++f;
      q = h;
      if (*f == 'h') {
        ++f;
        q = hh;
      }
    } else if (*f == 'l') {
      ++f;
      q = l;
      if (*f == 'l') {
        ++f;
        q = ll;
      }
    }

    const char conversion = *f;
    switch (conversion) {
      case 'd':
      case 'i': {
        int64_t v;
        if (q == ll) v = va_arg(ap, long long);
        else if (q == l) v = static_cast<int32_t>(static_cast<uint32_t>(va_arg(ap, unsigned long)));
        else if (q == h) v = static_cast<int16_t>(va_arg(ap, int));
        else if (q == hh) v = static_cast<int8_t>(va_arg(ap, int));
        else v = va_arg(ap, int32_t);
        const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        emit_number(out, conversion, flags, width, precision, magnitude, v < 0);
        break;
      }
      case 'o':
      case 'u':
      case 'x':
      case 'X': {
        uint64_t v;
        if (q == ll) v = va_arg(ap, unsigned long long);
        else if (q == l) v = static_cast<uint32_t>(va_arg(ap, unsigned long));
        else if (q == h) v = static_cast<uint16_t>(va_arg(ap, unsigned));
        else if (q == hh) v = static_cast<uint8_t>(va_arg(ap, unsigned));
        else v = va_arg(ap, uint32_t);
        emit_number(out, conversion, flags, width, precision, v, false);
        break;
      }
      case 'p':
        emit_number(out, 'p', flags, width, precision,
                    reinterpret_cast<uintptr_t>(va_arg(ap, void*)), false);
        break;
      case 'c': {
        const uint32_t v = static_cast<uint32_t>(va_arg(ap, int));
        if (q == l) {
          const CHAR16 unit[2] = {static_cast<CHAR16>(v & 0xffff), 0};
          emit_utf16(out, flags, width, -1, unit);
        } else {
          const char byte = static_cast<char>(v & 0xff);
          emit_bytes(out, flags, width, -1, &byte, 1);
        }
        break;
      }
      case 's':
        if (q == l) {
          const CHAR16* text = va_arg(ap, const CHAR16*);
          if (text != nullptr) emit_utf16(out, flags, width, precision, text);
          else emit_bytes(out, flags, width, precision < 0 || precision >= 6 ? -1 : 0, "(null)");
        } else {
          const char* text = va_arg(ap, const char*);
          if (text != nullptr) emit_bytes(out, flags, width, precision, text);
          else emit_bytes(out, flags, width, precision < 0 || precision >= 6 ? -1 : 0, "(null)");
        }
        break;
      default:
        // Unknown conversion, a third qualifier letter or the format's end: stop here.
        goto end;
    }
    ++f;
  }
end:
  va_end(ap);
  if (size > 0) buffer[out.count < size - 1 ? out.count : size - 1] = 0;
  return out.count;
}

uint32_t format_to_buffer(char* buffer, uint32_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const uint32_t count = format_to_buffer_va(buffer, size, format, args);
  va_end(args);
  return count;
}
