// libfdt is built with the stack protector and reads __stack_chk_guard through a word of the
// linker's GOT. That word holds a link-time address until bind_stack_guard_slot() stores the
// guard's run-time address there. Every routine that calls libfdt binds first; this works
// before the start-up fix-up and under UEFI alike, because both addresses are formed relative
// to the program counter.
#ifndef ZARVO_LIB_STACK_GUARD_H
#define ZARVO_LIB_STACK_GUARD_H

#if ZARVO_IMAGE
#pragma GCC visibility push(hidden)
extern "C" void bind_stack_guard_slot();
#pragma GCC visibility pop
#else
inline void bind_stack_guard_slot() {}
#endif

#endif
