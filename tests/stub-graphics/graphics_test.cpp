// The graphics step: choice of the output device and of the mode, the display record, the
// mode list with its key wait, the firmware faults and the firmware's own inconsistencies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "device_fixture.h"

namespace {

using fake_uefi::FakeGop;
using fake_uefi::gop_mode;
using Modes = std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION>;
using Lines = std::vector<std::string>;

const EFI_GUID display_guid = display_info_handoff_guid;
const EFI_PIXEL_BITMASK rgb565 = {0xf800, 0x07e0, 0x001f, 0};
// Together these masks cover bits 0 to 15 without a gap, so their depth is 16; span24 and span32
// cover 24 and 32 bits in the same way.
const EFI_PIXEL_BITMASK span16 = {0x0000f000, 0x00000f00, 0x000000f0, 0x0000000f};
const EFI_PIXEL_BITMASK span24 = {0xff0000, 0x00ff00, 0x0000ff, 0};
const EFI_PIXEL_BITMASK span32 = {0x00ff0000, 0x0000ff00, 0x000000ff, 0xff000000};

// The last argument is the UEFI pixel format number: 0 is RGB, 1 is BGR, 2 takes its layout from
// masks, and 3 has no linear frame buffer and can be drawn to just through Blt.
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION rgb(uint32_t w, uint32_t h) { return gop_mode(w, h, 0); }
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION bgr(uint32_t w, uint32_t h) { return gop_mode(w, h, 1); }
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION masked(uint32_t w, uint32_t h, EFI_PIXEL_BITMASK m) {
  return gop_mode(w, h, 2, m);
}
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION blt(uint32_t w, uint32_t h) { return gop_mode(w, h, 3); }

// The member that holds the width in a resolution request carries the mode number here.
display_request mode_request(uint32_t n) { return {display_request_mode, n, 0, 0, 0}; }
// A format of -1 and a depth of 0 place no condition on the match, so the defaults ask for the
// size alone.
display_request resolution(uint32_t w, uint32_t h, int32_t format = -1, uint8_t depth = 0) {
  return {display_request_resolution, w, h, format, depth};
}
const display_request auto_request = {display_request_auto, 0, 0, 0, 0};
const display_request list_request = {display_request_list, 0, 0, 0, 0};
const display_request no_request = {};

// Copies the bytes instead of casting the pointer, because some record fields are not aligned:
// 32-bit values sit at 0x36 and 0x3a.
uint16_t u16_at(const display_info_record* r, size_t offset) {
  uint16_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(r) + offset, 2);
  return v;
}
uint32_t u32_at(const display_info_record* r, size_t offset) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(r) + offset, 4);
  return v;
}
uint8_t u8_at(const display_info_record* r, size_t offset) { return reinterpret_cast<const uint8_t*>(r)[offset]; }

// One expected service call of a clean run and the outcome of the whole step when that call fails.
// The rows must be in call order, since sweep() pairs them with the calls by position.
struct SweepRow {
  const char* service;
  EFI_STATUS status;  // of configure_display_from_gop; EFI_NOT_STARTED: not called
  bool published;
  Lines messages;
  size_t pool_left;  // blocks whose FreePool was the failed call
};

class Graphics : public devices::DeviceTest {
 protected:
  void sweep(void (*setup)(fake_uefi::Firmware&), const display_request& request, const std::vector<SweepRow>& rows);
  // Runs the step with `request`; expects a record when `published`.
  display_info_record* step(const display_request& request, bool published = true) {
    // The request is a global that reset_firmware() clears, so it has to be set after a reset and
    // before the step runs.
    display_request_record = request;
    display_info_record* record = devices::run_graphics_step(&last_status);
    EXPECT_EQ(record != nullptr, published);
    // Covers both outcomes: a published record must be the one in the configuration table, and
    // after a failed step the table must hold null.
    EXPECT_EQ(fw().table(display_guid), static_cast<void*>(record));
    return record;
  }
  // Nothing of the step's own left in the pool but the published record.
  void expect_only_record_left(const display_info_record* record) {
    // The memory type tells who left a block behind: the handle buffer is loader data, the mode
    // information is boot services data and the record is ACPI reclaim memory.
    EXPECT_EQ(pool(EfiLoaderData), 0u) << "handle buffer";
    EXPECT_EQ(pool(EfiBootServicesData), 0u) << "mode information";
    EXPECT_EQ(pool(EfiACPIReclaimMemory), record ? 1u : 0u);
    if (record) {
      EXPECT_EQ(fw().pool_blocks().at(const_cast<display_info_record*>(record)).size, 64u);
    }
    EXPECT_TRUE(fw().violations.empty());
  }
  EFI_STATUS last_status = EFI_SUCCESS;
};

// ---- Device choice ----

