/*
 * Runs one XZ stream through the decoder under test, or through liblzma as the reference, and
 * returns what happened as plain data for tests to compare. The decoder's run goes between
 * poisoned input and a patterned guard zone, and its callback reports through file-level
 * variables, so runs must not overlap.
 */
#include "tests/decompress/decoder_harness.h"

#include <cstring>
#include <memory>

#include "decompress/decompress.h"
#include "decompress/globals.h"
#include "decompress/host_heap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) __asan_poison_memory_region((p), (n))
#define UNPOISON(p, n) __asan_unpoison_memory_region((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace xz_test {

namespace {
// The callback receives only the text, so its results land here; run_decoder clears both before
// each decode.
std::string last_message;
int message_count;
void record_message(const char* message) {
  last_message = message;
  ++message_count;
}
constexpr size_t guard_size = 4096;
constexpr uint8_t guard_byte = 0xa5;
}  // namespace

run_result run_decoder(const std::vector<uint8_t>& input, uint32_t output_bound, size_t unreadable_tail) {
  run_result r;
  if (decompressor::install_host_heap() == nullptr) {
    r.result = 99;
    r.message = "no heap";
    return r;
  }
  std::unique_ptr<uint8_t[]> in(new uint8_t[input.size() + 1]);  // never empty
  if (!input.empty()) std::memcpy(in.get(), input.data(), input.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[size_t{output_bound} + guard_size]);
  std::memset(out.get(), 0, output_bound);
  std::memset(out.get() + output_bound, guard_byte, guard_size);
  // unreadable_tail must not exceed input.size(). With 10 input bytes and a tail of 3, offsets 7
  // to 9 and the spare byte at 10 are poisoned.
  uint8_t* tail = in.get() + input.size() - unreadable_tail;
  POISON(tail, unreadable_tail + 1);
  if (unreadable_tail == 0) POISON(in.get() + input.size(), 1);

  last_message.clear();
  message_count = 0;
  r.result = decode_xz_bounded(in.get(), static_cast<uint32_t>(input.size()), out.get(), output_bound, record_message);
  // Lifted before the buffer goes back to the allocator on return.
  UNPOISON(tail, unreadable_tail + 1);
  UNPOISON(in.get() + input.size(), 1);

  r.message = last_message;
  r.messages = message_count;
  r.output.assign(out.get(), out.get() + output_bound);
  for (size_t i = 0; i < guard_size; ++i) r.guard_intact &= out[output_bound + i] == guard_byte;
  r.heap_empty = decompressor::heap_live_count_ref() == 0 &&
                 decompressor::heap_next_ref() == decompressor::heap_base_ref();
  r.heap_high_water = decompressor::heap_high_water();
  return r;
}

oracle_result run_liblzma(const std::vector<uint8_t>& input, size_t output_bound) {
  oracle_result r;
  // The extra byte keeps data() non-null for a bound of 0; liblzma is still told output_bound.
  r.output.resize(output_bound + 1);
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  r.ret = lzma_stream_buffer_decode(&memlimit, 0, nullptr, input.data(), &in_pos, input.size(),
                                    r.output.data(), &out_pos, output_bound);
  // liblzma advances the positions only on success, so a failed decode leaves output empty and
  // input_used 0.
  r.output.resize(out_pos);
  r.input_used = in_pos;
  return r;
}

}  // namespace xz_test
