/* Piece 8: caches_disable with the disable routines, caches_clean_range with the clean routines. */
#include "startup/asm.h"

	startup_piece 08
func caches_disable
	mov	r3, #12				@ disable slot
	b	dispatch_cache_op
endfunc caches_disable

func caches_clean_range			@ r0 start, r1 end (exclusive), kept across the dispatch
	mov	r3, #16				@ clean slot
	b	dispatch_cache_op
endfunc caches_clean_range
