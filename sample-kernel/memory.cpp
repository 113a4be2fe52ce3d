// The memory routines the compiler may call on its own (structure copies and clears).
// Kept out of the host build of the tree reader, where the C library has them.
#include <cstddef>
#include <cstdint>

#pragma GCC visibility push(hidden)
extern "C" {

void* memset(void* dst, int c, size_t n) {
  volatile uint8_t* d = static_cast<uint8_t*>(dst);
  while (n-- != 0) *d++ = static_cast<uint8_t>(c);
  return dst;
}

void* memcpy(void* dst, const void* src, size_t n) {
  volatile uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  while (n-- != 0) *d++ = *s++;
  return dst;
}
}
#pragma GCC visibility pop
