#!/usr/bin/env python3
"""Build steps of the sample kernel.

  make_sample.py filler OUT    writes the filler: 2 MiB of incompressible pseudo-random bytes,
                               1 MiB of A32-code-like words (with many BL instructions, so the
                               decoder's ARM branch filter has work) and 3 MiB of program text
  make_sample.py seal IN OUT   fills the trailer (the last 12 bytes: "ZSMP", size, CRC-32) of the
                               flat kernel binary IN and writes OUT

Both are deterministic: the same sources give the same bytes.
"""
import random
import struct
import sys
import zlib

RANDOM_SIZE = 2 << 20
CODE_SIZE = 1 << 20
TEXT_SIZE = 3 << 20
TRAILER_MAGIC = b"ZSMP"


def code_words(rng, size):
    # Common A32 encodings with varying registers and immediates; about a fifth are BLs
    # to nearby targets, as in compiled code.
    templates = (
        0xe1a00000, 0xe5900000, 0xe5800000, 0xe2800000, 0xe3500000,
        0xe92d4000, 0xe8bd8000, 0xe0800000, 0xe3a00000, 0x1a000000,
    )
    words = []
    for _ in range(size // 4):
        if rng.random() < 0.2:
            words.append(0xeb000000 | (rng.randrange(-4096, 4096) & 0xffffff))
        else:
            t = rng.choice(templates)
            words.append(t | rng.randrange(16) << 12 | rng.randrange(16) << 16 | rng.randrange(256))
    return struct.pack("<%dI" % len(words), *words)


def program_text(rng, size):
    names = ("value", "count", "base", "limit", "offset", "entry", "table", "node", "length", "flags")
    types = ("uint32_t", "int32_t", "size_t", "const char*", "bool")
    out = []
    total = 0
    n = 0
    while total < size:
        a, b = rng.choice(names), rng.choice(names)
        line = (
            "static %s %s_%s_%d(%s %s) {\n  if (%s > 0x%x) return %s;\n  return %s + %d;\n}\n\n"
            % (rng.choice(types), a, b, n, rng.choice(types), a, a, rng.randrange(1 << 16), b, a, rng.randrange(100))
        )
        out.append(line)
        total += len(line)
        n += 1
    return "".join(out).encode()[:size]


def filler(path):
    rng = random.Random(0x5a52564f)
    data = rng.randbytes(RANDOM_SIZE) + code_words(rng, CODE_SIZE) + program_text(rng, TEXT_SIZE)
    with open(path, "wb") as f:
        f.write(data)


def seal(source, target):
    with open(source, "rb") as f:
        image = bytearray(f.read())
    if len(image) < 12 or image[-12:-8] != TRAILER_MAGIC:
        sys.exit("make_sample.py seal: %s does not end with the sample trailer" % source)
    struct.pack_into("<I", image, len(image) - 8, len(image))
    struct.pack_into("<I", image, len(image) - 4, zlib.crc32(bytes(image[:-4])) & 0xffffffff)
    with open(target, "wb") as f:
        f.write(image)


def main(argv):
    if len(argv) == 3 and argv[1] == "filler":
        filler(argv[2])
    elif len(argv) == 4 and argv[1] == "seal":
        seal(argv[2], argv[3])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