TEST_F(Graphics, ChoosesTheConsoleDeviceElseTheFirstUsable) {
  struct Device {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
    bool console_out;
  };
  // For the last two rows, 0x80000000 read as a signed number is negative and so lies below the
  // blt-only value 3, while 4 lies above it.
  struct Case {
    const char* what;
    std::vector<Device> devices;
    int chosen;  // index, or -1 for none
  } cases[] = {
      {"second carries console out", {{rgb(640, 480), false}, {rgb(800, 600), true}}, 1},
      {"neither: the first", {{rgb(640, 480), false}, {rgb(800, 600), false}}, 0},
      {"first is blt-only", {{blt(640, 480), false}, {rgb(800, 600), false}}, 1},
      {"a blt-only console device is passed over", {{blt(640, 480), true}, {bgr(800, 600), false}}, 1},
      {"only blt-only", {{blt(640, 480), false}, {blt(800, 600), true}}, -1},
      {"format read as signed: 0x80000000 is usable", {{gop_mode(64, 64, 0x80000000u), false}}, 0},
      {"format 4 is not", {{gop_mode(64, 64, 4), false}}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture's constructor runs once per test and not once per row, so a loop has to clear
    // the devices and globals of the previous row itself.
    reset_firmware();
    for (size_t i = 0; i < c.devices.size(); ++i) {
      FakeGop& gop = fake_uefi::add_gop(fw(), {c.devices[i].mode}, 0);
      // Gives each device its own base, 0x10000000 for the first and 0x20000000 for the second, so
      // that the base in the record tells which one was chosen.
      gop.frame_buffer_base = 0x10000000u * (i + 1);
      gop.switch_to(0);
      if (c.devices[i].console_out) gop.console_out(fw());
    }
    display_info_record* record = step(no_request, c.chosen >= 0);
    if (c.chosen >= 0) {
      EXPECT_EQ(last_status, EFI_SUCCESS);
      EXPECT_EQ(record->frame_buffer_base_low, 0x10000000u * (c.chosen + 1));
    } else {
      // The status comes from the configuration; the record had been allocated by then and must be
      // gone again, which step() checks.
      EXPECT_EQ(last_status, EFI_NOT_FOUND);
    }
    EXPECT_EQ(messages(), Lines{}) << "device choice is silent";
    expect_only_record_left(record);
  }
}

// A device whose mode record contradicts itself is passed over like an unusable one.
TEST_F(Graphics, InconsistentModeRecordsCountAsUnusable) {
  // In the third row 32 bytes fall short of the structure's 36. In the last one the device has two
  // modes, so 2 is the first number out of range.
  struct Case {
    const char* what;
    void (*spoil)(FakeGop&);
  } cases[] = {
      {"no mode record", [](FakeGop& g) { g.protocol.Mode = nullptr; }},
      {"no mode information", [](FakeGop& g) { g.mode.Info = nullptr; }},
      {"information shorter than the structure", [](FakeGop& g) { g.mode.SizeOfInfo = 32; }},
      {"MaxMode 0", [](FakeGop& g) { g.mode.MaxMode = 0; }},
      {"current mode not below MaxMode", [](FakeGop& g) { g.mode.Mode = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware();
    FakeGop& broken = fake_uefi::add_gop(fw(), {rgb(640, 480), rgb(800, 600)}, 0);
    // The broken device comes first and carries the console, so it would win on both counts if its
    // mode record were accepted.
    broken.console_out(fw());
    c.spoil(broken);
    FakeGop& good = fake_uefi::add_gop(fw(), {bgr(1024, 768)}, 0);
    good.frame_buffer_base = 0x50000000;
    good.switch_to(0);
    display_info_record* record = step(auto_request);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->frame_buffer_base_low, 0x50000000u);
    // Even the automatic choice, which searches the modes, must not query a device that has been
    // rejected.
    EXPECT_TRUE(broken.queried.empty());
    expect_only_record_left(record);
  }
}

// ---- Mode choice ----

struct ModeCase {
  const char* what;
  Modes modes;
  uint32_t current;
  display_request request;
  std::vector<uint32_t> set;  // SetMode calls
  uint32_t final_mode;
  Lines messages;  // the stub's lines (the console ends with an empty piece)
};

TEST_F(Graphics, RequestChoosesTheMode) {
  const Modes three = {rgb(640, 480), bgr(800, 600), rgb(1024, 768)};
  // The unknown kind 7 carries the valid mode number 2 to show that it is ignored. In the
  // automatic rows area is compared first: 1280x1024 has 1310720 pixels against 786432 for
  // 1024x768 and wins despite its depth of 16. Depth decides between equal areas, then the current
  // mode, then the lowest number.
  const ModeCase cases[] = {
      {"no request keeps the mode", three, 1, no_request, {}, 1, {}},
      {"kind past list keeps the mode", three, 1, {7, 2, 0, 0, 0}, {}, 1, {}},
      {"mode number", three, 0, mode_request(2), {2}, 2, {}},
      {"mode number equal to the current", three, 1, mode_request(1), {}, 1, {}},
      {"mode number equal to MaxMode", three, 1, mode_request(3), {}, 1, {"ERROR: Requested mode is invalid"}},
      {"mode number far past MaxMode", three, 1, mode_request(0xffffffffu), {}, 1,
       {"ERROR: Requested mode is invalid"}},
      {"mode number of a blt-only mode", {rgb(640, 480), blt(800, 600)}, 0, mode_request(1), {}, 0,
       {"ERROR: Invalid PixelFormat"}},
      {"resolution", three, 0, resolution(1024, 768), {2}, 2, {}},
      {"resolution the current mode satisfies", {rgb(800, 600), bgr(800, 600)}, 1, resolution(800, 600), {}, 1, {}},
      {"resolution with format: the first match", {rgb(640, 480), rgb(800, 600), bgr(800, 600), bgr(800, 600)}, 0,
       resolution(800, 600, 1), {2}, 2, {}},
      {"resolution not offered", three, 0, resolution(1280, 1024), {}, 0, {"ERROR: Couldn't find requested mode"}},
      {"resolution of a blt-only mode", {rgb(640, 480), blt(800, 600)}, 0, resolution(800, 600), {}, 0,
       {"ERROR: Couldn't find requested mode"}},
      {"depth 32, any format: rgb", {masked(800, 600, span24), rgb(800, 600), rgb(640, 480)}, 2,
       resolution(800, 600, -1, 32), {1}, 1, {}},
      {"depth 32, any format: bgr", {masked(800, 600, span24), bgr(800, 600), rgb(640, 480)}, 2,
       resolution(800, 600, -1, 32), {1}, 1, {}},
      {"depth 32, any format: 32-bit masks", {masked(800, 600, span24), masked(800, 600, span32), rgb(640, 480)}, 2,
       resolution(800, 600, -1, 32), {1}, 1, {}},
      {"depth 24 takes only a 24-bit mask mode", {rgb(800, 600), bgr(800, 600), masked(800, 600, span24)}, 0,
       resolution(800, 600, -1, 24), {2}, 2, {}},
      {"bgr never takes a mask mode", {rgb(640, 480), masked(800, 600, span32)}, 0, resolution(800, 600, 1), {}, 0,
       {"ERROR: Couldn't find requested mode"}},
      {"auto: equal area, larger depth", {masked(1024, 768, span16), rgb(1024, 768), rgb(800, 600)}, 2, auto_request,
       {1}, 1, {}},
      {"auto: larger area beats depth", {masked(1280, 1024, span16), rgb(1024, 768), rgb(800, 600)}, 2, auto_request,
       {0}, 0, {}},
      {"auto: the current mode wins a full tie", {rgb(1024, 768), bgr(1024, 768), rgb(800, 600)}, 1, auto_request, {},
       1, {}},
      {"auto: otherwise the lowest number", {rgb(640, 480), rgb(1024, 768), bgr(1024, 768)}, 0, auto_request, {1}, 1,
       {}},
      {"auto: the current mode is already the largest", {rgb(640, 480), rgb(1920, 1080)}, 1, auto_request, {}, 1,
       {}},
      {"auto: blt-only modes do not count", {rgb(640, 480), blt(1920, 1080)}, 0, auto_request, {}, 0, {}},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware();
    FakeGop& gop = fake_uefi::add_gop(fw(), c.modes, c.current);
    display_info_record* record = step(c.request);
    // A request that cannot be met prints an error but does not fail the step: the current mode
    // stays and is still described to the kernel.
    EXPECT_EQ(last_status, EFI_SUCCESS);
    EXPECT_EQ(gop.set, c.set);
    EXPECT_EQ(gop.mode.Mode, c.final_mode);
    EXPECT_EQ(messages(), c.messages);
    if (record) {
      // Looking the size up through final_mode ties the record to the mode in effect, not to the
      // one that was asked for.
      EXPECT_EQ(record->width, c.modes[c.final_mode].HorizontalResolution);
      EXPECT_EQ(record->height, c.modes[c.final_mode].VerticalResolution);
    }
    // Limited to the two searching requests, because the list queries the current mode too and a
    // mode number leads straight to one query.
    if (c.request.kind == display_request_resolution || c.request.kind == display_request_auto) {
      for (uint32_t q : gop.queried) EXPECT_NE(q, c.current) << "searches skip the current mode";
    }
    expect_only_record_left(record);
  }
}

TEST_F(Graphics, ModeQueriesThatFailAreSilentWhileSearching) {
  FakeGop& gop = fake_uefi::add_gop(fw(), {rgb(640, 480), rgb(1024, 768), rgb(1024, 768)}, 0);
  // Mode 0 is current and skipped, so the first query is for mode 1. Mode 2 has the same size and
  // would lose the tie to it, so choosing 2 shows that the failed one dropped out.
  fw().fail_nth("Gop.QueryMode", 1, EFI_DEVICE_ERROR);  // mode 1
  display_info_record* record = step(auto_request);
  EXPECT_EQ(gop.set, std::vector<uint32_t>{2});
  EXPECT_EQ(messages(), Lines{});
  expect_only_record_left(record);

  reset_firmware();
  FakeGop& other = fake_uefi::add_gop(fw(), {rgb(640, 480), rgb(1024, 768)}, 0);
  // The same fault on a mode requested by number is reported, since there is no other candidate to
  // go on with.
  fw().fail_nth("Gop.QueryMode", 1, EFI_DEVICE_ERROR);
  record = step(mode_request(1));
  EXPECT_TRUE(other.set.empty());
  EXPECT_EQ(messages(), (Lines{"ERROR: Couldn't get mode information"}));
  expect_only_record_left(record);
}

TEST_F(Graphics, FailedSetModeFillsTheRecordFromWhatTheDeviceReports) {
  // The two passes differ in whether the device changes its mode although SetMode returns an
  // error. The record has to follow the device in both.
  for (bool switches : {false, true}) {
    SCOPED_TRACE(switches ? "the device switched anyway" : "the device kept its mode");
    reset_firmware();
    FakeGop& gop = fake_uefi::add_gop(fw(), {rgb(640, 480), bgr(1024, 768)}, 0);
    gop.set_mode_switches_on_failure = switches;
    fw().fail_nth("Gop.SetMode", 1, EFI_DEVICE_ERROR);
    display_info_record* record = step(mode_request(1));
    EXPECT_EQ(last_status, EFI_SUCCESS);
    EXPECT_EQ(messages(), (Lines{"ERROR: Failed to set requested mode"}));
    EXPECT_EQ(record->width, switches ? 1024 : 640);
    // Tells the layouts apart: red starts at bit 16 in the BGR mode 1 and at bit 0 in the RGB mode
    // 0.
    EXPECT_EQ(record->red_position, switches ? 16 : 0);
    expect_only_record_left(record);
  }
}

// ---- The record ----

struct RecordCase {
  const char* what;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode;
  uint64_t base;
  uint16_t width, height, bpp;
  // The line length in bytes times the height, both after they were cut to 16 bits.
  uint32_t size;
  uint16_t line;
  uint8_t fields[8];  // red width, position, green w, p, blue w, p, reserved w, p
  // 1 when the base fits in 32 bits and 3 when its upper half is not zero.
  uint32_t flags;
};

TEST_F(Graphics, RecordDescribesTheFrameBuffer) {
  // In the 24-bit row three pixels take 72 bits, so a line is 9 bytes and two lines are 18. A scan
  // line of 16384 pixels at 4 bytes is 0x10000, whose low 16 bits are 0, and the size becomes 0
  // with it. In the largest row 0x7fff8 pixels at 2 bytes give 0xffff0, cut to 0xfff0, and 0xfff0
  // times 0xffff still fits in 32 bits.
  const RecordCase cases[] = {
      {"rgb below 4 GiB", gop_mode(1024, 768, 0, {}, 1024), 0x80000000, 1024, 768, 32, 1024 * 4 * 768, 4096,
       {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"bgr above 4 GiB", gop_mode(800, 600, 1, {}, 832), 0x1'2000'0000ull, 800, 600, 32, 832 * 4 * 600, 832 * 4,
       {8, 16, 8, 8, 8, 0, 8, 24}, 3},
      {"rgb565 masks", gop_mode(640, 480, 2, rgb565, 640), 0x40000000, 640, 480, 16, 640 * 2 * 480, 1280,
       {5, 11, 6, 5, 5, 0, 0, 0}, 1},
      {"24-bit masks, scan line not a multiple of 8 bits", gop_mode(3, 2, 2, span24, 3), 0x1000, 3, 2, 24, 9 * 2, 9,
       {8, 16, 8, 8, 8, 0, 0, 0}, 1},
      {"mask with a gap counts it", gop_mode(8, 8, 2, {0x0000f00f, 0x00ff0000, 0, 0}, 8), 0x1000, 8, 8, 24,
       24 * 8, 24, {16, 0, 8, 16, 0, 0, 0, 0}, 1},
      {"all masks empty", gop_mode(8, 8, 2, {0, 0, 0, 0}, 8), 0x1000, 8, 8, 0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"line length keeps its low 16 bits", gop_mode(16384, 16, 0, {}, 16384), 0x1000, 16384, 16, 32, 0, 0,
       {8, 0, 8, 8, 8, 16, 8, 24}, 1},
      {"width and height keep their low 16 bits", gop_mode(0x10020, 0x10010, 1, {}, 0x20), 0x1000, 0x20, 0x10, 32,
       0x80 * 0x10, 0x80, {8, 16, 8, 8, 8, 0, 8, 24}, 1},
      {"largest 16-bit line and height do not wrap", gop_mode(0x3fff, 0xffff, 2, {0xff, 0xff00, 0, 0}, 0x7fff8),
       0x1000, 0x3fff, 0xffff, 16, 0xfff0u * 0xffffu, 0xfff0, {8, 0, 8, 8, 0, 0, 0, 0}, 1},
      {"an unknown format is laid out as bgr", gop_mode(64, 64, 0x80000000u, {}, 64), 0xfff0'0000'0000'0000ull, 64,
       64, 32, 64 * 4 * 64, 256, {8, 16, 8, 8, 8, 0, 8, 24}, 3},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware();
    FakeGop& gop = fake_uefi::add_gop(fw(), {c.mode}, 0);
    gop.frame_buffer_base = c.base;
    gop.switch_to(0);
    gop.mode.FrameBufferSize = 0x12345;  // never read
    display_info_record* r = step(no_request);
    // Fatal, because the reads below go through the pointer.
    ASSERT_NE(r, nullptr);
    // Filled records carry 0x70 here. HandlesAddedSinceTheSizeQueryFailTheStep uses the same byte,
    // still zero, as the sign of a record that was not filled.
    EXPECT_EQ(u8_at(r, 0x0f), 0x70);
    EXPECT_EQ(u16_at(r, 0x12), c.width);
    EXPECT_EQ(u16_at(r, 0x14), c.height);
    EXPECT_EQ(u16_at(r, 0x16), c.bpp);
    // The base is split in two: 0x120000000 puts 0x20000000 here and 1 into the word at 0x3a.
    EXPECT_EQ(u32_at(r, 0x18), static_cast<uint32_t>(c.base));
    EXPECT_EQ(u32_at(r, 0x1c), c.size);
    EXPECT_EQ(u16_at(r, 0x24), c.line);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(u8_at(r, 0x26 + i), c.fields[i]) << "colour byte " << i;
    EXPECT_EQ(u16_at(r, 0x32), 1);
    EXPECT_EQ(u32_at(r, 0x36), c.flags);
    EXPECT_EQ(u32_at(r, 0x3a), static_cast<uint32_t>(c.base >> 32));
    // Offset and length of the remaining ranges. Together with the fields checked above they
    // account for all 64 bytes, so a stray write anywhere in the record shows.
    const size_t reserved[][2] = {{0x00, 15}, {0x10, 2}, {0x20, 4}, {0x2e, 4}, {0x34, 2}, {0x3e, 2}};
    for (const auto& range : reserved)
      for (size_t i = 0; i < range[1]; ++i) EXPECT_EQ(u8_at(r, range[0] + i), 0) << "reserved byte " << range[0] + i;
    expect_only_record_left(r);
  }
}

TEST_F(Graphics, BitDepthIsTheSpanOfAllMasks) {
  // The depth runs from the lowest to the highest set bit over all four masks. A single bit 0x100
  // therefore counts 1 and not 9, while 0xf000 with 0xf counts 16 although the middle is empty.
  // Formats other than 2 ignore the masks and give 32.
  struct Case {
    uint32_t format;
    EFI_PIXEL_BITMASK masks;
    uint32_t depth;
  } cases[] = {
      {0, {}, 32},
      {1, span16, 32},
      {3, {}, 32},
      {2, span24, 24},
      {2, span32, 32},
      {2, rgb565, 16},
      {2, {0, 0, 0, 0}, 0},
      {2, {0x1, 0, 0, 0x80000000}, 32},
      {2, {0x0000f000, 0, 0x0000000f, 0}, 16},  // gaps count
      {2, {0x100, 0, 0, 0}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(pixel_format_bit_depth(c.format, c.masks), c.depth);
  // Starts from values that none of the calls should produce, so an output left unwritten for the
  // empty mask would show.
  uint8_t position = 9, width = 9;
  mask_to_position_and_width(0, &position, &width);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(width, 0);
  mask_to_position_and_width(0x80000000u, &position, &width);
  EXPECT_EQ(position, 31);
  EXPECT_EQ(width, 1);
  mask_to_position_and_width(0xffffffffu, &position, &width);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(width, 32);
}

// ---- The list and the key wait ----

const Lines list_header = {"Available graphics modes are 0-5", "  * = current mode", "  - = unusable mode"};

TEST_F(Graphics, ListPrintsEveryModeAndWaitsForAKey) {
  // One mode for each form of the label: rgb, bgr, the depth of the masks, blt, empty masks with
  // nothing after the dash, and an unknown format as xxx. Modes 3 and 5 are the unusable ones.
  FakeGop& gop = fake_uefi::add_gop(
      fw(),
      {rgb(640, 480), bgr(800, 600), masked(1024, 768, span24), blt(1280, 1024), masked(320, 200, {}),
       gop_mode(1920, 1080, 7)},
      1);
  // The scripted answer is the index of the event that fires: 0 is the key and 1 the timer, in the
  // order in which the stub passes them to WaitForEvent.
  fake_uefi::KeyWait& wait = fake_uefi::script_key_wait(fw(), {0});
  // The event alone delivers no key; ReadKeyStroke needs one waiting or it returns EFI_NOT_READY,
  // as KeyWaitResults shows.
  fw().pending_keys.push_back({0, u'x'});
  message_threshold = 4;  // the list prints whatever the threshold
  display_info_record* record = step(list_request);
  Lines want = list_header;
  for (const char* line : {"Mode   0   : Resolution 640x480-rgb", "Mode   1 * : Resolution 800x600-bgr",
                           "Mode   2   : Resolution 1024x768-24", "Mode   3  -: Resolution 1280x1024-blt",
                           "Mode   4   : Resolution 320x200-", "Mode   5  -: Resolution 1920x1080-xxx", "",
                           "Press any key to continue (or wait 10 seconds)"})
    want.push_back(line);
  EXPECT_EQ(messages(), want);
  EXPECT_EQ(fw().console_text().find("EFI stub"), std::string::npos) << "no prefix on list lines";
  // Listing must leave the display alone: the current mode 1 is still set afterwards, and the
  // record has its width of 800.
  EXPECT_TRUE(gop.set.empty());
  EXPECT_EQ(gop.queried, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(wait.waits.size(), 1u);
  ASSERT_EQ(wait.waits[0].size(), 2u);
  EXPECT_EQ(wait.waits[0][0], fw().con_in()->WaitForKey) << "the key first, then the timer";
  ASSERT_EQ(wait.timers.size(), 1u);
  EXPECT_EQ(wait.timers[0].first, TimerRelative);
  EXPECT_EQ(wait.timers[0].second, 100000000u) << "10 s in 100 ns units";
  EXPECT_TRUE(fw().pending_keys.empty()) << "the key was read";
  EXPECT_EQ(fw().call_count("CreateEvent"), fw().call_count("CloseEvent"));
  // A stall replaces the key wait just when that wait fails.
  EXPECT_EQ(fw().call_count("Stall"), 0);
  EXPECT_EQ(record->width, 800);
  expect_only_record_left(record);
}

TEST_F(Graphics, ListSkipsModesWhoseQueryFails) {
  fake_uefi::add_gop(fw(), {rgb(640, 480), bgr(800, 600)}, 0);
  fake_uefi::script_key_wait(fw(), {1});
  // The list starts at mode 0, so the second query is for mode 1. Its line is missing, no error is
  // printed, and the header still counts it.
  fw().fail_nth("Gop.QueryMode", 2, EFI_DEVICE_ERROR);
  step(list_request);
  EXPECT_EQ(messages(), (Lines{"Available graphics modes are 0-1", "  * = current mode", "  - = unusable mode",
                               "Mode   0 * : Resolution 640x480-rgb", "",
                               "Press any key to continue (or wait 10 seconds)"}));
}

TEST_F(Graphics, KeyWaitResults) {
  // A timer answer gives EFI_TIMEOUT even with a key pending, so the event that fired decides.
  // Service errors are passed on unchanged, and a signalled key event without a key ends in
  // EFI_NOT_READY.
  struct Case {
    const char* what;
    std::vector<UINTN> answers;
    bool con_in;
    const char* failing;  // service failed once, or null
    bool key_pending;
    EFI_STATUS status;
  } cases[] = {
      {"a key", {0}, true, nullptr, true, EFI_SUCCESS},
      {"the timer", {1}, true, nullptr, true, EFI_TIMEOUT},
      {"no ConIn", {}, false, nullptr, false, EFI_UNSUPPORTED},
      {"CreateEvent", {}, true, "CreateEvent", false, EFI_OUT_OF_RESOURCES},
      {"SetTimer", {}, true, "SetTimer", false, EFI_OUT_OF_RESOURCES},
      {"WaitForEvent", {}, true, "WaitForEvent", false, EFI_OUT_OF_RESOURCES},
      {"ReadKeyStroke", {0}, true, "ConIn.ReadKeyStroke", true, EFI_OUT_OF_RESOURCES},
      {"ReadKeyStroke without a key", {0}, true, nullptr, false, EFI_NOT_READY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_firmware();
    fake_uefi::script_key_wait(fw(), c.answers);
    if (!c.con_in) fw().system_table()->ConIn = nullptr;
    if (c.failing) fw().fail_nth(c.failing, 1, EFI_OUT_OF_RESOURCES);
    if (c.key_pending) fw().pending_keys.push_back({0x17, 0});
    EFI_INPUT_KEY key{};
    EXPECT_EQ(read_key_or_timeout(10000000, &key), c.status);
    // The key is examined just on success; the other rows make no promise about its contents.
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(key.ScanCode, 0x17);
    }
    // A failed CreateEvent is counted as a call but leaves no event to close, so the bool takes
    // one off in that row. In the others the two counts must match, including those where SetTimer
    // or WaitForEvent fails.
    EXPECT_EQ(fw().call_count("CloseEvent"),
              fw().call_count("CreateEvent") - (c.failing && std::string(c.failing) == "CreateEvent"))
        << "the timer never outlives the wait";
  }
}

TEST_F(Graphics, ListWithAFailedKeyWaitStallsTenSeconds) {
  std::vector<UINTN> stalls;
  fake_uefi::add_gop(fw(), {rgb(640, 480)}, 0);
  fw().system_table()->ConIn = nullptr;
  // The firmware table takes a plain function pointer, so the lambda cannot capture. It reaches
  // the test's vector through this static pointer, which must be set before the step runs.
  static std::vector<UINTN>* recorded;
  recorded = &stalls;
  fw().boot_services()->Stall = [](UINTN us) -> EFI_STATUS {
    recorded->push_back(us);
    return EFI_SUCCESS;
  };
  display_info_record* record = step(list_request);
  const Lines all = messages();
  // Guards the iterator arithmetic below, which needs at least two lines.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(Lines(all.end() - 2, all.end()), (Lines{"Press any key to continue (or wait 10 seconds)",
                                                    "ERROR: Unable to read key, continuing in 10 seconds"}));
  // Stall counts microseconds, so a single call with 10000000 makes the ten seconds the message
  // announces.
  EXPECT_EQ(stalls, std::vector<UINTN>{10000000});
  expect_only_record_left(record);
}

// ---- Firmware faults, one call at a time ----

// Runs the step once cleanly, checks the call sequence, then fails each call in turn.
void Graphics::sweep(void (*setup)(fake_uefi::Firmware&), const display_request& request,
                     const std::vector<SweepRow>& rows) {
  std::vector<int> numbers;  // call number of each non-console call of the clean run
  // Pass 0 is the clean run and fills `numbers`; pass k then fails the k-th of those calls. Each
  // pass starts from a new firmware with the same setup, so the calls up to the failing one come
  // in the same order as in the clean run.
  for (size_t k = 0; k <= rows.size(); ++k) {
    SCOPED_TRACE(k == 0 ? std::string("clean run") : "call " + std::to_string(k) + " " + rows[k - 1].service);
    reset_firmware();
    fake_uefi::Firmware* fw = firmware.get();
    setup(*fw);
    display_request_record = request;
    if (k > 0) {
      // If the clean run made fewer calls than there are rows, its comparison has already failed,
      // and stopping here avoids an index past the end.
      if (k > numbers.size()) break;
      // The number counts the calls of all services, console output included. The injected error
      // is the same in all passes, so a different status in a row comes from the step itself.
      fw->fail_call_number(numbers[k - 1], EFI_OUT_OF_RESOURCES);
    }
    EFI_STATUS status = EFI_SUCCESS;
    display_info_record* record = devices::run_graphics_step(&status);
    if (k == 0) {
      std::vector<std::string> names;
      for (size_t i = 0; i < fw->calls().size(); ++i) {
        // rfind with position 0 tests for a prefix. Console calls are left out of the sweep, but
        // the index i still counts them, which keeps the recorded numbers absolute.
        if (fw->calls()[i].service.rfind("ConOut.", 0) == 0) continue;
        names.push_back(fw->calls()[i].service);
        // Call numbers start at 1.
        numbers.push_back(static_cast<int>(i + 1));
      }
      std::vector<std::string> want;
      for (const SweepRow& r : rows) want.push_back(r.service);
      EXPECT_EQ(names, want);
      continue;
    }
    const SweepRow& row = rows[k - 1];
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(record != nullptr, row.published);
    EXPECT_EQ(fw->table(display_guid), static_cast<void*>(record));
    std::vector<std::string> lines;
    {
      const std::string text = fw->console_text();
      size_t start = 0;
      // Splits the text at each CR LF and keeps empty lines, which the list prints on purpose.
      // Text after the last CR LF is dropped.
      while (start <= text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos) break;
        std::string line = text.substr(start, end - start);
        // The prefix is 10 characters long. List lines come without it and are kept whole.
        if (line.rfind("EFI stub: ", 0) == 0) line = line.substr(10);
        lines.push_back(line);
        start = end + 2;
      }
    }
    EXPECT_EQ(lines, row.messages);
    // A block whose release was made to fail stays allocated, so such rows expect one more than
    // the record.
    EXPECT_EQ(fw->pool_blocks().size(), (record ? 1u : 0u) + row.pool_left);
    EXPECT_TRUE(fw->violations.empty());
  }
}

TEST_F(Graphics, FaultSweepOverAModeNumberRequest) {
  const Lines none;
  const Lines query = {"ERROR: Couldn't get mode information"};
  const Lines set = {"ERROR: Failed to set requested mode"};
  // The first three calls come from run_graphics_step and the record's allocation, before the
  // configuration, so their rows keep EFI_NOT_STARTED. Of the two HandleProtocol calls, the first
  // fetches the device and is fatal, while the second is the console test and is not. A failed
  // QueryMode or SetMode prints its error and still leaves a published record.
  sweep(        [](fake_uefi::Firmware& fw) {
          fake_uefi::add_gop(fw, {rgb(640, 480), bgr(800, 600)}, 0).console_out(fw);
        },
        mode_request(1),
        {
            {"LocateHandle", EFI_NOT_STARTED, false, none, 0},
            {"AllocatePool", EFI_NOT_STARTED, false, none, 0},
            {"InstallConfigurationTable", EFI_NOT_STARTED, false, none, 0},
            {"AllocatePool", EFI_OUT_OF_RESOURCES, false, none, 0},
            {"LocateHandle", EFI_OUT_OF_RESOURCES, false, none, 0},
            {"HandleProtocol", EFI_NOT_FOUND, false, none, 0},
            {"HandleProtocol", EFI_SUCCESS, true, none, 0},  // not the console: still the first usable
            {"Gop.QueryMode", EFI_SUCCESS, true, query, 0},
            {"FreePool", EFI_SUCCESS, true, none, 1},
            {"Gop.SetMode", EFI_SUCCESS, true, set, 0},
            {"FreePool", EFI_SUCCESS, true, none, 1},
        });
}

TEST_F(Graphics, FaultSweepOverTheList) {
  const Lines list = {"Available graphics modes are 0-0", "  * = current mode", "  - = unusable mode",
                      "Mode   0 * : Resolution 640x480-rgb", "", "Press any key to continue (or wait 10 seconds)"};
  Lines no_line = list;
  // Index 3 is the line of mode 0, behind the three header lines.
  no_line.erase(no_line.begin() + 3);
  Lines key = list;
  key.push_back("ERROR: Unable to read key, continuing in 10 seconds");
  // The scripted timer ends the wait, and running out of time prints no error. Failures of
  // CreateEvent, SetTimer and WaitForEvent do, but a failed CloseEvent goes unnoticed. The stall
  // that follows a failed wait needs no row, because the names are compared in the clean run
  // alone.
  sweep(        [](fake_uefi::Firmware& fw) {
          fake_uefi::add_gop(fw, {rgb(640, 480)}, 0);
          fake_uefi::script_key_wait(fw, {1});
        },
        list_request,
        {
            {"LocateHandle", EFI_NOT_STARTED, false, {}, 0},
            {"AllocatePool", EFI_NOT_STARTED, false, {}, 0},
            {"InstallConfigurationTable", EFI_NOT_STARTED, false, {}, 0},
            {"AllocatePool", EFI_OUT_OF_RESOURCES, false, {}, 0},
            {"LocateHandle", EFI_OUT_OF_RESOURCES, false, {}, 0},
            {"HandleProtocol", EFI_NOT_FOUND, false, {}, 0},
            {"HandleProtocol", EFI_SUCCESS, true, list, 0},
            {"Gop.QueryMode", EFI_SUCCESS, true, no_line, 0},
            {"FreePool", EFI_SUCCESS, true, list, 1},
            {"CreateEvent", EFI_SUCCESS, true, key, 0},
            {"SetTimer", EFI_SUCCESS, true, key, 0},
            {"WaitForEvent", EFI_SUCCESS, true, key, 0},
            {"CloseEvent", EFI_SUCCESS, true, list, 0},
            {"FreePool", EFI_SUCCESS, true, list, 1},
        });
}

// ---- What the firmware reports about itself ----

TEST_F(Graphics, ShortModeInformationCountsAsAFailedQuery) {
  FakeGop& gop = fake_uefi::add_gop(fw(), {rgb(640, 480), rgb(1024, 768)}, 0);
  // Makes QueryMode succeed while it reports 32 bytes, 4 fewer than the structure has.
  gop.reported_info_size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) - 4;
  display_info_record* record = step(mode_request(1));
  EXPECT_EQ(messages(), (Lines{"ERROR: Couldn't get mode information"}));
  EXPECT_TRUE(gop.set.empty());
  expect_only_record_left(record);  // the short block was still released

  fw().clear_console();
  // Takes the first record back before the next step publishes its own; otherwise two blocks would
  // be counted below.
  display_info_table_free(record);
  record = step(auto_request);
  EXPECT_TRUE(gop.set.empty());
  EXPECT_EQ(messages(), Lines{});
  expect_only_record_left(record);
}

TEST_F(Graphics, HugeModeCountsAreCutToTheModeLimit) {
  FakeGop& gop = fake_uefi::add_gop(fw(), {rgb(640, 480), rgb(800, 600)}, 0);
  gop.mode.MaxMode = 0xffffffffu;  // queries past the real modes fail
  display_info_record* record = step(auto_request);
  // One less than the limit, because the search skips the current mode 0.
  EXPECT_EQ(gop.queried.size(), graphics_mode_limit - 1);
  EXPECT_EQ(gop.set, std::vector<uint32_t>{1});
  expect_only_record_left(record);

  fw().clear_console();
  display_info_table_free(record);
  // The limit itself is the first number refused, although it lies far below the MaxMode the
  // device reports.
  record = step(mode_request(graphics_mode_limit));
  EXPECT_EQ(messages(), (Lines{"ERROR: Requested mode is invalid"}));

  fw().clear_console();
  display_info_table_free(record);
  // Without a scripted answer the list would have no end to its key wait.
  fake_uefi::script_key_wait(fw(), {1});
  step(list_request);
  EXPECT_EQ(messages().front(), "Available graphics modes are 0-" + std::to_string(graphics_mode_limit - 1));
}

// The handle count never exceeds what the buffer holds, whatever size LocateHandle reports.
TEST_F(Graphics, HandleBufferIsNeverReadPastItsEnd) {
  fake_uefi::add_gop(fw(), {rgb(640, 480)}, 0);
  // Static for the same reason as in the stall test: the replacement may not capture, yet has to
  // call the service it replaces.
  static EFI_STATUS(EFIAPI * original)(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID*, void*, UINTN*, EFI_HANDLE*);
  original = fw().boot_services()->LocateHandle;
  fw().boot_services()->LocateHandle = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* guid, void* key,
                                          UINTN* size, EFI_HANDLE* buffer) -> EFI_STATUS {
    EFI_STATUS s = original(type, guid, key, size, buffer);
    // The size query ends with EFI_BUFFER_TOO_SMALL and passes through unchanged. Just the call
    // that fills the buffer claims 64 handles more than were written.
    if (s == EFI_SUCCESS) *size += 64 * sizeof(EFI_HANDLE);
    return s;
  };
  display_info_record* record = step(no_request);
  EXPECT_EQ(last_status, EFI_SUCCESS);
  EXPECT_EQ(fw().call_count("HandleProtocol"), 2) << "one handle: the device and its console test";
  expect_only_record_left(record);
}

