#!/usr/bin/env python3
"""zarvo-image build: refusals of bad input, and the link guards refusing a kit whose code
breaks the layout rules (each case adds one offending object to a copy of the kit)."""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

ARGS = None

COMPILE = ["arm-none-eabi-gcc", "-c", "-O2", "-marm", "-march=armv4t", "-mfloat-abi=soft", "-ffreestanding",
           "-nostdlib", "-fno-short-enums", "-fPIC", "-fvisibility=hidden", "-fno-stack-protector", "-DZARVO_IMAGE=1"]


def run_build(*extra, kit=None):
    env = dict(os.environ)
    if kit:
        env["ZARVO_KIT"] = kit
    return subprocess.run([ARGS.tool, "build", *extra], capture_output=True, text=True, env=env)


class BuildRefusals(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.kernel = os.path.join(self.dir, "kernel.bin")
        with open(self.kernel, "wb") as f:
            f.write(random.Random(1).randbytes(64 * 1024))
        self.out = os.path.join(self.dir, "out.img")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_refusals(self):
        empty = os.path.join(self.dir, "empty.bin")
        open(empty, "wb").close()
        big = os.path.join(self.dir, "big.bin")
        with open(big, "wb") as f:
            f.truncate(0x1FFB000 - 1000)
        cases = [
            (["--kernel", os.path.join(self.dir, "missing.bin"), "-o", self.out], "cannot open"),
            (["--kernel", empty, "-o", self.out], "is empty"),
            # the kernel with its default bss of 375000 bytes does not fit the 32 MiB region
            (["--kernel", big, "-o", self.out], "does not fit the 32 MiB kernel region"),
            (["--kernel", self.kernel, "--kernel-bss", "x", "-o", self.out], "--kernel-bss"),
            (["--kernel", self.kernel], "no output"),
            (["-o", self.out], "no kernel"),
            (["--kernel", self.kernel, "-o", self.out, "--bogus"], "unknown option"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = run_build(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_largest_kernel_fits_with_small_bss(self):
        big = os.path.join(self.dir, "big.bin")
        with open(big, "wb") as f:
            f.truncate(0x1FFB000 - 16)
        r = run_build("--kernel", big, "--kernel-bss", "16", "-o", self.out)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_help(self):
        r = run_build("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("--kernel-bss", r.stdout)

    def test_build_writes_image_of_its_declared_length(self):
        r = run_build("--kernel", self.kernel, "-o", self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        data = open(self.out, "rb").read()
        self.assertEqual(int.from_bytes(data[0x2C:0x30], "little"), len(data))
        self.assertEqual(len(data) % 512, 0)


class LinkGuards(unittest.TestCase):
    """A kit with one offending object must not produce an image."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.kernel = os.path.join(self.dir, "kernel.bin")
        with open(self.kernel, "wb") as f:
            f.write(random.Random(2).randbytes(4096))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def kit_with(self, source, suffix=".c", replacing=(), compile_command=COMPILE):
        """A copy of the kit with one more object, in place of the members `replacing`."""
        kit = os.path.join(self.dir, "kit")
        shutil.copytree(ARGS.kit, kit)
        src = os.path.join(self.dir, "bad" + suffix)
        with open(src, "w") as f:
            f.write(source)
        obj = os.path.join(self.dir, "bad.o")
        subprocess.run(compile_command + ["-I", os.path.join(ARGS.source, "lib/include"), "-o", obj, src], check=True)
        archive = os.path.join(kit, "libzarvo.a")
        if replacing:
            subprocess.run(["arm-none-eabi-ar", "d", archive, *replacing], check=True)
        subprocess.run(["arm-none-eabi-ar", "q", archive, obj], check=True)
        return kit

    def assert_refused(self, kit, message):
        out = os.path.join(self.dir, "out.img")
        r = run_build("--kernel", self.kernel, "-o", out, kit=kit)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn(message, r.stderr)
        self.assertFalse(os.path.exists(out))

    def test_clean_kit_links(self):
        out = os.path.join(self.dir, "out.img")
        r = run_build("--kernel", self.kernel, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_pointer_table_in_read_only_data(self):
        kit = self.kit_with('const char* const zarvo_bad_table[] = {"a", "b"};\n')
        self.assert_refused(kit, "absolute relocation")

    def test_extra_bss(self):
        kit = self.kit_with("int zarvo_bad_counter;\nint* zarvo_bad(void) { return &zarvo_bad_counter; }\n")
        self.assert_refused(kit, "bss must be exactly 1,048 bytes")

    def test_global_through_the_linkers_got(self):
        kit = self.kit_with('__attribute__((visibility("default"))) int zarvo_bad_value = 1;\n'
                            '__attribute__((visibility("default"))) int zarvo_bad(void) { return zarvo_bad_value; }\n')
        self.assert_refused(kit, "GOT reference to zarvo_bad_value")

    def test_libfdt_call_without_binding_the_guard(self):
        kit = self.kit_with("int fdt_check_header(const void*);\n"
                            "int zarvo_bad(const void* t) { return fdt_check_header(t); }\n")
        self.assert_refused(kit, "before bind_stack_guard_slot")

    def test_ram_start_check_reaching_past_armv4t(self):
        # libfdt's compatible-string match holds a clz: ARMv4T processors reading their tree
        # would stop on it.
        kit = self.kit_with("void bind_stack_guard_slot(void);\n"
                            "int fdt_node_check_compatible(const void*, int, const char*);\n"
                            "_Bool tree_structure_sound(const void* t) {\n"
                            "  bind_stack_guard_slot();\n"
                            "  return fdt_node_check_compatible(t, 0, \"x\") == 0;\n"
                            "}\n", replacing=["tree_check.cpp.obj"])
        self.assert_refused(kit, "fdt_node_check_compatible, which the RAM-start check reaches, has clz")

    def test_empty_sink_inlined_away(self):
        # The driver with the empty sink beside it, in one file: the compiler inlines the sink,
        # the halt routines keep no call and the texts reach no routine.
        compile_cxx = ["arm-none-eabi-g++", "-x", "c++"] + COMPILE[1:] + [
            "-march=armv4", "-fno-exceptions", "-fno-rtti", "-I", ARGS.source, "-I", os.path.join(ARGS.source, "image")]
        kit = self.kit_with('#include "decompress/unpack.cpp"\n#include "decompress/character_sink.cpp"\n',
                            suffix=".cpp", replacing=["unpack.cpp.obj", "character_sink.cpp.obj"],
                            compile_command=compile_cxx)
        self.assert_refused(kit, "halt_with_message never calls character_output")

if __name__ == "__main__":
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--kit", required=True)
    p.add_argument("--source", required=True)
    ARGS, rest = p.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
