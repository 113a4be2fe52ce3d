// The checks behind `zarvo-image inspect`: every field of a boot image, read from its bytes
// alone and held against the layout rules and against each other.
#ifndef ZARVO_TOOLS_IMAGE_CHECK_H
#define ZARVO_TOOLS_IMAGE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

// One reported field: where it is, what it holds, and whether that is right.
struct image_field {
  bool has_offset = false;
  uint32_t offset = 0;
  std::string name;   // dotted and unique, e.g. "pe.optional.size_of_image"
  std::string value;  // as found
  bool ok = true;
  std::string expected;  // for a bad field: what was expected instead
};

// Collects fields, with bounds-checked reads of the image: a short or damaged file gives bad
// fields, never a read past its end.
class image_checker {
 public:
  explicit image_checker(const std::vector<uint8_t>& image) : image_(image) {}

  const std::vector<uint8_t>& image() const { return image_; }
  uint32_t size() const { return static_cast<uint32_t>(image_.size()); }
  bool has(uint64_t offset, uint64_t length) const { return offset + length <= image_.size(); }
  uint32_t word(uint32_t offset) const;  // 0 outside the file
  uint16_t half(uint32_t offset) const;
  uint8_t byte(uint32_t offset) const;

  // A field that must equal one value.
  bool expect_word(uint32_t offset, const std::string& name, uint32_t expected, const std::string& why = "");
  bool expect_half(uint32_t offset, const std::string& name, uint16_t expected);
  bool expect_byte(uint32_t offset, const std::string& name, uint8_t expected);
  // A field judged by the caller.
  bool report(uint32_t offset, const std::string& name, const std::string& value, bool ok,
              const std::string& expected = "");
  // A check that belongs to no single offset.
  bool derived(const std::string& name, const std::string& value, bool ok, const std::string& expected = "");
  // A range that must hold nothing but zero bytes.
  bool expect_zeros(uint32_t begin, uint32_t end, const std::string& name);

  const std::vector<image_field>& fields() const { return fields_; }
  bool all_ok() const;

 private:
  const std::vector<uint8_t>& image_;
  std::vector<image_field> fields_;
};

std::string hex32(uint32_t v);

// The two code addresses that the headers name, as the kit's link puts them: the PE entry
// point (stub_image_entry) and global_offset_table's halt_with_message. The kit's code lies in
// front of the payload, so they are the same in every image built from one kit.
struct kit_code_addresses {
  bool known = false;
  uint32_t stub_image_entry = 0;
  uint32_t halt_with_message = 0;
  std::string why_unknown;  // when not known: why the kit gave none
};

// The whole image. The payload's .xz structure is checked by check_payload.
void check_image(image_checker& c, const kit_code_addresses& kit);

// "" for a file with the marks of a boot image (a damaged image keeps one of them), else why
// the file is none at all.
std::string not_a_boot_image(const image_checker& c);

// The payload: stream_start is its first byte, size_word_offset the offset of
// payload_size_word directly behind the stream.
void check_payload(image_checker& c, uint32_t stream_start, uint32_t size_word_offset);

#endif
