// Heap regions for host runs of the decoder.
#include "decompress/host_heap.h"

#include <sys/mman.h>

#include <map>

#include "decompress/globals.h"

// Gives host programs a reusable heap region, sets the allocator's variables to an empty heap over
// it, and exposes the mark that heap_alloc raises.
extern "C" uint32_t heap_high_water_mark;

namespace decompressor {

uint8_t* install_host_heap(uint32_t size, uint32_t misalign) {
  static std::map<uint32_t, uint8_t*> regions;
  // A failed mapping leaves this entry null, so the next call with the same size tries again.
  uint8_t*& region = regions[size];
  if (region == nullptr) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    region = static_cast<uint8_t*>(p);
  }
  uint32_t start = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region));
  heap_base_ref() = start + misalign;
  heap_limit_ref() = start + size;
  heap_next_ref() = 0;
  heap_live_count_ref() = 0;
  heap_high_water_mark = 0;
  return region;
}

uint32_t heap_high_water() { return heap_high_water_mark; }
void reset_heap_high_water() { heap_high_water_mark = 0; }

}  // namespace decompressor
