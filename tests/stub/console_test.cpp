// Console output (UTF-8 to UTF-16 pieces) and the levelled log.
#include "tests/stub/stub_test.h"

namespace {

using Console = StubTest;

// In these rows a byte that belongs to no valid sequence becomes one unit of the same value. That
// covers a cut sequence (C3 alone), overlong forms (C0 80), an encoded surrogate (ED A0 80) and
// values above U+10FFFF (F4 90 80 80). A line feed gains a carriage return even when one is
// already there.
TEST_F(Console, Utf8ToUnits) {
  struct {
    const char* bytes;
    std::u16string units;
  } cases[] = {
      {"\xc3\xa9", u"\u00e9"},
      {"\xe2\x82\xac", u"\u20ac"},
      {"\xef\xbf\xbf", u"\uffff"},
      {"\xf0\x9f\x98\x80", u"\xd83d\xde00"},
      {"\xf4\x8f\xbf\xbf", u"\xdbff\xdfff"},
      {"\xc3", u"\u00c3"},
      {"\xc3\x41", u"\u00c3\u0041"},
      {"\xc0\x80", u"\u00c0\u0080"},
      {"\xe0\x80\x80", u"\u00e0\u0080\u0080"},
      {"\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
      {"\xf0\x8f\xbf\xbf", u"\u00f0\u008f\u00bf\u00bf"},
      {"\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
      {"\x80", u"\u0080"},
      {"\xff", u"\u00ff"},
      {"a\nb", u"a\r\nb"},
      {"\r\n", u"\r\r\n"},
  };
  for (const auto& c : cases) {
    fw.clear_console();
    console_write_utf8(c.bytes);
    EXPECT_EQ(fw.console_units(), c.units) << c.bytes;
    EXPECT_EQ(fw.console_pieces().size(), 1u);
  }
}

TEST_F(Console, PiecesAreBounded) {
  // 300 = 126 + 126 + 48: a piece is closed once it holds 126 units.
  console_write_utf8(std::string(300, 'x').c_str());
  ASSERT_EQ(fw.console_pieces().size(), 3u);
  EXPECT_EQ(fw.console_pieces()[0].size(), 126u);
  EXPECT_EQ(fw.console_pieces()[1].size(), 126u);
  EXPECT_EQ(fw.console_pieces()[2].size(), 48u);

  fw.clear_console();
  // At 125 units the piece is still open, so the line feed goes in as two units and closes it at
  // 127. Carriage return and line feed are thus not split between pieces.
  console_write_utf8((std::string(125, 'y') + "\nmore").c_str());
  ASSERT_EQ(fw.console_pieces().size(), 2u);
  EXPECT_EQ(fw.console_pieces()[0].size(), 127u);
  EXPECT_EQ(fw.console_pieces()[0].substr(125), u"\r\n");

  // A surrogate pair may take a piece to 127 units too.
  fw.clear_console();
  console_write_utf8((std::string(125, 'y') + "\xf0\x9f\x98\x80z").c_str());
  EXPECT_EQ(fw.console_pieces()[0].size(), 127u);

  const int calls = fw.call_count("ConOut.OutputString");
  console_write_utf8("");
  EXPECT_EQ(fw.call_count("ConOut.OutputString"), calls);
}

TEST_F(Console, LevelsAgainstTheThreshold) {
  // Warnings print at threshold 7 but not at 4, debug messages at 10 but not at 7. The result
  // counts the formatted text without the prefix or the added carriage return, so "ERROR: x\n"
  // gives 9. A suppressed message gives 0, and so does an empty one that prints its prefix.
  struct {
    int32_t threshold;
    const char* format;
    const char* printed;
    int32_t result;
  } cases[] = {
      {4, STUB_WARN "WARNING: Failed to allocate memory for RNG seed.\n", "", 0},
      {7, STUB_WARN "WARNING: Failed to allocate memory for RNG seed.\n",
       "EFI stub: WARNING: Failed to allocate memory for RNG seed.\r\n", 49},
      {7, STUB_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", "", 0},
      {10, STUB_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n",
       "EFI stub: DEBUG: image addr == 0x40208000, reserve_addr == 0x40203000\r\n", 60},
      {4, STUB_ERR "ERROR: x\n", "EFI stub: ERROR: x\r\n", 9},
      {4, "  0: 640x480\n", "  0: 640x480\r\n", 13},
      {4, STUB_CONT "more\n", "more\r\n", 5},
      {7, STUB_INFO "", "EFI stub: ", 0},
      {4, "\001x text", "\001x text", 7},
  };
  for (const auto& c : cases) {
    fw.clear_console();
    message_threshold = c.threshold;
    EXPECT_EQ(stub_log(c.format, 0x40208000u, 0x40203000u), c.result) << c.format;
    EXPECT_EQ(fw.console_text(), c.printed) << c.format;
  }
}

TEST_F(Console, LongTextIsCut) {
  const std::string exact(255, 'a');
  EXPECT_EQ(stub_log((std::string(STUB_INFO) + exact).c_str()), 255);
  EXPECT_EQ(fw.console_text(), "EFI stub: " + exact);
  fw.clear_console();
  // One character beyond 255 turns the result into -1, and a marker with its own line break
  // follows the first 255.
  const std::string longer(256, 'b');
  EXPECT_EQ(stub_log((std::string(STUB_INFO) + longer).c_str()), -1);
  EXPECT_EQ(fw.console_text(), "EFI stub: " + longer.substr(0, 255) + "[Message truncated]\r\n");
}

TEST_F(Console, NulCharacterEndsTheVisibleLine) {
  // The result counts all four characters, a, NUL, b and line feed, but printing stops at the NUL,
  // so the line break is lost too.
  EXPECT_EQ(stub_log(STUB_INFO "a%cb\n", 0), 4);
  EXPECT_EQ(fw.console_text(), "EFI stub: a");
}

}  // namespace
