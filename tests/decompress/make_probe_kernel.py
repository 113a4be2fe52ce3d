#!/usr/bin/env python3
"""Makes the probe kernel: probe_kernel.S assembled, then SIZE bytes of filler (random and
text runs, so that the payload has both matches and incompressible stretches), then the
additive word sum that the kernel checks."""
import argparse
import random
import struct
import subprocess
import sys
import tempfile
import os


def assemble(source, workdir):
    obj = os.path.join(workdir, "probe.o")
    binary = os.path.join(workdir, "probe.bin")
    subprocess.run(["arm-none-eabi-as", "-march=armv7ve", "-o", obj, source], check=True)
    subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", obj, binary], check=True)
    with open(binary, "rb") as f:
        return bytearray(f.read())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--size", type=int, default=3 << 20)
    ap.add_argument("--text", action="append", default=[], help="text files for the filler")
    ap.add_argument("--seed", type=int, default=7)
    ap.add_argument("-o", dest="out", required=True)
    a = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        code = assemble(a.source, d)
    rng = random.Random(a.seed)
    text = b"".join(open(t, "rb").read() for t in a.text) or b"Uncompressing Zarvo... " * 64
    filler = bytearray()
    while len(filler) < a.size:
        n = rng.randrange(1, 64 << 10)
        if rng.random() < 0.4:
            filler += rng.randbytes(n)
        else:
            start = rng.randrange(0, max(1, len(text) - n))
            filler += text[start:start + n]
    image = code + filler[:a.size]
    image += b"\0" * (-len(image) % 4)
    words = len(image) // 4
    marker = struct.pack("<I", 0)
    at = code.index(b"probe kernel: image intact") - 4
    assert image[at:at + 4] == marker
    image[at:at + 4] = struct.pack("<I", words)
    total = sum(struct.unpack("<%dI" % words, image)) & 0xFFFFFFFF
    image += struct.pack("<I", total)
    with open(a.out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    sys.exit(main())
