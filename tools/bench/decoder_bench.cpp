// Driver of tools/bench-decoder: decodes one .xz file with the image's decoder or with
// liblzma's lzma_stream_buffer_decode, the same way each time, and prints the rate.
//   decoder_bench ours|liblzma FILE.xz REPEATS
#include <lzma.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decompress/decompress.h"
#include "decompress/host_heap.h"

static void report(const char* message) { std::fprintf(stderr, "decoder: %s\n", message); }

// Kept out of line so that callgrind can count just the decoding (--toggle-collect).
extern "C" __attribute__((noinline)) int bench_ours(const uint8_t* in, size_t size, uint8_t* out, size_t room) {
  return decode_xz_bounded(in, static_cast<uint32_t>(size), out, static_cast<uint32_t>(room), report);
}

extern "C" __attribute__((noinline)) int bench_liblzma(const uint8_t* in, size_t size, uint8_t* out, size_t room,
                                                       size_t* produced) {
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  *produced = 0;
  lzma_ret r = lzma_stream_buffer_decode(&memlimit, 0, nullptr, in, &in_pos, size, out, produced, room);
  return r == LZMA_OK ? 0 : -1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: decoder_bench ours|liblzma FILE.xz REPEATS\n", stderr);
    return 2;
  }
  std::string mode = argv[1];
  std::ifstream f(argv[2], std::ios::binary);
  std::vector<uint8_t> in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  int repeats = std::atoi(argv[3]);
  const size_t room = size_t{256} << 20;
  auto* out = static_cast<uint8_t*>(mmap(nullptr, room, PROT_READ | PROT_WRITE,
                                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (out == MAP_FAILED || decompressor::install_host_heap() == nullptr) return 2;
  size_t produced = 0;
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    auto start = std::chrono::steady_clock::now();
    int r;
    if (mode == "ours") {
      r = bench_ours(in.data(), in.size(), out, room);
    } else {
      r = bench_liblzma(in.data(), in.size(), out, room, &produced);
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (r != 0) return 1;
    if (seconds < best) best = seconds;
  }
  if (mode == "ours") {
    // The decoder does not report its size: the stream's index does, and liblzma reads it.
    lzma_index* index = nullptr;
    uint64_t memlimit = UINT64_MAX;
    size_t pos = 0;
    lzma_stream_flags footer;
    lzma_stream_footer_decode(&footer, in.data() + in.size() - 12);
    size_t index_at = in.size() - 12 - footer.backward_size;
    lzma_index_buffer_decode(&index, &memlimit, nullptr, in.data() + index_at, &pos, footer.backward_size);
    produced = lzma_index_uncompressed_size(index);
    lzma_index_end(index, nullptr);
  }
  std::printf("%s %zu bytes, best of %d: %.3f ms, %.1f MB/s\n", mode.c_str(), produced, repeats,
              best * 1e3, produced / best / 1e6);
  return 0;
}
