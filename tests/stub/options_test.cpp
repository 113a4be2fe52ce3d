// The stub's options, the argument splitter and the number parsers.
#include "tests/stub/stub_test.h"

namespace {

using Options = StubTest;

// The first "=" after the first character separates name and value, so a leading "=" belongs to
// the name. A quote is removed only at the start of the argument or of the value, with its partner
// at the end; others stay in the text. Byte A0 counts as white space even inside a UTF-8
// character: C2 A0 leaves C2 as the value and starts a new argument.
TEST(Arguments, SplitInPlace) {
  struct {
    const char* text;
    const char* parameter;
    // An absent value differs from an empty one: x="" gives an empty string, a lone name gives
    // null.
    const char* value;  // null: absent
    const char* next;   // the rest of the text
  } cases[] = {
      {"a=\"b c\" d", "a", "b c", "d"},
      {"\"a=b c\" d", "a", "b c", "d"},
      {"\"a b\"=c d", "a b\"", "c", "d"},
      {"=x y", "=x", nullptr, "y"},
      {"=a=b", "=a", "b", ""},
      {"a==b", "a", "=b", ""},
      {"x=\"\" y", "x", "", "y"},
      {"a=\"", "a", "", ""},
      {"\"abc", "abc", nullptr, ""},
      {"a\"b c\"d e", "a\"b c\"d", nullptr, "e"},
      {"k=\"v\"w x", "k", "v\"w", "x"},
      {"a=b=c", "a", "b=c", ""},
      {"a\tb", "a", nullptr, "b"},
      {"a\r\n\v\fb", "a", nullptr, "b"},
      {"a\xa0" "b", "a", nullptr, "b"},
      {"x=\xc2\xa0y", "x", "\xc2", "y"},
      {"\xd0\xa0z", "\xd0", nullptr, "z"},
      {"a   ", "a", nullptr, ""},
  };
  for (const auto& c : cases) {
    // A writable copy for each row, because the splitter ends the pieces inside the text itself.
    // All three results point into this string.
    std::string text = c.text;
    char* parameter = nullptr;
    char* value = nullptr;
    char* next = split_argument_in_place(text.data(), &parameter, &value);
    EXPECT_STREQ(parameter, c.parameter) << c.text;
    if (c.value == nullptr)
      EXPECT_EQ(value, nullptr) << c.text;
    else
      EXPECT_STREQ(value, c.value) << c.text;
    EXPECT_STREQ(next, c.next) << c.text;
  }
}

TEST_F(Options, CommandLines) {
  struct {
    const char* line;
    // The last of "quiet" and "efi=debug" wins: 10 in the first row, 4 in the second. Names match
    // in exact case, and a bare "--" ends the options, while "--=1" does not.
    int32_t threshold;
    // A later "efi=" decides anew about nochunk, so "efi=nochunk efi=debug" leaves it off, whereas
    // novamap stays on once given. When a list holds both forms of disable_early_pci_dma, the
    // "no_" form prevails.
    option_flags flags;
    std::vector<std::string> video;
  } cases[] = {
      {"quiet efi=debug", 10, initial_option_flags, {}},
      {"efi=debug quiet", 4, initial_option_flags, {}},
      {"quiet=0", 4, initial_option_flags, {}},
      {"efi=no_disable_early_pci_dma,disable_early_pci_dma", 7, {1, 0, 0, 0, 0, 0}, {}},
      {"efi=disable_early_pci_dma", 7, {1, 0, 0, 0, 0, 1}, {}},
      {"efi=nochunk efi=debug", 10, {1, 0, 0, 0, 0, 0}, {}},
      {"efi=nochunk", 7, {1, 0, 0, 1, 0, 0}, {}},
      {"efi=novamap efi=debug", 10, {1, 0, 0, 0, 1, 0}, {}},
      {"efi=", 7, initial_option_flags, {}},
      {"efi", 7, initial_option_flags, {}},
      {"Quiet QUIET efi=Debug", 7, initial_option_flags, {}},
      {"efi=xdebug efi=debugx", 7, initial_option_flags, {}},
      {"efi=\"debug,novamap\"", 10, {1, 0, 0, 0, 1, 0}, {}},
      {"noinitrd -- quiet", 7, {1, 0, 1, 0, 0, 0}, {}},
      {"--=1 quiet", 4, initial_option_flags, {}},
      {"nokaslr noinitrd=no", 7, {1, 0, 1, 0, 0, 0}, {}},
      {"video=efifb:list", 7, initial_option_flags, {"list"}},
      {"video=vesafb:list video=EFIFB:list video", 7, initial_option_flags, {}},
      {"  \t quiet  ", 4, initial_option_flags, {}},
  };
  for (const auto& c : cases) {
    reset_stub_state();
    // The parser allocates its working copy through this table, and it is called here without the
    // entry that would store the pointer.
    firmware_system_table = fw.system_table();
    stub_option_flags.spare_option_flag = 1;  // so that "efi=" visibly clears it
    ASSERT_EQ(apply_command_line_options(c.line), EFI_SUCCESS) << c.line;
    EXPECT_EQ(message_threshold, c.threshold) << c.line;
    option_flags expected = c.flags;
    // An empty value counts too: "efi=" clears the flag, while a bare "efi" leaves it at 1.
    const bool efi_with_value = std::string(c.line).find("efi=") != std::string::npos;
    expected.spare_option_flag = efi_with_value ? 0 : 1;
    // Compares the whole structure, so a flag changed by an unrelated option is noticed as well.
    EXPECT_EQ(std::memcmp(&stub_option_flags, &expected, sizeof expected), 0) << c.line;
    EXPECT_EQ(script.video_requests, c.video) << c.line;
    EXPECT_EQ(spare_flag_is_clear(), efi_with_value ? 1 : 0) << c.line;
  }
  // The working copy of each line was freed again.
  EXPECT_TRUE(fw.pool_blocks().empty());
  EXPECT_EQ(apply_command_line_options(nullptr), EFI_SUCCESS);
}

TEST_F(Options, CopyIsAtMost1023Bytes) {
  // "quiet" starting at byte 1019 is cut to "quie" and does not count.
  std::string line = std::string(1018, 'x') + " quiet";
  EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(message_threshold, 7);
  // One character fewer moves "quiet" to offsets 1018 to 1022, so it just fits.
  line = std::string(1017, 'x') + " quiet";
  EXPECT_EQ(apply_command_line_options(line.c_str()), EFI_SUCCESS);
  EXPECT_EQ(message_threshold, 4);
}

TEST_F(Options, FailedCopyAppliesNothing) {
  fw.fail_nth("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(apply_command_line_options("quiet"), EFI_OUT_OF_RESOURCES);
  // No option takes effect before the copy exists, so the default threshold remains.
  EXPECT_EQ(message_threshold, 7);
  EXPECT_EQ(fw.console_text(), "");
}

TEST(Lists, Contains) {
  EXPECT_EQ(option_list_contains("", "debug"), 0);
  EXPECT_EQ(option_list_contains("nochunk,debug", "debug"), 1);
  EXPECT_EQ(option_list_contains("debug", "debug"), 1);
  EXPECT_EQ(option_list_contains(",debug", "debug"), 1);
  EXPECT_EQ(option_list_contains("a,,debug", "debug"), 1);
  // Only a whole element between commas counts, neither a longer word nor a part of one.
  EXPECT_EQ(option_list_contains("debugx,xdebug,debu", "debug"), 0);
}

TEST(Numbers, Parsers) {
  struct {
    const char* text;
    int kind;  // 0 unsigned, 1 signed, 2 size
    // Base 0 picks the base from the text: "0x" before a hexadecimal digit means 16, another
    // leading zero means 8. Hence "08" stops after the zero.
    unsigned base;
    uint64_t result;
    // Without a digit after it, "0x" counts as a zero and reading stops at the x. With base 16
    // given, the prefix is consumed anyway, as "0xzz" shows.
    size_t used;
  } cases[] = {
      {"123", 0, 0, 123, 3},
      {"0x1f", 0, 0, 31, 4},
      {"0X1F", 0, 0, 31, 4},
      {"0x", 0, 0, 0, 1},
      {"0xg", 0, 0, 0, 1},
      {"017", 0, 0, 15, 3},
      {"08", 0, 0, 0, 1},
      {"abc", 0, 0, 0, 0},
      {"-5", 0, 0, 0, 0},
      {" 5", 0, 0, 0, 0},
      {"18446744073709551617", 0, 0, 1, 20},
      {"0xzz", 0, 16, 0, 2},
      {"FFz", 0, 16, 255, 2},
      {"777", 0, 8, 511, 3},
      {"-5", 1, 0, static_cast<uint64_t>(-5), 2},
      {"--5", 1, 0, 0, 1},
      {"4294967297", 1, 0, 1, 10},
      {"1K", 2, 0, 1024, 2},
      {"1k", 2, 0, 1024, 2},
      {"0x10M", 2, 0, 16u << 20, 5},
      {"1KB", 2, 0, 1024, 2},
      {"1F", 2, 0, 1, 1},
      {"1E", 2, 0, 1ull << 60, 2},
      {"3g", 2, 0, 3ull << 30, 2},
  };
  for (const auto& c : cases) {
    const char* end = nullptr;
    // Results wrap instead of being capped: 2^64 + 1 is read as 1 with all 20 digits used. Signed
    // results are widened with their sign, so that -5 matches the 64-bit value in the table.
    uint64_t got;
    if (c.kind == 0) got = parse_unsigned_number(c.text, &end, c.base);
    else if (c.kind == 1) got = static_cast<uint64_t>(static_cast<int64_t>(parse_signed_number(c.text, &end, c.base)));
    else got = parse_size_with_suffix(c.text, &end);
    EXPECT_EQ(got, c.result) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.used) << c.text;
  }
  // The end pointer is optional.
  EXPECT_EQ(parse_unsigned_number("42", nullptr, 10), 42u);
}

TEST(Numbers, IntegerLists) {
  struct {
    const char* text;
    // The number of slots including slot 0, so at most n - 1 numbers are stored. With 0 the list
    // is only counted.
    int32_t n;
    int32_t count;
    std::vector<int32_t> slots;  // slots 1.. compared
    // With n = 4 the range "1-10" fills slots 1 to 3 and stops at offset 2, in front of its upper
    // end. A falling range such as "5-3" gives count 0, though its first number is already in slot
    // 1.
    size_t stop;                 // offset where reading stopped
  } cases[] = {
      {"1-4,7", 10, 5, {1, 2, 3, 4, 7}, 5},
      {"5-5", 10, 1, {5}, 3},
      {"5-3", 10, 0, {5}, 2},
      {"-2--1", 10, 2, {-2, -1}, 5},
      {"1,2,3,4,5", 3, 2, {1, 2}, 4},
      {"1-10", 4, 3, {1, 2, 3}, 2},
      {"1-4,7", 0, 5, {}, 5},
      {"", 10, 0, {}, 0},
      {"x", 10, 0, {}, 0},
  };
  for (const auto& c : cases) {
    // The filler 99 shows which slots were left alone. For n = 0 that is each one but slot 0,
    // which still gets the count.
    std::vector<int32_t> slots(12, 99);
    const char* stop = parse_integer_list(c.text, c.n, slots.data());
    EXPECT_EQ(slots[0], c.count) << c.text;
    for (size_t i = 0; i < c.slots.size(); ++i) EXPECT_EQ(slots[i + 1], c.slots[i]) << c.text << " slot " << i + 1;
    if (c.n == 0) {
      for (size_t i = 1; i < slots.size(); ++i) EXPECT_EQ(slots[i], 99) << c.text;
    }
    EXPECT_EQ(static_cast<size_t>(stop - c.text), c.stop) << c.text;
  }
  int32_t value = 7;
  const char* p = nullptr;
  // A null text pointer is accepted and yields 0, meaning no number.
  EXPECT_EQ(next_list_integer(&p, &value), 0);
  p = "-x";
  EXPECT_EQ(next_list_integer(&p, &value), 0);
  EXPECT_EQ(value, 0);
  // The minus sign is consumed although no digit follows.
  EXPECT_STREQ(p, "x");
}

}  // namespace
