// The bump heap over decompression_heap, and the decoder's use of it.
#include <gtest/gtest.h>

#include "decompress/decompress.h"
#include "decompress/globals.h"
#include "decompress/host_heap.h"
#include "decompress/xz_container.h"
#include "tests/decompress/decoder_harness.h"
#include "tests/decompress/xz_builder.h"

namespace {

using decompressor::heap_base_ref;
using decompressor::heap_limit_ref;
using decompressor::heap_live_count_ref;
using decompressor::heap_next_ref;

// Addresses only: these blocks are never touched.
void set_heap(uint32_t base, uint32_t limit, uint32_t next = 0, int32_t live = 0) {
  heap_base_ref() = base;
  heap_limit_ref() = limit;
  heap_next_ref() = next;
  heap_live_count_ref() = live;
}
uint32_t address(void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

TEST(Heap, RefusesNegativeSizesWithoutChange) {
  set_heap(0x1000, 0x2000, 0x1010, 2);
  EXPECT_EQ(heap_alloc(-1), nullptr);
  EXPECT_EQ(heap_alloc(INT32_MIN), nullptr);
  EXPECT_EQ(heap_next_ref(), 0x1010u);
  EXPECT_EQ(heap_live_count_ref(), 2);
}

TEST(Heap, BlockMustEndStrictlyBelowTheLimit) {
  set_heap(0x1000, 0x2000);
  EXPECT_EQ(address(heap_alloc(0xff8)), 0x1000u);
  EXPECT_EQ(heap_next_ref(), 0x1ff8u);
  EXPECT_EQ(heap_alloc(8), nullptr);  // would end exactly at the limit
  EXPECT_EQ(heap_next_ref(), 0x2000u);  // advanced although refused
  EXPECT_EQ(heap_live_count_ref(), 1);
}

TEST(Heap, BlocksAreEightByteAlignedAndIncreasing) {
  set_heap(0x1004, 0x2000);
  EXPECT_EQ(address(heap_alloc(1)), 0x1008u);
  EXPECT_EQ(address(heap_alloc(0)), 0x1010u);
  EXPECT_EQ(address(heap_alloc(13)), 0x1010u);  // a zero-size block takes no room
  EXPECT_EQ(address(heap_alloc(8)), 0x1020u);
  EXPECT_EQ(heap_live_count_ref(), 4);
}

TEST(Heap, FullReleaseStartsAgainAtTheBase) {
  set_heap(0x1000, 0x2000);
  void* a = heap_alloc(100);
  void* b = heap_alloc(100);
  heap_release(a);
  EXPECT_EQ(address(heap_alloc(8)), 0x10d0u);  // space between live blocks is not reused
  heap_release(b);
  EXPECT_EQ(heap_live_count_ref(), 1);
  heap_release(a);
  EXPECT_EQ(heap_live_count_ref(), 0);
  EXPECT_EQ(heap_next_ref(), 0x1000u);
  EXPECT_EQ(address(heap_alloc(8)), 0x1000u);
}

TEST(Heap, LimitZeroNeverRefuses) {
  set_heap(0x1000, 0);
  EXPECT_EQ(address(heap_alloc(INT32_MAX)), 0x1000u);
  EXPECT_EQ(address(heap_alloc(0x10000000)), 0x80001000u);
}

TEST(Heap, RefusesARequestThatWouldWrapWithoutStoringTheWrappedEnd) {
  set_heap(0xfffff000, 0, 0xfffffff0);
  EXPECT_EQ(heap_alloc(0x20), nullptr);
  EXPECT_EQ(heap_next_ref(), 0xfffffff0u);
  set_heap(0xfffff000, 0, 0xfffffffd);  // rounding up alone would wrap
  EXPECT_EQ(heap_alloc(0), nullptr);
  EXPECT_EQ(heap_next_ref(), 0xfffffffdu);
  EXPECT_EQ(heap_live_count_ref(), 0);
}

TEST(DecoderHeap, OutOfMemoryAtEachBlockReleasesWhatWasTaken) {
  using namespace xz_test;
  bytes data = text_bytes(10000, 50);
  bytes stream = liblzma_stream(data, false, LZMA_CHECK_CRC32);
  const uint32_t peak = xz::decoder_peak_heap_bytes;
  static std::string message;
  message.clear();
  auto record = [](const char* m) { message = m; };
  std::vector<uint8_t> out(data.size());
  // Heaps too small for the first, the second and the last block; then exactly too small
  // (the last block would end at the limit); then one byte more, enough.
  for (uint32_t size : {8u, 40u, 64u, peak - 8, peak, peak + 1}) {
    SCOPED_TRACE(size);
    ASSERT_NE(decompressor::install_host_heap(size), nullptr);
    int32_t r = decode_xz_in_memory(stream.data(), static_cast<uint32_t>(stream.size()), out.data(), record);
    EXPECT_EQ(heap_live_count_ref(), 0);
    if (size <= peak) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(message, out_of_memory);
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(out, data);
      EXPECT_EQ(heap_next_ref(), heap_base_ref());
    }
  }
  // A misaligned heap start costs up to seven bytes more.
  ASSERT_NE(decompressor::install_host_heap(peak + 8, 4), nullptr);
  EXPECT_EQ(decode_xz_in_memory(stream.data(), static_cast<uint32_t>(stream.size()), out.data(), record), -1);
  ASSERT_NE(decompressor::install_host_heap(peak + 9, 4), nullptr);
  EXPECT_EQ(decode_xz_in_memory(stream.data(), static_cast<uint32_t>(stream.size()), out.data(), record), 0);
}


}  // namespace
