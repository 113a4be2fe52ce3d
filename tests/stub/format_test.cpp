// The message formatter: the conversion table, the cut rules of a small buffer and the
// decimal conversion without division.
#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <functional>
#include <string>

#include "stub/log.h"

namespace {

struct formatted {
  std::string text;  // the stored bytes up to the final NUL
  // The length of the full output without the final NUL, as with snprintf. It may exceed what was
  // stored.
  uint32_t count;
};

template <typename... Args>
formatted format(const char* f, Args... args) {
  char buffer[300];
  // The filler makes a count that is too large visible: the returned text would then contain NUL
  // or 'Z' bytes.
  std::memset(buffer, 'Z', sizeof buffer);
  const uint32_t count = format_to_buffer(buffer, sizeof buffer, f, args...);
  // The text is taken by count and not by searching for a NUL. A count of 300 or more is held at
  // 299, the space before the terminator.
  return {std::string(buffer, count < sizeof buffer ? count : sizeof buffer - 1), count};
}

struct row {
  const char* what;
  std::function<formatted()> run;
  std::string bytes;
  uint32_t count;
};

// The expected text must be a string literal, since sizeof minus 1 gives its length. The lambda
// captures nothing, so arguments have to be constants or objects at namespace scope. The
// stringified arguments label a failing row.
#define ROW(expected, ...) row{#__VA_ARGS__, [] { return format(__VA_ARGS__); }, std::string(expected), static_cast<uint32_t>(sizeof(expected) - 1)}

const char16_t mixed[] = {0x68, 0xe9, 0x20ac, 0xd83d, 0xde00, 0};
// One, two and three bytes in UTF-8. The precision of %ls counts bytes and does not split a
// character: a limit of 5 stops after 3 bytes, because the last character would end at 6.
const char16_t three[] = {0x68, 0xe9, 0x20ac, 0};
const char16_t lone_high[] = {0xd800, 0};
// A low surrogate without a high one before it becomes U+FFFD, and the A after it is kept.
const char16_t lone_low_a[] = {0xdc00, 0x41, 0};
// Limit 4 gives U+FFFD and A, 3 + 1 bytes. Limit 3 gives nothing, although U+FFFD alone would fit.
const char16_t high_a[] = {0xd800, 0x41, 0};
const char16_t pair[] = {0xd83d, 0xde00, 0};
const char16_t e_acute[] = {0xe9, 0};
// Typed as a character pointer so that the template passes it as one. "(null)" is printed only
// when the precision leaves room for all six characters: "%.5s" prints nothing, "%.6s" the whole
// word.
const char* null_text = nullptr;
const char16_t* null_units = nullptr;

// A negative "*" width means left alignment, and a negative "*" precision counts as none given, so
// "%08.*d" with -6 still pads with zeros. A real precision switches zero padding off: "%08.3d" of
// 42 gives five spaces and 042. A conversion that is not supported ends the output at that point:
// "%k|after" gives nothing at all, and "%%|%-%|after" gives "%|".
const row rows[] = {
    ROW("   42|42   |00042", "%5d|%-5d|%05d", 42, 42, 42),
    ROW("-0042", "%05d", -42),
    ROW("-42  |", "%-05d|", -42),
    ROW("+0", "%+d", 0),
    ROW(" 5", "% d", 5),
    ROW("+5", "%+ d", 5),
    ROW("+5", "% +d", 5),
    ROW("", "%.0d", 0),
    ROW("     |", "%5.0d|", 0),
    ROW("+", "%+.0d", 0),
    ROW("42    |", "%*d|", -6, 42),
    ROW("42|", "%.*d|", -6, 42),
    ROW("00000042|", "%08.*d|", -6, 42),
    ROW("     042|", "%08.3d|", 42),
    ROW("0x0", "%#x", 0),
    ROW("", "%#.0x", 0),
    ROW("0xff", "%#x", 255),
    ROW("0XFF", "%#X", 255),
    ROW("0x001", "%#.3x", 1),
    ROW("0x000001|", "%#08x|", 1),
    ROW("0x1     |", "%-#8x|", 1),
    ROW("0", "%#o", 0),
    ROW("010", "%#o", 8),
    ROW("00010", "%#.5o", 8),
    ROW("  010", "%#5o", 8),
    ROW("00000012", "%p", reinterpret_cast<void*>(0x12)),
    ROW("0x00000012", "%#p", reinterpret_cast<void*>(0x12)),
    ROW("0012", "%.4p", reinterpret_cast<void*>(0x12)),
    ROW("", "%.0p", static_cast<void*>(nullptr)),
    ROW("0000000012", "%010p", reinterpret_cast<void*>(0x12)),
    ROW("0x00000012", "%#010p", reinterpret_cast<void*>(0x12)),
    ROW("5 5", "%+u % u", 5, 5),
    ROW("5", "%+x", 5),
    ROW("4294967295", "%u", -1),
    ROW("-2147483648", "%d", INT32_MIN),
    ROW("-5", "%ld", -5L),
    ROW("-9223372036854775808", "%lld", INT64_MIN),
    ROW("18446744073709551615", "%llu", UINT64_MAX),
    ROW("1777777777777777777777", "%llo", UINT64_MAX),
    ROW("123456789abcdef0", "%llx", 0x123456789abcdef0ull),
    ROW("-32768", "%hd", 0x18000),
    ROW("-1", "%hhd", 0x1ff),
    ROW("65535", "%hu", -1),
    ROW("34", "%hhx", 0x1234),
    ROW("x|    y|z  |", "%c|%5c|%-3c|", 'x', 'y', 'z'),
    ROW("    x|", "%05c|", 'x'),
    ROW("(null)|", "%s|", null_text),
    ROW("|", "%.5s|", null_text),
    ROW("(null)|", "%.6s|", null_text),
    ROW("    (null)|", "%10s|", null_text),
    ROW("(null)|", "%ls|", null_units),
    ROW("abc     |ab|     abc|", "%-8s|%.2s|%08s|", "abc", "abc", "abc"),
    ROW("\x68\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "%ls", mixed),
    ROW("\x68\xc3\xa9", "%.3ls", three),
    ROW("\x68\xc3\xa9", "%.5ls", three),
    ROW("\x68\xc3\xa9\xe2\x82\xac", "%.6ls", three),
    ROW("\xe2\x82\xac", "%lc", 0x20ac),
    ROW("A", "%.0lc", 'A'),
    ROW("", "%lc", 0),
    ROW("\xef\xbf\xbd", "%ls", lone_high),
    ROW("\xef\xbf\xbd" "A", "%ls", lone_low_a),
    ROW("", "%.3ls", high_a),
    ROW("\xef\xbf\xbd" "A", "%.4ls", high_a),
    ROW("", "%.3ls", pair),
    ROW("\xf0\x9f\x98\x80", "%.4ls", pair),
    ROW("    \xc3\xa9|\xc3\xa9    |", "%6ls|%-6ls|", e_acute, e_acute),
    ROW("%|", "%%|%-%|after"),
    ROW("", "%5%|after"),
    ROW("", "%k|after"),
    ROW("abc", "abc%"),
    ROW("", "%zd|", 1),
    ROW("", "%Lx|", 1),
    ROW("", "%hhh|", 1),
    ROW("  7||", "%3u|%.0hhu|", 7, 0),
    ROW("1000020003000400050", "%llu", 1000020003000400050ull),
    ROW("10000", "%u", 10000),
    ROW("9999", "%u", 9999),
    ROW("65536", "%u", 65536),
};

TEST(Formatter, ConversionTable) {
  for (const row& r : rows) {
    const formatted got = r.run();
    EXPECT_EQ(got.text, r.bytes) << r.what;
    EXPECT_EQ(got.count, r.count) << r.what;
  }
}

TEST(Formatter, PercentCOfZeroIsOneByte) {
  // Filled with ones, so that both zeros are proven to be written: the first is the character, the
  // second the terminator. The table above cannot hold this case, because std::string(expected)
  // would end at the NUL.
  char buffer[4] = {1, 1, 1, 1};
  EXPECT_EQ(format_to_buffer(buffer, 4, "%c", 0), 1u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);
}

// Stored bytes of a call with a given buffer size; 'Z' marks bytes left untouched.
template <typename... Args>
std::string stored(uint32_t size, uint32_t expected_count, const char* f, Args... args) {
  // The size passed in must not exceed 16, as both the formatter and the returned string use that
  // many bytes of this array.
  char buffer[16];
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(format_to_buffer(buffer, size, f, args...), expected_count) << f << " size " << size;
  return std::string(buffer, size);
}

TEST(Formatter, SmallBuffers) {
  // With size 0 nothing is written, yet the full length of 5 is still returned.
  EXPECT_EQ(stored(0, 5, "%5d", -1), "");
  EXPECT_EQ(stored(3, 5, "%5d", -1), std::string("  \0", 3));
  EXPECT_EQ(stored(3, 4, "%#x", 0xab), std::string("0x\0", 3));

  // The second character needs three bytes and is stored whole or not at all. At size 4 a NUL goes
  // where it was dropped (index 1) and another into the last byte (index 3), so index 2 keeps its
  // 'Z'. Size 5 holds 1 + 3 bytes and the terminator.
  const char16_t a_euro[] = {0x61, 0x20ac, 0};
  EXPECT_EQ(stored(1, 4, "%ls", a_euro), std::string("\0", 1));
  EXPECT_EQ(stored(2, 4, "%ls", a_euro), std::string("a\0", 2));
  EXPECT_EQ(stored(3, 4, "%ls", a_euro), std::string("a\0\0", 3));
  EXPECT_EQ(stored(4, 4, "%ls", a_euro), std::string("a\0Z\0", 4));
  EXPECT_EQ(stored(5, 4, "%ls", a_euro), std::string("a\xe2\x82\xac\0", 5));

  const char16_t e[] = {0xe9, 0};
  EXPECT_EQ(stored(4, 6, "ab\xc3\xa9%ls", e), std::string("ab\xc3\0", 4));
  EXPECT_EQ(stored(6, 6, "ab\xc3\xa9%ls", e), std::string("ab\xc3\xa9\0\0", 6));
  EXPECT_EQ(stored(7, 6, "ab\xc3\xa9%ls", e), std::string("ab\xc3\xa9\xc3\xa9\0", 7));
}

// The precision of "%.*ls" ends the walk before the unit behind the limit is read: a text
// without a NUL is safe when the limit covers it exactly (AddressSanitizer checks the heap
// block, which has no room for a NUL).
TEST(Formatter, LimitIsTestedBeforeTheNextUnitIsRead) {
  const std::u16string units = u"ab\u00e9\U0001F600";  // 1 + 1 + 2 + 4 bytes
  auto* heap = new char16_t[units.size()];
  std::memcpy(heap, units.data(), units.size() * 2);
  char buffer[16];
  EXPECT_EQ(format_to_buffer(buffer, sizeof buffer, "%.*ls", 8, heap), 8u);
  EXPECT_EQ(std::string(buffer), "ab\xc3\xa9\xf0\x9f\x98\x80");
  // A limit of 4 is used up by 1 + 1 + 2 bytes, so the walk ends before the surrogate pair.
  EXPECT_EQ(format_to_buffer(buffer, sizeof buffer, "%.*ls", 4, heap), 4u);
  EXPECT_EQ(std::string(buffer), "ab\xc3\xa9");
  delete[] heap;
}

TEST(Formatter, DecimalPiecesAgreeWithDivision) {
  for (uint32_t v : {0u, 9u, 10u, 9999u, 10000u, 123456789u, 1125520955u, 1128862039u}) {
    char digits[5] = {};
    // The pointer is one past the last digit, as the digits are written backwards. For 123456789
    // the buffer gets 6789 and 12345 is returned, ready for the next group. Leading zeros are
    // kept: 10000 gives 0000 and 1.
    const uint32_t q = emit_low_four_digits(digits + 4, v);
    EXPECT_EQ(q, v / 10000) << v;
    char expected[5];
    std::snprintf(expected, sizeof expected, "%04u", v % 10000);
    EXPECT_EQ(std::string(digits, 4), expected) << v;
  }
  // Every 64-bit magnitude through its limbs: a sweep of bit patterns against the host printf.
  for (int shift = 0; shift < 64; ++shift) {
    for (uint64_t base : {uint64_t(1), uint64_t(3), uint64_t(0xffff), uint64_t(0x9999999999999999ull), UINT64_MAX}) {
      // Rotates base left by shift. The multiplication binds tighter than >>, so at shift 0 the
      // right shift is by 0 and not by 64, which would be undefined. For base 3 and shift 63 the
      // result is 0x8000000000000001.
      const uint64_t v = (base << shift) | (base >> (64 - shift) * (shift != 0));
      char expected[32];
      std::snprintf(expected, sizeof expected, "%llu", static_cast<unsigned long long>(v));
      EXPECT_EQ(format("%llu", v).text, expected);
    }
  }
}

}  // namespace
