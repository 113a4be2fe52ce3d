#!/usr/bin/env python3
"""The installed zarvo-image: `cmake --install BUILD --prefix P`, P then moved to another
place, and P/bin/zarvo-image run from there with no ZARVO_KIT. It must build an image that
inspect accepts and decode a stream, with the kit of P/lib/zarvo, without opening a file of
the build or the source tree (strace lists every file it and its children touch); with that
kit gone it must fail, not fall back to the build's."""
import argparse
import lzma
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None
KIT_PARTS = ["image.ld", "libfdt.a", "libgcc.a", "libzarvo.a", "startup.o"]


class InstalledTool(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="zarvo-install-")
        cls.addClassCleanup(shutil.rmtree, cls.work)  # also when the set-up fails
        staged = os.path.join(cls.work, "staged")
        # cmake --install records what it installed in the build directory's manifest; the
        # build keeps the one it had, not a list of files that go with this test.
        manifest = os.path.join(ARGS.build, "install_manifest.txt")
        kept = None
        if os.path.exists(manifest):
            with open(manifest, "rb") as f:
                kept = f.read()
        try:
            subprocess.run([ARGS.cmake, "--install", ARGS.build, "--prefix", staged],
                           check=True, capture_output=True)
        finally:
            if kept is None:
                if os.path.exists(manifest):
                    os.remove(manifest)
            else:
                with open(manifest, "wb") as f:
                    f.write(kept)
        cls.prefix = os.path.join(cls.work, "moved")
        os.rename(staged, cls.prefix)
        cls.tool = os.path.join(cls.prefix, "bin", "zarvo-image")
        cls.kit = os.path.join(cls.prefix, "lib", "zarvo")
        trees = [os.path.realpath(ARGS.build), os.path.realpath(ARGS.source)]
        cls.trees = trees
        cls.env = {k: v for k, v in os.environ.items() if k not in ("ZARVO_KIT", "ZARVO_BUILD_DIR")}
        cls.env["PWD"] = cls.work  # binutils trust $PWD once it names the working directory
        cls.env["PATH"] = os.pathsep.join(
            p for p in os.environ.get("PATH", "").split(os.pathsep)
            if p and not any(os.path.realpath(p).startswith(t) for t in trees))

    def run_traced(self, name, *args):
        """Runs the installed tool under strace; returns the result and the paths it touched
        inside the build or source tree."""
        trace = os.path.join(self.work, name + ".trace")
        r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file", "-o", trace, self.tool, *args],
                           cwd=self.work, env=self.env, capture_output=True, text=True)
        with open(trace) as f:
            touched = [line.strip() for line in f if any(t in line for t in self.trees)]
        return r, touched

    def write(self, name, data):
        path = os.path.join(self.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_installed_files(self):
        self.assertTrue(os.access(self.tool, os.X_OK))
        self.assertEqual(sorted(os.listdir(self.kit)), KIT_PARTS)

    def test_build_inspect_decode_outside_the_build_tree(self):
        kernel = self.write("kernel.bin", random.Random(3).randbytes(48 * 1024) + b"zarvo " * 4000)
        image = os.path.join(self.work, "boot.img")
        r, touched = self.run_traced("build", "build", "--kernel", kernel, "-o", image)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(touched, [])

        r, touched = self.run_traced("inspect", "inspect", image)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(touched, [])

        data = random.Random(4).randbytes(30000) + b"kit " * 10000
        stream = self.write("in.xz", lzma.compress(data, check=lzma.CHECK_CRC32, filters=[
            {"id": lzma.FILTER_ARM}, {"id": lzma.FILTER_LZMA2, "preset": 6}]))
        out = os.path.join(self.work, "out.bin")
        r, touched = self.run_traced("decode", "decode", stream, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(touched, [])
        with open(out, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_without_its_kit_it_names_the_installed_one(self):
        kit = os.path.join(self.work, "kit-copy")
        shutil.copytree(self.kit, kit)
        os.remove(os.path.join(self.kit, "image.ld"))
        try:
            kernel = self.write("small.bin", b"\0" * 4096)
            image = os.path.join(self.work, "none.img")
            r = subprocess.run([self.tool, "build", "--kernel", kernel, "-o", image],
                               cwd=self.work, env=self.env, capture_output=True, text=True)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(self.kit + " lacks image.ld", r.stderr)
            self.assertFalse(os.path.exists(image))
        finally:
            shutil.copy(os.path.join(kit, "image.ld"), self.kit)


if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--cmake", required=True)
    p.add_argument("--build", required=True)
    p.add_argument("--source", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
