#!/usr/bin/env python3
"""zarvo-image's command line. Help and version go to stdout with status 0. Every refusal is
one line on stderr naming the file or option and what is wrong (a usage error adds the usage
behind a blank line), with status 2 for wrong usage and 1 for a bad file, and leaves every
file as it was: no output, no temporary file, an old output intact. Nothing blocks on a FIFO,
nothing is read past its bound, "-" is standard input or output, and a build ended by a
signal leaves no work file."""
import argparse
import lzma
import os
import random
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ARGS = None
USAGE, FILE = 2, 1

BUILD = ["build", "--kernel", "{kernel}", "-o", "{out}"]
DECODE = ["decode", "{xz}", "-o", "{out}"]
NO_SPACE = "cannot write standard output: No space left on device"
IMAGE_LIMIT = 64 << 20

# One row a refusal: the arguments ({name} is a path in the test directory, which is also the
# working directory), the exit status and what the first line of stderr must say; then, when
# the case needs them, the environment's changes and the files for standard input and output.
REFUSALS = [
    # The command itself.
    ([], USAGE, "zarvo-image: no command given"),
    (["frobnicate"], USAGE, "zarvo-image: unknown command 'frobnicate'"),
    (["--frobnicate"], USAGE, "zarvo-image: unknown option '--frobnicate'"),
    # Options and operands.
    (["build", "--kernel"], USAGE, "zarvo-image build: --kernel needs a value"),
    (["build", "--kernel", "{kernel}", "-o"], USAGE, "zarvo-image build: -o needs a value"),
    (["build", "--kernel", "", "-o", "{out}"], USAGE, "--kernel needs a value, not an empty string"),
    (["build", "-o", "{out}"], USAGE, "zarvo-image build: no kernel given (--kernel FILE)"),
    (["build", "--kernel", "{kernel}"], USAGE, "zarvo-image build: no output given (-o IMAGE)"),
    (BUILD + ["--bogus"], USAGE, "zarvo-image build: unknown option '--bogus'"),
    (BUILD + ["stray"], USAGE, "zarvo-image build: unexpected argument 'stray'"),
    (["inspect"], USAGE, "zarvo-image inspect: no image given"),
    (["inspect", "--frobnicate", "{kernel}"], USAGE, "zarvo-image inspect: unknown option '--frobnicate'"),
    (["inspect", "{kernel}", "{xz}"], USAGE, "zarvo-image inspect: unexpected argument"),
    (["decode", "-o", "{out}"], USAGE, "zarvo-image decode: no input given (FILE.xz)"),
    (["decode", "{xz}"], USAGE, "zarvo-image decode: no output given (-o OUT)"),
    (["decode", "{xz}", "-o"], USAGE, "zarvo-image decode: -o needs a value"),
    (DECODE + ["--limit"], USAGE, "zarvo-image decode: --limit needs a value"),
    # Numbers: decimal, or hexadecimal after 0x; nothing else.
    (BUILD + ["--kernel-bss", "12abc"], USAGE,
     "--kernel-bss '12abc' is not a number (decimal, or hexadecimal after 0x)"),
    (BUILD + ["--kernel-bss", " 7"], USAGE, "--kernel-bss ' 7' is not a number"),
    (BUILD + ["--kernel-bss", "7 "], USAGE, "--kernel-bss '7 ' is not a number"),
    (BUILD + ["--kernel-bss", "+7"], USAGE, "--kernel-bss '+7' is not a number"),
    (BUILD + ["--kernel-bss", "0x"], USAGE, "--kernel-bss '0x' is not a number"),
    (BUILD + ["--kernel-bss", "0x1g"], USAGE, "--kernel-bss '0x1g' is not a number"),
    (BUILD + ["--kernel-bss", "1e3"], USAGE, "--kernel-bss '1e3' is not a number"),
    (BUILD + ["--kernel-bss", "-1"], USAGE, "--kernel-bss '-1' is negative"),
    (BUILD + ["--kernel-bss", ""], USAGE,
     "--kernel-bss needs a value, not an empty string"),
    (BUILD + ["--kernel-bss", "4294967296"], USAGE,
     "--kernel-bss '4294967296' is too large: at most 4294967295"),
    (BUILD + ["--kernel-bss", "0x100000000"], USAGE,
     "--kernel-bss '0x100000000' is too large"),
    (BUILD + ["--kernel-bss", "184467440737095516160"], USAGE,
     "--kernel-bss '184467440737095516160' is too large"),
    (DECODE + ["--limit", "0"], USAGE, "--limit '0' is too small: at least 1"),
    (DECODE + ["--limit", "0x1_0"], USAGE, "--limit '0x1_0' is not a number"),
    # An output that is the input, through any name.
    (["build", "--kernel", "{kernel}", "-o", "{kernel}"], USAGE, "the output {kernel} is the kernel {kernel}"),
    (["build", "--kernel", "kernel.bin", "-o", "./kernel.bin"], USAGE, "the output ./kernel.bin is the kernel"),
    (["build", "--kernel", "{kernel}", "-o", "{symlink}"], USAGE, "the output {symlink} is the kernel"),
    (["build", "--kernel", "{kernel}", "-o", "{hardlink}"], USAGE, "the output {hardlink} is the kernel"),
    (["build", "--kernel", "{symlink}", "-o", "{hardlink}"], USAGE, "is the kernel"),
    (BUILD + ["--elf", "{kernel}"], USAGE, "the ELF file {kernel} is the kernel"),
    (BUILD + ["--elf", "./out"], USAGE, "the ELF file ./out is the output"),
    (["build", "--kernel", "{kernel}", "-o", "new", "--elf", "new"], USAGE, "the ELF file new is the output"),
    (["build", "--kernel", "{kernel}", "-o", "{dangling}", "--elf", "new"], USAGE,
     "the ELF file new is the output {dangling}"),
    (["build", "--kernel", "{kernel}", "-o", "-", "--elf", "-"], USAGE, "the ELF file - is the output -"),
    (["decode", "{xz}", "-o", "./in.xz"], USAGE, "the output ./in.xz is the input"),
    # Files that cannot be read.
    (["build", "--kernel", "{dir}", "-o", "{out}"], FILE, "zarvo-image build: {dir} is a directory, not a file"),
    (["inspect", "{dir}"], FILE, "zarvo-image inspect: {dir} is a directory, not a file"),
    (["decode", "{dir}", "-o", "{out}"], FILE, "zarvo-image decode: {dir} is a directory, not a file"),
    (["build", "--kernel", "missing", "-o", "{out}"], FILE,
     "zarvo-image build: cannot open missing: No such file or directory"),
    (["inspect", "missing"], FILE, "zarvo-image inspect: cannot open missing: No such file or directory"),
    (["decode", "missing", "-o", "{out}"], FILE, "zarvo-image decode: cannot open missing: No such file or directory"),
    (["inspect", "{kernel}/x"], FILE, "zarvo-image inspect: cannot open {kernel}/x: Not a directory"),
    (["build", "--kernel", "{empty}", "-o", "{out}"], FILE, "zarvo-image build: {empty} is empty"),
    (["inspect", "{empty}"], FILE, "zarvo-image inspect: {empty} is empty"),
    (["decode", "{empty}", "-o", "{out}"], FILE, "zarvo-image decode: {empty} is empty"),
    # Only regular files are read, and none is opened so that it waits for a writer.
    (["build", "--kernel", "{fifo}", "-o", "{out}"], FILE, "zarvo-image build: {fifo} is a FIFO, not a regular file"),
    (["inspect", "{fifo}"], FILE, "zarvo-image inspect: {fifo} is a FIFO, not a regular file"),
    (["decode", "{fifo}", "-o", "{out}"], FILE, "zarvo-image decode: {fifo} is a FIFO, not a regular file"),
    (["build", "--kernel", "/dev/zero", "-o", "{out}"], FILE,
     "zarvo-image build: /dev/zero is a character device, not a regular file"),
    (["inspect", "/dev/zero"], FILE, "zarvo-image inspect: /dev/zero is a character device, not a regular file"),
    (["inspect", "/dev/null"], FILE, "zarvo-image inspect: /dev/null is a character device, not a regular file"),
    # Files larger than any use, refused by their size before they are read.
    (["build", "--kernel", "{huge}", "-o", "{out}"], FILE,
     "zarvo-image build: the kernel {huge} (5368709120 bytes) with its bss (375000 bytes) does not fit the 32 MiB "
     "kernel region: at most 33533952 bytes together"),
    (["inspect", "{huge}"], FILE,
     "zarvo-image inspect: {huge} (5368709120 bytes) is larger than any boot image: at most 67108864 bytes"),
    (["decode", "{huge}", "-o", "{out}"], FILE,
     "zarvo-image decode: {huge} (5368709120 bytes) is larger than any payload of a boot image: at most 67108864"),
    (["inspect", "{just_too_large}"], FILE, "zarvo-image inspect: {just_too_large} (67108865 bytes) is larger"),
    # Standard input is read up to its bound, whatever it is.
    (["inspect", "-"], FILE,
     "zarvo-image inspect: standard input (more than 67108864 bytes) is larger than any boot image",
     {"stdin": "/dev/zero"}),
    (["decode", "-", "-o", "{out}"], FILE, "zarvo-image decode: standard input is empty", {"stdin": "/dev/null"}),
    # A file that is no boot image says so on stderr as well.
    (["inspect", "{kernel}"], FILE,
     "zarvo-image inspect: {kernel} is not a boot image: no boot-image magic at 0x24 and no PE signature at 0x40"),
    # Outputs that cannot be written.
    (["build", "--kernel", "{kernel}", "-o", "{dir}"], FILE,
     "zarvo-image build: cannot write {dir}: it is a directory"),
    (["decode", "{xz}", "-o", "{dir}"], FILE, "zarvo-image decode: cannot write {dir}: it is a directory"),
    (["decode", "{xz}", "-o", "nowhere/out"], FILE,
     "zarvo-image decode: cannot write nowhere/out: No such file or directory"),
    (["build", "--kernel", "{kernel}", "-o", "/dev/full"], FILE,
     "zarvo-image build: cannot write /dev/full: No space left on device"),
    (["decode", "{xz}", "-o", "/dev/full"], FILE,
     "zarvo-image decode: cannot write /dev/full: No space left on device"),
    (["build", "--kernel", "{kernel}", "-o", "{fifo}"], FILE,
     "zarvo-image build: cannot write {fifo}: it is a FIFO that no process reads"),
    (["decode", "{xz}", "-o", "{fifo}"], FILE, "zarvo-image decode: cannot write {fifo}: it is a FIFO that no process"),
    # Of two outputs, neither is written when one cannot be.
    (BUILD[:-1] + ["nowhere/out", "--elf", "new.elf"], FILE,
     "zarvo-image build: cannot write nowhere/out: No such file or directory"),
    (BUILD + ["--elf", "nowhere/image.elf"], FILE,
     "zarvo-image build: cannot write nowhere/image.elf: No such file or directory"),
    # Standard output that cannot take the text.
    (["--help"], FILE, "zarvo-image: " + NO_SPACE, {"stdout": "/dev/full"}),
    (["--version"], FILE, "zarvo-image: " + NO_SPACE, {"stdout": "/dev/full"}),
    (["inspect", "--help"], FILE, "zarvo-image inspect: " + NO_SPACE, {"stdout": "/dev/full"}),
    (["inspect", "{image}"], FILE, "zarvo-image inspect: " + NO_SPACE, {"stdout": "/dev/full"}),
    # The cross binutils, each named when it is missing.
    (BUILD, FILE, "zarvo-image build: cannot find arm-none-eabi-as on PATH: install the cross binutils, or set "
     "ZARVO_CROSS_PREFIX", {"env": {"PATH": "/nonexistent"}}),
    (BUILD, FILE, "zarvo-image build: cannot find {no_objdump}/arm-none-eabi-objdump",
     {"env": {"ZARVO_CROSS_PREFIX": "{no_objdump}/arm-none-eabi-"}}),
    # A stream the decoder refuses names the file.
    (["decode", "{kernel}", "-o", "{out}"], FILE,
     "zarvo-image decode: {kernel}: Input is not in the XZ format (wrong magic bytes)"),
]

