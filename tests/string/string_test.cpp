// The image's byte-string routines against the host C library, case by case.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <string>

#include "lib/string.h"

namespace br = byte_routines;

namespace {

// The C standard fixes just the sign of a comparison result, so two correct libraries may return
// different numbers for the same input.
int sign(int v) { return (v > 0) - (v < 0); }

// A buffer of distinct bytes, so that a byte copied from the wrong place shows.
std::array<unsigned char, 48> pattern() {
  std::array<unsigned char, 48> b{};
  // The 48 values run from 0x70 to 0x9f without a repeat and without a zero, so they also stand
  // out against a zeroed buffer.
  std::iota(b.begin(), b.end(), static_cast<unsigned char>(0x70));  // crosses 0x80
  return b;
}

// Eight offsets on both sides cover the combinations of alignment within 8 bytes. The furthest
// byte touched is at 7 + 24 = 31, well inside the 48.
TEST(ByteRoutines, CopyAtEveryOffsetAndLength) {
  for (size_t src = 0; src < 8; ++src) {
    for (size_t dst = 0; dst < 8; ++dst) {
      for (size_t n = 0; n <= 24; ++n) {
        auto from = pattern();
        std::array<unsigned char, 48> ours{}, theirs{};
        EXPECT_EQ(br::memcpy(ours.data() + dst, from.data() + src, n), ours.data() + dst);
        std::memcpy(theirs.data() + dst, from.data() + src, n);
        // Comparing the whole arrays also catches a byte written before dst or after dst + n,
        // which should still be zero.
        EXPECT_EQ(ours, theirs) << "src " << src << " dst " << dst << " n " << n;
      }
    }
  }
}

// Every source and destination inside one buffer: overlap in both directions, no overlap,
// and the same place.
TEST(ByteRoutines, MoveWithOverlapBothWays) {
  // The largest end is 23 + 24 = 47, inside the 48-byte buffer.
  for (size_t src = 0; src < 24; ++src) {
    for (size_t dst = 0; dst < 24; ++dst) {
      for (size_t n = 0; n <= 24; ++n) {
        auto ours = pattern(), theirs = pattern();
        EXPECT_EQ(br::memmove(ours.data() + dst, ours.data() + src, n), ours.data() + dst);
        std::memmove(theirs.data() + dst, theirs.data() + src, n);
        // A fatal assertion ends the test at the first mismatch; a broken memmove could otherwise
        // report thousands of the 14400 combinations.
        ASSERT_EQ(ours, theirs) << "src " << src << " dst " << dst << " n " << n;
      }
    }
  }
}

TEST(ByteRoutines, Fill) {
  // memset uses the value converted to unsigned char: 0x1a5 fills with 0xa5, -1 with 0xff and -128
  // with 0x80.
  for (int c : {0, 0x5a, 0x80, 0xff, 0x1a5, -1, -128}) {
    for (size_t n : {0, 1, 7, 33}) {
      // Starts from the pattern and not from zeros, so that a fill with 0 leaves a visible trace.
      auto ours = pattern(), theirs = pattern();
      EXPECT_EQ(br::memset(ours.data() + 3, c, n), ours.data() + 3);
      std::memset(theirs.data() + 3, c, n);
      EXPECT_EQ(ours, theirs) << "c " << c << " n " << n;
    }
  }
}

struct compare_case {
  std::string a, b;
  size_t n;
};

// Bytes above 0x7f compare as unsigned; the first difference decides; n bounds the compare.
const compare_case compare_cases[] = {
    {"", "", 0},
    {"abc", "abc", 3},
    {"abc", "abd", 3},
    {"abd", "abc", 3},
    {"abc", "abd", 2},
    {"\x80", "\x7f", 1},
    {"\x7f", "\x80", 1},
    {"\xff", "\x01", 1},
    {"a\xff" "b", "a\x01" "c", 3},
    {"ab", "abc", 3},
    {"abc", "ab", 3},
    {std::string("a\0b", 3), std::string("a\0c", 3), 3},
    {"same start, then \xe9", "same start, then e", 19},
};

TEST(ByteRoutines, CompareAsUnsignedBytes) {
  for (const compare_case& c : compare_cases) {
    SCOPED_TRACE("'" + c.a + "' with '" + c.b + "', n " + std::to_string(c.n));
    // Keeps memcmp inside both strings, counting the terminating NUL. For "ab" and "abc" with n 3
    // the limits are 3, 3 and 4, so the third byte compares NUL with 'c'.
    size_t bytes = std::min({c.n, c.a.size() + 1, c.b.size() + 1});
    EXPECT_EQ(sign(br::memcmp(c.a.data(), c.b.data(), bytes)), sign(std::memcmp(c.a.data(), c.b.data(), bytes)));
    // The string functions stop at an inner NUL: "a\0b" and "a\0c" are equal here, although memcmp
    // above tells them apart.
    EXPECT_EQ(sign(br::strcmp(c.a.c_str(), c.b.c_str())), sign(std::strcmp(c.a.c_str(), c.b.c_str())));
    // Runs the bound from 0 to one past the row's n, so it falls before, on and after the first
    // difference.
    for (size_t n = 0; n <= c.n + 1; ++n) {
      EXPECT_EQ(sign(br::strncmp(c.a.c_str(), c.b.c_str(), n)), sign(std::strncmp(c.a.c_str(), c.b.c_str(), n)))
          << "n " << n;
    }
  }
}

TEST(ByteRoutines, LengthAndBoundedLength) {
  // The last literal has length 4, since the scan ends at its inner NUL.
  for (const char* s : {"", "a", "boot", "\x80\xff", "with\0inner"}) {
    EXPECT_EQ(br::strlen(s), std::strlen(s)) << s;
    for (size_t max = 0; max <= 12; ++max) EXPECT_EQ(br::strnlen(s, max), strnlen(s, max)) << s << " " << max;
  }
  // strnlen reads no further than its bound: here there is no NUL at all.
  const char unterminated[4] = {'z', 'a', 'r', 'v'};
  EXPECT_EQ(br::strnlen(unterminated, sizeof unterminated), 4u);
}

TEST(ByteRoutines, SearchForAByte) {
  // 't' occurs just behind the inner NUL: memchr over the full 19 bytes finds it, while strchr and
  // strrchr must return null.
  const char text[] = "memory\x80 bank\xff" "\0tail";
  const size_t size = sizeof text;  // with the inner and final NUL
  // The element type is spelled out because char and int values cannot be deduced together. 0x80,
  // -128 and 0x180 all search for the byte 0x80, and 0 finds the terminator in strchr.
  for (int c : std::initializer_list<int>{'m', 'y', ' ', 'k', 0, 0x80, -128, 0xff, -1, 0x180, 't', 'q'}) {
    // With a bound of 8 the space at index 7 is the last byte examined, and 'k' at index 11 is out
    // of reach.
    for (size_t n : {size_t{0}, size_t{3}, size_t{8}, size}) {
      EXPECT_EQ(br::memchr(text, c, n), std::memchr(text, c, n)) << "c " << c << " n " << n;
    }
    EXPECT_EQ(br::strchr(text, c), std::strchr(text, c)) << "c " << c;
    EXPECT_EQ(br::strrchr(text, c), std::strrchr(text, c)) << "c " << c;
  }
  const char repeated[] = "/a/b/c";
  EXPECT_EQ(br::strrchr(repeated, '/'), std::strrchr(repeated, '/'));
  EXPECT_EQ(br::strchr(repeated, '/'), std::strchr(repeated, '/'));
}

// "aab" in "aaab" and "abd" in "abcabcabd" need the search to restart inside a partial match. An
// empty needle matches at the start.
TEST(ByteRoutines, SearchForAString) {
  const char* const haystacks[] = {"", "a", "aaab", "memory-controller", "abcabcabd", "needle at the end"};
  const char* const needles[] = {"", "a", "aab", "ab", "abd", "memory", "controller", "end", "the end!", "x"};
  for (const char* h : haystacks) {
    for (const char* n : needles) {
      EXPECT_EQ(br::strstr(h, n), std::strstr(h, n)) << "'" << n << "' in '" << h << "'";
    }
  }
}

struct number_case {
  const char* text;
  int base;
};

// Prefixes, signs, leading space, bases, stops, empty conversions and overflow (the host's
// unsigned long has 64 bits; the image's has 32 and overflows at the same place in its range).
const number_case number_cases[] = {
    {"0", 0}, {"42", 10}, {"42", 0}, {"  \t\n\v\f\r17", 10}, {"+7", 10}, {"-1", 10}, {"-0", 0},
    {"- 5", 10}, {"+", 10}, {"", 10}, {"z", 10}, {"z", 36}, {"Zz", 36}, {"1234abc", 10},
    {"0x1f", 0}, {"0X1F", 16}, {"0x1f", 16}, {"1f", 16}, {"0x", 0}, {"0x", 16}, {"0xg", 16}, {"0x1f", 10},
    {"077", 0}, {"08", 0}, {"0", 8}, {"777", 8}, {"19", 8}, {"1011", 2}, {"102", 2},
    {"4294967295", 10}, {"4294967296", 10}, {"0xffffffff", 0}, {"0x100000000", 0},
    {"18446744073709551615", 10}, {"18446744073709551616", 10}, {"18446744073709551619", 10},
    {"99999999999999999999999", 10}, {"-18446744073709551616", 10}, {"0xffffffffffffffff", 16},
    {"0x10000000000000000", 16}, {"1777777777777777777777", 8}, {"2000000000000000000000", 8},
};

TEST(ByteRoutines, ParseUnsignedNumbers) {
  for (const number_case& c : number_cases) {
    SCOPED_TRACE(std::string("'") + c.text + "' base " + std::to_string(c.base));
    char* our_end = nullptr;
    char* their_end = nullptr;
    unsigned long ours = br::strtoul(c.text, &our_end, c.base);
    unsigned long theirs = std::strtoul(c.text, &their_end, c.base);
    EXPECT_EQ(ours, theirs);
    // The end pointer shows how much was consumed: "08" in base 0 is octal and stops after one
    // character, and "z" in base 10 converts nothing and leaves the end at the start.
    EXPECT_EQ(our_end - c.text, their_end - c.text);
    EXPECT_EQ(br::strtoul(c.text, nullptr, c.base), theirs) << "without an end pointer";
  }
}

}  // namespace
