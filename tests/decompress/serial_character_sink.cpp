// Test kits only: the character sink writes to the PL011 of QEMU's virt board, so that system
// tests can read the decompressor's texts. The shipped kit keeps the empty sink.
#include "decompress/decompress.h"

extern "C" void character_output(uint8_t c) {
  volatile uint32_t* const data_register = reinterpret_cast<volatile uint32_t*>(0x09000000u);
  *data_register = c;
}
