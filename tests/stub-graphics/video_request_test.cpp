// The "video=efifb:" items: what each accepted item writes, which items are skipped, and
// that the last accepted item of all "video" arguments wins.
#include <gtest/gtest.h>

#include "device_fixture.h"

namespace {

class VideoRequest : public devices::DeviceTest {};

struct ItemCase {
  const char* items;
  display_request want;
};

// Starting from a record left by "mode=7": skipped items must keep it.
const display_request after_mode_7 = {1, 7, 0, 0, 0};

TEST_F(VideoRequest, ItemsWriteTheRequestOrAreSkipped) {
  const ItemCase cases[] = {
      {"auto", {3, 7, 0, 0, 0}},
      {"list", {4, 7, 0, 0, 0}},
      {"mode=2", {1, 2, 0, 0, 0}},
      {"mode=0x1f", {1, 31, 0, 0, 0}},
      {"mode=017", {1, 15, 0, 0, 0}},
      {"mode=4294967298", {1, 2, 0, 0, 0}},  // low 32 bits
      {"mode=", {1, 0, 0, 0, 0}},
      {"mode=,", {1, 0, 0, 0, 0}},
      {"1024x768", {2, 1024, 768, -1, 0}},
      {"1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"1024x768-32", {2, 1024, 768, -1, 32}},
      {"1024x768-288", {2, 1024, 768, -1, 32}},  // low 8 bits
      {"1024x768-0", {2, 1024, 768, -1, 0}},
      {"1024x768-256", {2, 1024, 768, -1, 0}},
      {"4294968320x768", {2, 1024, 768, -1, 0}},
      {"mode=1,auto", {3, 1, 0, 0, 0}},
      {"list,mode=2", {1, 2, 0, 0, 0}},
      {"1024x768,foo,list", {4, 1024, 768, -1, 0}},
      {"800x600-bgr,1024x768", {2, 1024, 768, -1, 0}},  // format and depth are rewritten too
      // Skipped: the record stays as "mode=7" left it.
      {"mode=08", after_mode_7},
      {"mode=0x", after_mode_7},
      {"mode=2x", after_mode_7},
      {"1024X768", after_mode_7},
      {"1024x", after_mode_7},
      {"1024xa", after_mode_7},
      {"Auto", after_mode_7},
      {" auto", after_mode_7},
      {"1024x768-", after_mode_7},
      {"1024x768-rgbx", after_mode_7},
      {"1024x768-32bpp", after_mode_7},
      {"1024x768-RGB", after_mode_7},
      {"autox", after_mode_7},
      {"lists", after_mode_7},
      {"x768", after_mode_7},
      {"", after_mode_7},
      {",,", after_mode_7},
      {",auto", {3, 7, 0, 0, 0}},
      {"auto,", {3, 7, 0, 0, 0}},
      {"auto,,bogus", {3, 7, 0, 0, 0}},
  };
  for (const ItemCase& c : cases) {
    SCOPED_TRACE(c.items);
    display_request_record = after_mode_7;
    parse_video_request(c.items);
    EXPECT_EQ(display_request_record.kind, c.want.kind);
    EXPECT_EQ(display_request_record.mode_or_width, c.want.mode_or_width);
    EXPECT_EQ(display_request_record.height, c.want.height);
    EXPECT_EQ(display_request_record.pixel_format, c.want.pixel_format);
    EXPECT_EQ(display_request_record.depth, c.want.depth);
  }
  EXPECT_TRUE(fw().calls().empty()) << "parsing touches no firmware service";
  EXPECT_EQ(fw().console_text(), "");
}

TEST_F(VideoRequest, CommandLineHandsOverOnlyEfifbValuesAndTheLastWins) {
  struct LineCase {
    const char* line;
    uint32_t kind;
    uint32_t width;
  } cases[] = {
      {"video=efifb:auto video=efifb:1024x768", 2, 1024},
      {"video=efifb:1024x768 video=efifb:auto", 3, 1024},
      {"video=efifb:list video=efifb:bogus", 4, 0},
      {"video=vesafb:auto", 0, 0},
      {"video=EFIFB:auto", 0, 0},
      {"video", 0, 0},
      {"videos=efifb:auto", 0, 0},
      {"video=efifb:", 0, 0},
      {"-- video=efifb:auto", 0, 0},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.line);
    display_request_record = display_request{};
    devices::apply_options(c.line);
    EXPECT_EQ(display_request_record.kind, c.kind);
    EXPECT_EQ(display_request_record.mode_or_width, c.width);
  }
}

TEST_F(VideoRequest, BeginsWithComparesOnlyThePrefixBytes) {
  EXPECT_TRUE(begins_with("mode=3", "mode="));
  EXPECT_TRUE(begins_with("abc", ""));
  EXPECT_FALSE(begins_with("mod", "mode="));  // stops at the text's end
  EXPECT_FALSE(begins_with("Mode=", "mode="));
}

}  // namespace
