/* Piece 6: caches_enable and the enable routines of the processor table. */
#include "startup/asm.h"

	startup_piece 06
func caches_enable
	mov	r3, #8				@ enable slot
	b	dispatch_cache_op
endfunc caches_enable