TEST_F(Graphics, HandlesAddedSinceTheSizeQueryFailTheStep) {
  fake_uefi::add_gop(fw(), {rgb(640, 480)}, 0);
  const EFI_GUID gop_guid = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  // Repeats the steps of run_graphics_step by hand, because the second device has to appear
  // between the size query and the configuration. The size found here has room for one handle, and
  // two exist by the time the buffer is filled.
  UINTN size = 0;
  ASSERT_EQ(efi_boot_services()->LocateHandle(ByProtocol, &gop_guid, nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  fake_uefi::add_gop(fw(), {rgb(800, 600)}, 0);
  display_info_record* record = display_info_table_alloc();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(configure_display_from_gop(record, &gop_guid, size), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(u8_at(record, 0x0f), 0) << "the record is untouched";
  display_info_table_free(record);
  // Freeing the record also withdraws it from the configuration table, so no pointer to released
  // memory stays behind.
  EXPECT_EQ(fw().table(display_guid), nullptr);
  expect_only_record_left(nullptr);
}

TEST_F(Graphics, NoGraphicsOutputMeansNoStep) {
  step(list_request, false);
  // The step ends at the size query, before a record is allocated, so even a list request prints
  // nothing.
  EXPECT_EQ(fw().call_names(), std::vector<std::string>{"LocateHandle"});
  EXPECT_EQ(fw().console_text(), "");
  display_info_table_free(nullptr);
  // The count is still 1, so freeing null made no firmware call.
  EXPECT_EQ(fw().call_names().size(), 1u);
}

}  // namespace
