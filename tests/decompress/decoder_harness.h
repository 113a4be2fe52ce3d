// Runs the decoder the way the tests need it: a real 64 KiB heap below 4 GiB, an input
// buffer of exactly the stream's size (so AddressSanitizer sees any read past it), an output
// buffer with a guard zone behind the bound, and the message the callback received.
#ifndef ZARVO_TESTS_DECOMPRESS_DECODER_HARNESS_H
#define ZARVO_TESTS_DECOMPRESS_DECODER_HARNESS_H

#include <lzma.h>

#include <cstdint>
#include <string>
#include <vector>

namespace xz_test {

constexpr const char* corrupt = "XZ-compressed data is corrupt";
constexpr const char* unsupported = "Input was encoded with settings that are not supported by this XZ decoder";
constexpr const char* not_xz = "Input is not in the XZ format (wrong magic bytes)";
constexpr const char* out_of_memory = "XZ decompressor ran out of memory";

struct run_result {
  int32_t result = 0;
  std::string message;  // empty on success
  int messages = 0;     // callback calls
  std::vector<uint8_t> output;  // the bytes up to the bound
  bool guard_intact = true;     // nothing written at or past the bound
  bool heap_empty = true;       // heap_live_count 0 and heap_next back at heap_base
  uint32_t heap_high_water = 0;
};

// decode_xz_bounded with the given bound; unreadable_tail bytes at the end of input are
// poisoned for AddressSanitizer, so reading them fails the test.
run_result run_decoder(const std::vector<uint8_t>& input, uint32_t output_bound,
                       size_t unreadable_tail = 0);

struct oracle_result {
  lzma_ret ret;
  std::vector<uint8_t> output;
  size_t input_used;
};
// liblzma's lzma_stream_buffer_decode, with room for output_bound bytes.
oracle_result run_liblzma(const std::vector<uint8_t>& input, size_t output_bound);

}  // namespace xz_test

#endif
