// The character sink of the start-up side. This build has no output device: every character
// is dropped. The sink is a file of its own so that its callers see only its declaration:
// they hand it every character, one call each, and a board port (a file in its place) or a
// breakpoint here sees every message. Beside its callers the empty body would be inlined and
// the calls would vanish.
#include "decompress/decompress.h"

extern "C" void character_output(uint8_t) {}
