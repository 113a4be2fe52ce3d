// Host stand-in for the start-up code's UEFI entry: it records the call.
#include "stub/exit.h"

handoff_entry_call last_handoff_entry_call = {0, 0, 0};
unsigned handoff_entry_calls = 0;

extern "C" void uefi_handoff_entry(uint32_t kernel_image_address, uint32_t tree, uint32_t tree_size) {
  last_handoff_entry_call = {kernel_image_address, tree, tree_size};
  ++handoff_entry_calls;
}
