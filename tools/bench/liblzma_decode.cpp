// The rival of `zarvo-image decode` in tools/bench-decoder's whole-process figure: one .xz
// file decoded by liblzma's single-call lzma_stream_buffer_decode, read in one piece and
// written in one piece, the output buffer mapped as the tool maps its own.
//   liblzma_decode FILE.xz OUT
#include <fcntl.h>
#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: liblzma_decode FILE.xz OUT\n", stderr);
    return 2;
  }
  int in = open(argv[1], O_RDONLY);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0) return 2;
  size_t size = static_cast<size_t>(st.st_size);
  auto* input = static_cast<uint8_t*>(mmap(nullptr, size + 1, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (input == MAP_FAILED) return 2;
  for (size_t got = 0; got < size;) {
    ssize_t n = read(in, input + got, size - got);
    if (n <= 0) return 2;
    got += static_cast<size_t>(n);
  }
  close(in);
  const size_t room = size_t{1} << 30;
  auto* output = static_cast<uint8_t*>(mmap(nullptr, room, PROT_READ | PROT_WRITE,
                                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  if (output == MAP_FAILED) return 2;
  uint64_t memlimit = UINT64_MAX;
  size_t in_pos = 0;
  size_t out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, input, &in_pos, size, output, &out_pos, room) != LZMA_OK) {
    std::fputs("liblzma_decode: the stream does not decode\n", stderr);
    return 1;
  }
  int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 2;
  for (size_t put = 0; put < out_pos;) {
    ssize_t n = write(out, output + put, out_pos - put);
    if (n <= 0) return 2;
    put += static_cast<size_t>(n);
  }
  return close(out) == 0 ? 0 : 2;
}