if os.geteuid() != 0:  # root reads any file whatever its mode
    REFUSALS.append((["inspect", "{unreadable}"], FILE,
                     "zarvo-image inspect: cannot open {unreadable}: Permission denied"))


def tool(*args, cwd=None, **kw):
    return subprocess.run([ARGS.tool, *args], capture_output=True, text=True, cwd=cwd, timeout=120, **kw)


def run_row(args, cwd, options):
    """One row of REFUSALS; a tool that blocks fails the row by its timeout."""
    env = dict(os.environ, **options.get("env", {}))
    with open(options.get("stdin", os.devnull), "rb") as stdin:
        if "stdout" not in options:
            return tool(*args, cwd=cwd, env=env, stdin=stdin)
        with open(options["stdout"], "wb") as stdout:
            r = subprocess.run([ARGS.tool, *args], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE, text=True,
                               cwd=cwd, env=env, timeout=120)
            return r


def snapshot(directory):
    """Every name below the directory with its contents (or its link target; a large file by
    its size and time, a FIFO by its kind)."""
    found = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            st = os.lstat(path)
            if os.path.islink(path):
                found[path] = "-> " + os.readlink(path)
            elif stat.S_ISFIFO(st.st_mode):
                found[path] = "fifo"
            elif os.path.isfile(path) and st.st_size > 1 << 20:
                found[path] = (st.st_size, st.st_mtime_ns)
            elif os.path.isfile(path):
                with open(path, "rb") as f:
                    found[path] = f.read()
            else:
                found[path] = "directory"
    return found


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # An image for the commands that read one, and a set of cross binutils without objdump.
        cls.shared = tempfile.TemporaryDirectory()
        cls.kernel = os.path.join(cls.shared.name, "kernel.bin")
        with open(cls.kernel, "wb") as f:
            f.write(random.Random(11).randbytes(20000))
        cls.image = os.path.join(cls.shared.name, "boot.img")
        subprocess.run([ARGS.tool, "build", "--kernel", cls.kernel, "-o", cls.image], check=True,
                       stdout=subprocess.DEVNULL)
        cls.no_objdump = os.path.join(cls.shared.name, "no-objdump")
        os.mkdir(cls.no_objdump)
        for name in ("as", "ld", "objcopy"):
            os.symlink(shutil.which("arm-none-eabi-" + name), os.path.join(cls.no_objdump, "arm-none-eabi-" + name))

    @classmethod
    def tearDownClass(cls):
        cls.shared.cleanup()

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        d = self.tmp.name
        rng = random.Random(10)
        self.data = rng.randbytes(60000) + b"zarvo command line " * 5000
        self.paths = {
            "dir": os.path.join(d, "sub"),
            "kernel": os.path.join(d, "kernel.bin"),
            "xz": os.path.join(d, "in.xz"),
            "empty": os.path.join(d, "empty"),
            "out": os.path.join(d, "out"),
            "symlink": os.path.join(d, "link-to-kernel"),
            "hardlink": os.path.join(d, "kernel-again"),
            "unreadable": os.path.join(d, "unreadable"),
            "fifo": os.path.join(d, "fifo"),
            "dangling": os.path.join(d, "link-to-new"),
            "huge": os.path.join(d, "huge"),
            "just_too_large": os.path.join(d, "just-too-large"),
            "image": self.image,
            "no_objdump": self.no_objdump,
        }
        p = self.paths
        os.mkdir(p["dir"])
        os.mkfifo(p["fifo"])
        os.symlink("new", p["dangling"])
        for name, size in (("huge", 5 << 30), ("just_too_large", IMAGE_LIMIT + 1)):
            with open(p[name], "wb") as f:
                f.truncate(size)
        self.write(p["kernel"], self.data)
        self.write(p["xz"], lzma.compress(self.data, check=lzma.CHECK_CRC32,
                                          filters=[{"id": lzma.FILTER_ARM}, {"id": lzma.FILTER_LZMA2, "preset": 6}]))
        self.write(p["empty"], b"")
        self.write(p["out"], b"the output of an earlier run\n")
        os.symlink("kernel.bin", p["symlink"])
        os.link(p["kernel"], p["hardlink"])
        self.write(p["unreadable"], b"secret")
        os.chmod(p["unreadable"], 0)

    def tearDown(self):
        self.tmp.cleanup()

    @staticmethod
    def write(path, data):
        with open(path, "wb") as f:
            f.write(data)

    def expect_refusal(self, r, status, message):
        self.assertEqual(r.returncode, status, r.stderr)
        lines = r.stderr.splitlines()
        self.assertTrue(lines, "nothing on stderr")
        self.assertIn(message, lines[0])
        if status == USAGE:
            self.assertEqual(lines[1], "")
            self.assertTrue(lines[2].startswith("usage: zarvo-image"), r.stderr)
        else:
            self.assertEqual(len(lines), 1, r.stderr)

    def test_refusals(self):
        for args, status, message, *options in REFUSALS:
            args = [a.format(**self.paths) for a in args]
            message = message.format(**self.paths)
            options = options[0] if options else {}
            options["env"] = {k: v.format(**self.paths) for k, v in options.get("env", {}).items()}
            with self.subTest(args=args, options=options):
                before = snapshot(self.tmp.name)
                r = run_row(args, self.tmp.name, options)
                self.expect_refusal(r, status, message)
                self.assertEqual(snapshot(self.tmp.name), before, "a file was left or changed")

    def test_help_and_version_go_to_stdout(self):
        for args, text in ((["--help"], "usage: zarvo-image COMMAND"), (["-h"], "usage: zarvo-image COMMAND"),
                           (["build", "--help"], "usage: zarvo-image build"),
                           (["inspect", "-h"], "usage: zarvo-image inspect"),
                           (["decode", "--help"], "usage: zarvo-image decode")):
            with self.subTest(args=args):
                r = tool(*args)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(r.stdout.startswith(text), r.stdout)
        r = tool("--version")
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        self.assertRegex(r.stdout, r"^zarvo-image \d+\.\d+\.\d+\n$")

    def test_numbers_are_decimal_or_hexadecimal(self):
        image = os.path.join(self.tmp.name, "image")
        for text, value in (("0100", 100), ("0x10", 16), ("0XfF", 255), ("0", 0)):
            with self.subTest(text=text):
                r = tool("build", "--kernel", self.paths["kernel"], "--kernel-bss", text, "-o", image)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(image, "rb") as f:
                    data = f.read()
                table = int.from_bytes(data[0x38:0x3c], "little")
                self.assertEqual(int.from_bytes(data[table + 12:table + 16], "little"), value)
        r = tool("decode", self.paths["xz"], "-o", self.paths["out"], "--limit", "0x%x" % len(self.data))
        self.assertEqual(r.returncode, 0, r.stderr)
        r = tool("decode", self.paths["xz"], "-o", self.paths["out"], "--limit", str(len(self.data) - 1))
        self.assertEqual(r.returncode, 1, r.stderr)

    def test_outputs_write_the_file_a_link_names(self):
        # Through a symbolic link, live or dangling, the file it names is written (made when it
        # is missing, keeping its mode when it is not) and the link stays.
        d = self.tmp.name
        target, link = os.path.join(d, "decoded"), os.path.join(d, "decoded-link")
        for live in (True, False):
            with self.subTest(live=live):
                if live:
                    self.write(target, b"old")
                    os.chmod(target, 0o640)
                os.symlink("decoded", link)
                names = set(os.listdir(d))
                r = tool("decode", self.paths["xz"], "-o", link)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(os.readlink(link), "decoded")
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), self.data)
                if live:
                    self.assertEqual(os.stat(target).st_mode & 0o777, 0o640)
                self.assertEqual(set(os.listdir(d)), names | {"decoded"})
                os.remove(target)
                os.remove(link)

    def test_a_fifo_with_a_reader_is_written_in_place(self):
        # More than a pipe holds: the writes must block for the reader, not fail.
        got = []

        def read_all():
            with open(self.paths["fifo"], "rb") as f:
                got.append(f.read())
        reader = threading.Thread(target=read_all)
        reader.start()
        try:
            for _ in range(200):  # the reader has opened its end once a writer no longer fails
                r = tool("decode", self.paths["xz"], "-o", self.paths["fifo"])
                if "no process reads" not in r.stderr:
                    break
                time.sleep(0.05)
        finally:
            if reader.is_alive():
                with open(self.paths["fifo"], "wb"):
                    pass
            reader.join()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(got, [self.data])

    def test_dash_is_standard_input_and_output(self):
        # "-" reads standard input (a pipe here) and writes standard output; the report then
        # goes to stderr, and no file named "-" appears.
        with open(self.paths["xz"], "rb") as f:
            stream = f.read()
        r = subprocess.run([ARGS.tool, "decode", "-", "-o", "-"], input=stream, capture_output=True,
                           cwd=self.tmp.name, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, self.data)
        self.assertIn(b"heap high-water mark", r.stderr)
        self.assertIn(b"decoded %d bytes" % len(self.data), r.stderr)

        r = subprocess.run([ARGS.tool, "build", "--kernel", "-", "-o", "-"], input=self.data, capture_output=True,
                           cwd=self.tmp.name, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout[0x24:0x28], (0x016f2818).to_bytes(4, "little"))
        self.assertEqual(int.from_bytes(r.stdout[0x2c:0x30], "little"), len(r.stdout))
        self.assertRegex(r.stderr.decode(), r"^zarvo-image build: standard output: \d+ bytes")
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "-")))

        # Decoded data that standard output cannot take: the report, then the one-line error.
        with open("/dev/full", "wb") as full:
            r = subprocess.run([ARGS.tool, "decode", self.paths["xz"], "-o", "-"], stdout=full, stderr=subprocess.PIPE,
                               text=True, timeout=120)
        self.assertEqual(r.returncode, FILE)
        self.assertEqual(r.stderr.splitlines()[-1], "zarvo-image decode: " + NO_SPACE)

    def test_a_write_that_fails_part_way_keeps_the_old_file(self):
        # A file size limit makes the write fail after 64 KiB, as a full disk would.
        def limit_file_size():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        before = snapshot(self.tmp.name)
        r = tool("decode", self.paths["xz"], "-o", self.paths["out"], preexec_fn=limit_file_size)
        self.expect_refusal(r, FILE, "zarvo-image decode: cannot write %s: File too large" % self.paths["out"])
        self.assertEqual(snapshot(self.tmp.name), before)

    def test_build_on_a_full_file_system_keeps_the_old_image(self):
        # A 64 KiB file system of its own, in a mount namespace of its own.
        if shutil.which("unshare") is None or subprocess.run(["unshare", "-rm", "true"]).returncode != 0:
            self.skipTest("no mount namespace for a small file system")
        full = os.path.join(self.tmp.name, "full")
        os.mkdir(full)
        script = ('mount -t tmpfs -o size=64k zarvo-full "$1" || exit 99\n'
                  'printf "old image" > "$1/image"\n'
                  '"$2" build --kernel "$3" -o "$1/image"\n'
                  'echo "status $?"; echo "contents $(cat "$1/image")"; echo "files $(ls -A "$1")"\n')
        r = subprocess.run(["unshare", "-rm", "sh", "-c", script, "sh", full, ARGS.tool, self.paths["kernel"]],
                           capture_output=True, text=True)
        if r.returncode == 99:
            self.skipTest("cannot mount a small file system: " + r.stderr)
        self.assertEqual(r.stdout, "status 1\ncontents old image\nfiles image\n", r.stderr)
        self.assertRegex(r.stderr, r"^zarvo-image build: cannot write .*/image: No space left on device\n$")

    def test_a_signal_during_the_build_leaves_no_work_file(self):
        # objdump is a stand-in that reports its process and waits: the signal comes while the
        # work directory is full and both outputs are prepared beside their targets.
        d = self.tmp.name
        tools = os.path.join(d, "tools")
        os.mkdir(tools)
        for name in ("as", "ld", "objcopy"):
            os.symlink(shutil.which("arm-none-eabi-" + name), os.path.join(tools, "arm-none-eabi-" + name))
        started = os.path.join(d, "objdump-started")
        with open(os.path.join(tools, "arm-none-eabi-objdump"), "w") as f:
            f.write('#!/bin/sh\necho $$ > "%s.new" && mv "%s.new" "%s"\nexec sleep 60\n' % ((started,) * 3))
        os.chmod(os.path.join(tools, "arm-none-eabi-objdump"), 0o755)
        work = os.path.join(d, "tmpdir")
        os.mkdir(work)
        env = dict(os.environ, TMPDIR=work, ZARVO_CROSS_PREFIX=os.path.join(tools, "arm-none-eabi-"))
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                before = snapshot(d)
                p = subprocess.Popen([ARGS.tool, *[a.format(**self.paths) for a in BUILD], "--elf", "new.elf"],
                                     cwd=d, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                objdump = None
                try:
                    for _ in range(1200):
                        if os.path.exists(started) or p.poll() is not None:
                            break
                        time.sleep(0.05)
                    with open(started) as f:
                        objdump = int(f.read())
                    self.assertEqual([n[:len("zarvo-image.")] for n in os.listdir(work)], ["zarvo-image."])
                    p.send_signal(number)
                    p.wait(timeout=60)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    if objdump is not None and process_runs(objdump):
                        os.kill(objdump, signal.SIGKILL)
                        self.fail("objdump was left running")
                os.remove(started)
                self.assertEqual(p.returncode, -number, p.stderr.read())
                p.stderr.close()
                self.assertEqual(os.listdir(work), [])
                self.assertEqual(snapshot(d), before, "a temporary output was left, or an output written")

    def test_out_of_memory_is_one_line(self):
        # The tool as users run it (the sanitizers cannot work under an address-space limit):
        # a kernel that fits the kernel region but not the memory the tool may take.
        kernel = os.path.join(self.tmp.name, "large-kernel")
        with open(kernel, "wb") as f:
            f.truncate(30000000)

        def limit_memory():
            resource.setrlimit(resource.RLIMIT_AS, (16 << 20, 16 << 20))
        before = snapshot(self.tmp.name)
        r = subprocess.run([ARGS.plain_tool, "build", "--kernel", kernel, "-o", self.paths["out"]], capture_output=True,
                           text=True, preexec_fn=limit_memory, timeout=120)
        self.expect_refusal(r, FILE, "zarvo-image build: out of memory")
        self.assertEqual(snapshot(self.tmp.name), before)


def process_runs(pid):
    """True while the process exists and is no zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def main():
    global ARGS
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True)
    ap.add_argument("--plain-tool", required=True, help="zarvo-image without the sanitizers")
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
