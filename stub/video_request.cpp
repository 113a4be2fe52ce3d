// The "video=efifb:" items of the command line, recorded as the one display request that the
// graphics step applies later. Parsing prints nothing and cannot fail: items it does not
// accept are skipped and leave the request as it was.
#include "stub/graphics.h"

STUB_DATA display_request display_request_record = {0, 0, 0, 0, 0};

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }
bool ends_item(char c) { return c == '\0' || c == ','; }

// Each reader returns the end of the item it accepted (at its ',' or NUL), or null.

const char* read_mode_item(const char* p) {
  if (!begins_with(p, "mode=")) return nullptr;
  const char* end = nullptr;
  const uint64_t number = parse_unsigned_number(p + 5, &end, 0);
  if (!ends_item(*end)) return nullptr;
  display_request_record.kind = display_request_mode;
  display_request_record.mode_or_width = static_cast<uint32_t>(number);
  return end;
}

const char* read_resolution_item(const char* p) {
  if (!is_decimal_digit(*p)) return nullptr;
  const char* end = nullptr;
  const uint64_t width = parse_unsigned_number(p, &end, 10);
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return nullptr;
  const uint64_t height = parse_unsigned_number(end + 1, &end, 10);
  int32_t format = -1;
  uint64_t depth = 0;
  if (*end == '-') {
    const char* suffix = end + 1;
    if (begins_with(suffix, "rgb")) {
      format = 0;
      end = suffix + 3;
    } else if (begins_with(suffix, "bgr")) {
      format = 1;
      end = suffix + 3;
    } else if (is_decimal_digit(*suffix)) {
      depth = parse_unsigned_number(suffix, &end, 10);
    } else {
      return nullptr;
    }
  }
  if (!ends_item(*end)) return nullptr;
  display_request_record.kind = display_request_resolution;
  display_request_record.mode_or_width = static_cast<uint32_t>(width);
  display_request_record.height = static_cast<uint32_t>(height);
  display_request_record.pixel_format = format;
  display_request_record.depth = static_cast<uint8_t>(depth);
  return end;
}

const char* read_word_item(const char* p, const char* word, uint32_t kind) {
  if (!begins_with(p, word) || !ends_item(p[4])) return nullptr;
  display_request_record.kind = kind;
  return p + 4;
}

}  // namespace

bool begins_with(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (*text != *prefix) return false;
  }
  return true;
}

void parse_video_request(const char* items) {
  const char* p = items;
  while (*p != '\0') {
    const char* end = read_mode_item(p);
    if (end == nullptr) end = read_resolution_item(p);
    if (end == nullptr) end = read_word_item(p, "auto", display_request_auto);
    if (end == nullptr) end = read_word_item(p, "list", display_request_list);
    if (end == nullptr) {  // skipped: on to the next ',' or the end
      end = p;
      while (!ends_item(*end)) ++end;
    }
    p = *end == ',' ? end + 1 : end;
  }
}
