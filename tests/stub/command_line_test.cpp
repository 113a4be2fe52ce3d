// The load options become the UTF-8 command line: measured raw, converted, cut at 1023 bytes.
#include "tests/stub/stub_test.h"

namespace {

class CommandLine : public StubTest {
 protected:
  // Converts through fetch_and_apply_command_line; returns the line ("" when it failed).
  std::string convert(EFI_STATUS expected = EFI_SUCCESS) {
    char* line = nullptr;
    EXPECT_EQ(fetch_and_apply_command_line(fw.loaded_image(), &line), expected);
    if (line == nullptr) return "";
    const void* block = line;
    EXPECT_EQ(fw.pool_blocks().count(const_cast<void*>(block)), 1u);
    size = fw.pool_blocks().at(const_cast<void*>(block)).size;
    EXPECT_EQ(fw.pool_blocks().at(const_cast<void*>(block)).type, EfiLoaderData);
    return line;
  }
  size_t size = 0;
};

TEST_F(CommandLine, Conversions) {
  struct {
    std::u16string options;
    std::string line;
    size_t size;  // of the pool block: the counted bytes plus one
  } cases[] = {
      {u"", "", 1},
      {u"console=ttyAMA0 root=/dev/vda", "console=ttyAMA0 root=/dev/vda", 30},
      {std::u16string(u"abc\ndef"), "abc", 4},
      {std::u16string(u"ab\r\ncd"), "ab\r", 4},
      {std::u16string(u"ab\0cd", 5), "ab", 3},
      {u"\u00e9\u20ac\U0001F600", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", 10},
      {u"a\xdc00" u"b", "a\xef\xbf\xbd" "b", 6},
      {u"a\xd800" u"b", "a\xef\xbf\xbd" "b", 6},
      // A high surrogate at the very end is dropped and not counted.
      {u"ab\xd800", "ab", 3},
      // Followed by NUL or LF it is counted but not written.
      {std::u16string(u"ab\xd800\n", 4), "ab", 6},
  };
  for (const auto& c : cases) {
    reset_stub_state();
    firmware_system_table = fw.system_table();
    fw.set_load_options(c.options);
    EXPECT_EQ(convert(), c.line);
    EXPECT_EQ(size, c.size);
  }
}

TEST_F(CommandLine, OptionsNeedNoNul) {
  // 19 characters, 38 bytes, no NUL: the heap block ends right behind them.
  fw.set_load_options(u"abcdefghijklmnopqrs");
  fw.enable_tcg2();
  EXPECT_EQ(convert(), "abcdefghijklmnopqrs");
  EXPECT_EQ(size, 20u);
  ASSERT_EQ(fw.tcg2()->measurements.size(), 1u);
  EXPECT_EQ(fw.tcg2()->measurements[0].data.size(), 38u);
}

TEST_F(CommandLine, OddSizeIsMeasuredWhole) {
  std::vector<uint8_t> bytes = {'a', 0, 'b', 0, 'c'};
  fw.set_load_options_bytes(bytes);
  fw.enable_tcg2();
  EXPECT_EQ(convert(), "ab");
  ASSERT_EQ(fw.tcg2()->measurements.size(), 1u);
  EXPECT_EQ(fw.tcg2()->measurements[0].data, bytes);
}

TEST_F(CommandLine, NothingMeasuredWithoutOptions) {
  fw.enable_tcg2();
  fw.loaded_image()->LoadOptionsSize = 8;
  fw.loaded_image()->LoadOptions = nullptr;
  EXPECT_EQ(convert(), "");
  EXPECT_EQ(size, 1u);
  EXPECT_TRUE(fw.tcg2()->measurements.empty());
}

TEST_F(CommandLine, Truncation) {
  const std::string cut_message = "EFI stub: ERROR: Command line is too long: truncated to ";
  struct {
    std::string text;
    std::string line;
    int reported;  // -1: no message
  } cases[] = {
      {std::string(1023, 'a'), std::string(1023, 'a'), -1},
      {std::string(1024, 'a'), "", 0},
      {"x " + std::string(1500, 'a'), "x", 1},
      // Eleven groups of 99 letters and a space: nine groups with their spaces and the tenth.
      {[] { std::string s; for (int i = 0; i < 11; ++i) s += std::string(99, 'a' + i) + " "; return s; }(),
       [] { std::string s; for (int i = 0; i < 10; ++i) s += std::string(99, 'a' + i) + (i < 9 ? " " : ""); return s; }(),
       999},
      // Blanks in quotes are no cut points, nor are blanks after an unmatched quote.
      {"a \"b c " + std::string(1100, 'd') + "\"", "a", 1},
      {"a \"b " + std::string(600, 'c') + " " + std::string(600, 'd'), "a", 1},
      // Nor is U+00A0 (units above 0x7f never are), although it splits the options later.
      {"a b" + std::string(500, 'c') + "\u00a0" + std::string(600, 'd'), "a", 1},
  };
  for (const auto& c : cases) {
    reset_stub_state();
    firmware_system_table = fw.system_table();
    fw.clear_console();
    fw.set_load_options(fake_uefi::utf8_to_utf16(c.text));
    EXPECT_EQ(convert(), c.line);
    EXPECT_EQ(size, c.line.size() + 1);
    if (c.reported < 0)
      EXPECT_EQ(fw.console_text(), "");
    else
      EXPECT_EQ(fw.console_text(), cut_message + std::to_string(c.reported) + " bytes\r\n");
  }
}

TEST_F(CommandLine, WideCharacterCrossingTheLimit) {
  // 1022 bytes, a blank at 1000, then a 3-byte character: 1025 bytes, cut at the blank.
  std::u16string units(1000, u'a');
  units += u' ';
  units += std::u16string(21, u'b');
  units += u'\u20ac';
  fw.set_load_options(units);
  EXPECT_EQ(convert(), std::string(1000, 'a'));
  EXPECT_NE(fw.console_text().find("truncated to 1000 bytes"), std::string::npos);
}

TEST_F(CommandLine, PresetThenLineAreApplied) {
  fw.set_load_options(u"quiet");
  EXPECT_EQ(convert(), "quiet");
  EXPECT_EQ(message_threshold, 4);
  // The empty line applies the (empty) preset and then itself: two option copies.
  reset_stub_state();
  firmware_system_table = fw.system_table();
  fw.set_load_options(u"");
  const int before = fw.call_count("AllocatePool");
  convert();
  EXPECT_EQ(fw.call_count("AllocatePool") - before, 3);
}

TEST_F(CommandLine, Failures) {
  const std::string no_line = "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n";
  const std::string no_options = "EFI stub: ERROR: Failed to parse options\r\n";
  struct {
    const char* what;
    std::u16string options;
    int failing;          // AllocatePool call that fails
    EFI_STATUS injected;  // and its answer
    EFI_STATUS status;    // of fetch_and_apply_command_line
    const std::string& message;
  } cases[] = {
      {"the line itself", u"quiet", 1, EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, no_line},
      {"the options copy of the line", u"quiet", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, no_options},
      // An empty line applies the preset first (call 2), then itself (call 3).
      {"the options copy of the preset", u"", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, no_options},
      {"the options copy of the empty line", u"", 3, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, no_options},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset_stub_state();
    firmware_system_table = fw.system_table();
    fw.clear_console();
    fw.set_load_options(c.options);
    fw.fail_nth("AllocatePool", c.failing, c.injected);
    EXPECT_EQ(convert(c.status), "");
    EXPECT_EQ(fw.console_text(), c.message);
    EXPECT_TRUE(fw.pool_blocks().empty()) << "the converted line is freed";
    EXPECT_EQ(message_threshold, 7);
  }
}

TEST_F(CommandLine, CharacterClasses) {
  auto classes = [](int b) { return character_class_table[b]; };
  for (int b = 0; b < 256; ++b) {
    uint8_t expected = 0;
    if (b <= 0x1f || b == 0x7f) expected = 0x08;
    if (b >= 0x09 && b <= 0x0d) expected = 0x28;
    if (b == 0x20 || b == 0xa0) expected = 0xa0;
    if ((b >= 0x21 && b <= 0x2f) || (b >= 0x3a && b <= 0x40) || (b >= 0x5b && b <= 0x60) ||
        (b >= 0x7b && b <= 0x7e) || (b >= 0xa1 && b <= 0xbf) || b == 0xd7 || b == 0xf7)
      expected = 0x10;
    if (b >= '0' && b <= '9') expected = 0x04;
    if (b >= 'A' && b <= 'Z') expected = b <= 'F' ? 0x41 : 0x01;
    if (b >= 'a' && b <= 'z') expected = b <= 'f' ? 0x42 : 0x02;
    if ((b >= 0xc0 && b <= 0xd6) || (b >= 0xd8 && b <= 0xde)) expected = 0x01;
    if ((b >= 0xdf && b <= 0xf6) || b >= 0xf8) expected = 0x02;
    EXPECT_EQ(classes(b), expected) << "byte " << b;
  }
  void* options = fw.loaded_image();
  uint32_t size = 7;
  adjust_load_options(&options, &size);
  EXPECT_EQ(options, fw.loaded_image());
  EXPECT_EQ(size, 7u);
}

}  // namespace
