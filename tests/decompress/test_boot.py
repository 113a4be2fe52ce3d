#!/usr/bin/env python3
"""Boots images under QEMU (virt, cortex-a15) and reads what the decompression shows: the
probe kernel reports whether its image arrived intact; the serial-sink test kit prints the
decompressor's texts, so each halt message for a damaged payload can be seen."""
import argparse
import os
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "system"))
import scratch  # noqa: E402

ARGS = None
QEMU = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-m", "512", "-nographic",
        "-nic", "none", "-monitor", "none", "-kernel"]
HALTED = b"\n\n -- System halted"


def boot(image, wait_for=None, timeout=20.0):
    """Serial output of a boot. Ends when QEMU exits, when wait_for has appeared (the guest then
    loops for ever and is killed), or at the timeout."""
    p = subprocess.Popen(scratch.owned(QEMU + [image]), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([p.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(p.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
                if wait_for is not None and wait_for in out:
                    time.sleep(0.2)  # anything after the text would show up now
                    ready, _, _ = select.select([p.stdout], [], [], 0)
                    if ready:
                        out += os.read(p.stdout.fileno(), 4096)
                    break
    finally:
        p.kill()
        p.wait()
        p.stdout.close()
    return out


class Boots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.kernel = os.path.join(cls.dir, "probe.bin")
        subprocess.run([sys.executable, os.path.join(ARGS.source, "make_probe_kernel.py"),
                        "--source", os.path.join(ARGS.source, "probe_kernel.S"),
                        "--text", os.path.join(ARGS.source, "probe_kernel.S"),
                        "--text", os.path.join(ARGS.source, "test_boot.py"),
                        "-o", cls.kernel], check=True)
        cls.kernel_size = os.path.getsize(cls.kernel)
        cls.shipped = cls.build_image("shipped.img", ARGS.kit)
        cls.serial = cls.build_image("serial.img", ARGS.serial_kit)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    @classmethod
    def build_image(cls, name, kit):
        path = os.path.join(cls.dir, name)
        subprocess.run([ARGS.tool, "build", "--kernel", cls.kernel, "--kit", kit, "-o", path],
                       check=True, capture_output=True)
        with open(path, "rb") as f:
            return bytearray(f.read())

    def payload_bounds(self, image):
        """Offsets of the .xz stream and of the size word behind it."""
        start = image.index(b"\xfd7zXZ\x00\x00\x01")  # the header of a CRC32 stream
        size_word = struct.pack("<I", self.kernel_size)
        at = image.index(b"YZ" + size_word, start) + 2
        return start, at

    def write(self, name, image):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(image)
        return path

    def test_intact_payload_boots(self):
        out = boot(self.write("ok-shipped.img", self.shipped))
        self.assertIn(b"probe kernel: image intact\n", out)
        self.assertNotIn(b"Uncompressing", out)  # the shipped sink is empty

        out = boot(self.write("ok-serial.img", self.serial))
        self.assertTrue(out.startswith(b"Uncompressing Zarvo... done, booting the kernel.\n"
                                       b"probe kernel: image intact\n"), out[:200])

    def test_damaged_payload_halts_with_its_message(self):
        start, size_word = self.payload_bounds(self.serial)

        def crc64_check(image):
            image[start + 7] = 0x04
            image[start + 8:start + 12] = struct.pack("<I", zlib.crc32(bytes(image[start + 6:start + 8])))

        def flip_middle(image):
            image[(start + size_word) // 2] ^= 0x10

        def small_size_word(image):
            # the stream would decode past the size the image declares
            image[size_word:size_word + 4] = struct.pack("<I", self.kernel_size - 4096)

        cases = [
            ("magic", lambda image: image.__setitem__(start, 0xfc),
             b"Input is not in the XZ format (wrong magic bytes)"),
            ("crc64", crc64_check,
             b"Input was encoded with settings that are not supported by this XZ decoder"),
            ("flags-crc", lambda image: image.__setitem__(start + 9, image[start + 9] ^ 1),
             b"XZ-compressed data is corrupt"),
            ("middle", flip_middle, b"XZ-compressed data is corrupt"),
            ("bound", small_size_word, b"XZ-compressed data is corrupt"),
        ]
        for name, damage, message in cases:
            with self.subTest(case=name):
                image = bytearray(self.serial)
                damage(image)
                out = boot(self.write(name + ".img", image), wait_for=HALTED)
                self.assertEqual(out, b"Uncompressing Zarvo...\n\n" + message + HALTED)

    def test_sample_kernel_is_decoded_to_the_kernel_address(self):
        if not ARGS.sample or not os.path.exists(ARGS.sample):
            self.skipTest("no sample kernel in this build")
        path = os.path.join(self.dir, "sample.img")
        subprocess.run([ARGS.tool, "build", "--kernel", ARGS.sample, "--kit", ARGS.serial_kit, "-o", path],
                       check=True, capture_output=True)
        out = boot(path)
        self.assertTrue(out.startswith(b"Uncompressing Zarvo... done, booting the kernel.\n"), out[:200])
        self.assertIn(b"entry=0x40008000 image=0x40008000", out)
        self.assertIn(b"checksum=ok", out)
        self.assertIn(b"zarvo-sample: done", out)

    def test_shipped_kit_halts_silently(self):
        start, _ = self.payload_bounds(self.shipped)
        image = bytearray(self.shipped)
        image[start] ^= 0xff
        out = boot(self.write("bad-shipped.img", image), timeout=3.0)
        self.assertEqual(out, b"")


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--kit", required=True)
    ap.add_argument("--serial-kit", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--sample", help="the sample kernel's flat binary, when the build has one")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
