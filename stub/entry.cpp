// Placeholder PE entry until the EFI stub lands.
#include <cstdint>

extern "C" __attribute__((visibility("hidden"))) uint32_t stub_image_entry(void*, void*) { return 0x80000003u; }
