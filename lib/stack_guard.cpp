#include "lib/stack_guard.h"

#include <cstdint>

#include "decompress/decompress.h"

#pragma GCC visibility push(hidden)
extern "C" {
// The guard value itself is not secret here: it only has to stay the same during a call.
uint32_t __stack_chk_guard = 0x2f8a6c31;
// The linker's GOT, which holds libfdt's one slot (image.ld).
extern uint32_t libfdt_got_start[];
extern uint32_t libfdt_got_end[];

void bind_stack_guard_slot() {
  // Inline assembly keeps the compiler from folding the store: the address must be the
  // run-time one, computed relative to the pc.
  uint32_t* guard = &__stack_chk_guard;
  asm("" : "+r"(guard));
  for (uint32_t* slot = libfdt_got_start; slot < libfdt_got_end; ++slot) {
    *slot = reinterpret_cast<uint32_t>(guard);
  }
}

[[noreturn]] void __stack_chk_fail() { report_buffer_overflow(); }
}
#pragma GCC visibility pop
