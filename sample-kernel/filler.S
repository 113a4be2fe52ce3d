/* The bulk of the sample kernel: generated filler (random bytes, code-like words and text)
   and the trailer that the build seals with the image's size and CRC-32. */
	.section .filler, "a"
	.global	sample_filler_start
sample_filler_start:
	.incbin	"sample-filler.bin"

	.section .trailer, "a"
	.ascii	"ZSMP"
	.word	0				@ image size, filled in by the build
	.word	0				@ CRC-32 of every byte before this word
