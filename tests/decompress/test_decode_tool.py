#!/usr/bin/env python3
"""zarvo-image decode: decodes with the image's decoder, reports the heap's high-water mark,
and on failure prints the decoder's message and exits non-zero."""
import argparse
import lzma
import os
import random
import subprocess
import sys
import tempfile
import unittest

ARGS = None


class DecodeTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        rng = random.Random(5)
        self.data = rng.randbytes(40000) + b"zarvo " * 20000
        self.xz = self.write("in.xz", lzma.compress(self.data, check=lzma.CHECK_CRC32, filters=[
            {"id": lzma.FILTER_ARM}, {"id": lzma.FILTER_LZMA2, "preset": 6}]))
        self.out = os.path.join(self.dir.name, "out.bin")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def decode(self, *args):
        return subprocess.run([ARGS.tool, "decode", *args], capture_output=True, text=True)

    def test_decodes_and_reports_the_heap(self):
        r = self.decode(self.xz, "-o", self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout, r"heap high-water mark: \d+ bytes of 65536")
        mark = int(r.stdout.split("heap high-water mark: ")[1].split()[0])
        self.assertLessEqual(mark, 29720)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), self.data)

    def test_failures_print_the_message(self):
        with open(self.xz, "rb") as f:
            stream = bytearray(f.read())
        crc64 = self.write("crc64.xz", lzma.compress(b"x" * 100, check=lzma.CHECK_CRC64))
        damaged = bytearray(stream)
        damaged[len(damaged) // 2] ^= 0x40
        cases = [
            ([self.write("damaged.xz", damaged)], "XZ-compressed data is corrupt"),
            ([self.write("cut.xz", stream[:-1])], "XZ-compressed data is corrupt"),
            ([self.write("text.xz", b"not an xz file at all")], "Input is not in the XZ format (wrong magic bytes)"),
            ([crc64], "Input was encoded with settings that are not supported by this XZ decoder"),
            ([self.xz, "--limit", str(len(self.data) - 1)], "XZ-compressed data is corrupt"),
        ]
        for args, message in cases:
            with self.subTest(message=message, args=args[1:]):
                r = self.decode(*args, "-o", self.out)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, "zarvo-image decode: %s: %s\n" % (args[0], message))
                self.assertIn("heap high-water mark", r.stdout)

    def test_usage(self):
        r = self.decode("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("usage: zarvo-image decode FILE.xz -o OUT", r.stdout)
        for args in ([self.xz], ["-o", self.out], [self.xz, "-o"], [self.xz, "-o", self.out, "--bogus"],
                     [self.xz, "-o", self.out, "--limit", "0"]):
            with self.subTest(args=args):
                self.assertEqual(self.decode(*args).returncode, 2)


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
