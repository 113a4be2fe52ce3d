"""QEMU harness for Zarvo's system tests (Python 3, standard library only).

Builds QEMU command lines for every way the image is booted, runs the guest with a hard
timeout, captures the serial output, parses the sample kernel's report and removes its
temporary files. Importing it imports scratch (scratch.py): a script that uses it keeps its
temporary files in a directory of its own, removed when the script ends however it ends, and
its QEMU dies with it.

Quick start
-----------
    import zarvo_qemu as zq
    run = zq.direct(zq.default_image()).run()
    assert run.report["mode"] == "svc" and run.report.done

Guests (each function returns a Guest; nothing runs until Guest.run())
----------------------------------------------------------------------
direct(image, machine="virt", cpu=None, memory=None, virtualization=False, dtb=None,
       append=None, semihosting=None)
    QEMU's own loader (-kernel). machine: "virt", "versatilepb", "realview-eb" or any other
    board name. cpu defaults to cortex-a15 on virt, arm926 on versatilepb, arm1136 on
    realview-eb. semihosting defaults to on for boards without PSCI (everything but virt).

loader(blobs, pc, machine="virt", cpu="cortex-a15", memory=1024, semihosting=False)
    QEMU's generic loader: blobs is a list of (path or bytes, address); pc is the start address
    (a -device loader,addr=pc,cpu-num=0). On -M virt QEMU puts its own tree at 0x40000000
    (VIRT_TREE) and nothing else may be loaded below 0x40100000. On -M none there is RAM
    from 0 but no serial port.

caller(image, image_address, r1=0xffffffff, r2=VIRT_TREE, r0=0, mode="svc", dtb=None,
       dtb_address=None, copy_to=None, caller_address=None, machine="virt", cpu=None,
       memory=None, virtualization=False, semihosting=None)
    The stand-in boot loader zarvo-test-caller (sample-kernel/test_caller.S): it is started
    first, moves the image to copy_to when given (as a loader's copy would; the jump then goes
    to copy_to), switches to mode ("svc", "usr", "sys", "irq", "abt", "und") and jumps to the
    image with r0-r2. For User mode (ARMv7 only) its SVC vector serves the semihosting call
    SVC #0x123456 r0=0x17 (enter SVC) the way a debugger would. dtb: a .dtb file or bytes,
    loaded at dtb_address and passed in r2. On -M virt (1 GiB) the caller sits at 0x40100000
    and the tree at 0x4f000000; on other boards (versatilepb: RAM from 0, 128 MiB, semihosting
    on) at 0x07f00000 and 0x07e00000, so an image can even run at its link address 0.

uboot_bootz(image, address, memory=512, cpu="cortex-a15", virtualization=False,
            commands=(), copy_to=None, fdt="${fdtcontroladdr}")
    U-Boot (u-boot-qemu) with its environment in the second flash bank; the image is placed at
    address (>= 0x40100000) by QEMU's generic loader. commands run before bootz (for example
    U-Boot "fdt" edits). copy_to: U-Boot copies the image there first (cp.b) and boots the copy.

uboot_bootefi(image, memory=512, cpu="cortex-a15", bootargs="", files=None, rng=False,
              commands=())
    U-Boot's UEFI: an MBR+FAT disk holding efi/boot/bootarm.efi (the image) and files
    ({name on disk: path or bytes}), on virtio-blk; bootargs become the load options.

edk2(image=None, append=None, memory=512, cpu="cortex-a15", esp_dir=None, files=None,
     initrd=None, rng=False)
    EDK2 (AAVMF32) with a fresh copy of the VARS file. With image: -kernel image
    [-append append] [-initrd initrd]. With esp_dir or files: a directory served as a FAT disk
    (fat:rw:DIR); files is {relative path: path or bytes}, copied into a temporary directory.

Guest
-----
    guest.args                 the QEMU arguments (after the program name); extend freely
    guest.add(*args)           append arguments
    guest.path(name)           a path inside the guest's temporary directory
    guest.trace_exec(ranges)   record the translation blocks that start in one of the (start, end)
                               ranges (end exclusive) when they first run (-d in_asm -dfilter;
                               costs no run time)
    guest.command()            the full command line (list)
    guest.run(timeout=None, keep=False) -> Run
                               runs QEMU with stdin from /dev/null and a hard timeout (default
                               guest.timeout, 30 s), kills it when the time is up and removes the
                               temporary directory unless keep is true
    guest.run_until(done, answer=None, after=None, timeout=None) -> (output, after's result)
                               runs QEMU until done(output) holds (or it exits, or the time is
                               up), typing answer(output)'s bytes on the console and calling
                               after() while QEMU still runs; then kills it

run_all(guests, timeout=None, jobs=None) -> [Run]
    runs several guests side by side (one per processor by default), results in order

Scripts of UEFI runs
--------------------
stub_image_for_runs(prefix, programs=(), files=(), extra_arguments=None)
    -> (args, work, image) or None
    the common start of a run script: parses --tool, --work and --image (extra_arguments(parser)
    adds more), returns None (the script then exits 77, "skipped") when a program or a file is
    missing, and builds the image from the sample kernel unless --image names one. The work
    directory is --work, kept, or else a temporary one that goes with the script.
run_cases(cases, failure) -> exit status
    runs the zero-argument callables side by side, prints "ok: <result>" or "FAIL: <error>" for
    each in order (errors of class failure), then the counts; 1 when any failed.

Run
---
    run.output      serial output and QEMU's messages (str; stdout and stderr together)
    run.returncode  QEMU's exit status (None when killed at the timeout)
    run.timed_out   True when the guest had to be killed
    run.duration    seconds
    run.command     the command line
    run.report      Report parsed from the output (empty when the sample kernel printed nothing)
    run.executed    with trace_exec: the executed translation-block start pcs, in the order
                    of their first execution
    run.describe()  a multi-line text for assertion messages

Report (a dict: key -> value text, from the lines "zarvo-sample: key=value ...")
------
    report["mode"]          "svc"
    report.int("r2")        0x48000000 (int of a hex value)
    report.done             True when "zarvo-sample: done" was printed
    report.lines            the report lines in order, without the prefix
    A key printed twice keeps its last value; report.all(key) lists every value.

Sample kernel report keys (core report, in order)
-------------------------------------------------
    r0 r1 r2                       registers at entry
    cpsr mode irq fiq async        CPSR at entry; mode usr/svc/hyp/...; masks "masked"/"unmasked"
    sctlr [hsctlr]                 SCTLR ("unreadable" in User mode), HSCTLR in HYP mode
    entry image                    the entry address (first byte) and the image's address
    tree [tree-size] uart uart-from  tree "fdt"/"atags"/"none"; PL011 address from
                                   "tree"/"board"/"default"
    checksum crc recorded image-size recorded-size   checksum "ok"/"bad"
    ...hook keys (prefixed with the hook's name; uefi.* is the EFI stub's hand-off as
       sample-kernel/uefi_report.cpp checks it, ending in uefi.ok=1 or uefi.error=...)...
    power-off                      "psci-hvc"/"psci-smc"/"semihosting"
    done

Files
-----
    build_dir()          $ZARVO_BUILD_DIR, else <repository>/build
    default_image()      build/zarvo.img;  default_elf(): build/zarvo.elf
    sample_kernel()      build/image/sample-kernel/zarvo-sample.bin (and sample_kernel_elf())
    test_caller()        build/image/sample-kernel/zarvo-test-caller.bin
    zarvo_image_tool()   build/zarvo-image
    make_image(kernel, out, elf=None, extra=())   runs zarvo-image build
    elf_symbols(path)    {name: value} of an ELF32 file's symbol table
    virt_dtb(memory=1024, cpu="cortex-a15", virtualization=False)  QEMU's -M virt tree (bytes)
    compile_dts(text)    dtc: source text -> .dtb bytes;  decompile_dtb(data) -> source text

Constants: VIRT_RAM = 0x40000000, VIRT_TREE = 0x40000000, UART_VIRT = 0x09000000,
KERNEL_ENTRY_OFFSET = 0x8000, UBOOT_BIN, AAVMF_CODE, AAVMF_VARS.
"""

import argparse
import concurrent.futures
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scratch  # noqa: E402

QEMU = os.environ.get("ZARVO_QEMU", "qemu-system-arm")
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"

VIRT_RAM = 0x40000000
VIRT_TREE = 0x40000000
UART_VIRT = 0x09000000
KERNEL_ENTRY_OFFSET = 0x8000
DEFAULT_TIMEOUT = 30.0
REPORT_PREFIX = "zarvo-sample:"

_MODES = {"usr": 0x10, "fiq": 0x11, "irq": 0x12, "svc": 0x13, "mon": 0x16, "abt": 0x17,
          "hyp": 0x1a, "und": 0x1b, "sys": 0x1f}
_DEFAULT_CPU = {"virt": "cortex-a15", "versatilepb": "arm926", "realview-eb": "arm1136"}
_DEFAULT_MEMORY = {"virt": 512, "versatilepb": 128, "realview-eb": 128}


# ---- files of the build ----------------------------------------------------------------

def repository_dir():
    return os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def build_dir():
    return os.environ.get("ZARVO_BUILD_DIR") or os.path.join(repository_dir(), "build")


def default_image():
    return os.path.join(build_dir(), "zarvo.img")


def default_elf():
    return os.path.join(build_dir(), "zarvo.elf")


def sample_kernel():
    return os.path.join(build_dir(), "image", "sample-kernel", "zarvo-sample.bin")


def sample_kernel_elf():
    return os.path.join(build_dir(), "image", "sample-kernel", "zarvo-sample.elf")


def test_caller():
    return os.path.join(build_dir(), "image", "sample-kernel", "zarvo-test-caller.bin")


def zarvo_image_tool():
    return os.path.join(build_dir(), "zarvo-image")


def make_image(kernel, out, elf=None, extra=()):
    """Runs `zarvo-image build`; raises RuntimeError with its output on failure."""
    cmd = [zarvo_image_tool(), "build", "--kernel", kernel, "-o", out]
    if elf:
        cmd += ["--elf", elf]
    cmd += list(extra)
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if p.returncode != 0:
        raise RuntimeError("zarvo-image build failed:\n" + p.stdout)
    return out


def elf_symbols(path):
    """{name: value} of the symbol table of a little-endian ELF32 file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise ValueError("%s: not a little-endian ELF32 file" % path)
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2e)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    symbols = {}
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4], sh[4] + sh[5], 16):
            name_off, value, _size, _info, _other, _shndx = struct.unpack_from("<IIIBBH", data, off)
            if name_off == 0:
                continue
            start = strtab[4] + name_off
            end = data.index(b"\0", start)
            symbols[data[start:end].decode()] = value
    return symbols


def virt_dtb(memory=1024, cpu="cortex-a15", virtualization=False):
    """QEMU's own -M virt device tree (bytes) for that memory size and CPU."""
    with tempfile.TemporaryDirectory(prefix="zarvo-dtb-") as tmp:
        out = os.path.join(tmp, "virt.dtb")
        machine = "virt,dumpdtb=%s" % out + (",virtualization=on" if virtualization else "")
        subprocess.run(scratch.owned([QEMU, "-M", machine, "-cpu", cpu, "-m", str(memory), "-nographic", "-nic", "none"]),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       check=True, timeout=30)
        with open(out, "rb") as f:
            return f.read()


def compile_dts(text):
    p = subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb"], input=text.encode(),
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if p.returncode != 0:
        raise RuntimeError("dtc failed: " + p.stderr.decode())
    return p.stdout


def decompile_dtb(data):
    p = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts"], input=data,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return p.stdout.decode()


# ---- the report ------------------------------------------------------------------------

class Report(dict):
    """The sample kernel's report: key -> value text."""

    def __init__(self):
        super().__init__()
        self.lines = []
        self.done = False
        self._all = {}

    def int(self, key):
        return int(self[key], 0)

    def all(self, key):
        return list(self._all.get(key, []))


def parse_report(output):
    report = Report()
    for raw in output.splitlines():
        line = raw.strip("\r\n\0 ")
        at = line.find(REPORT_PREFIX)
        if at < 0:
            continue
        body = line[at + len(REPORT_PREFIX):].strip()
        report.lines.append(body)
        for token in body.split():
            if "=" in token:
                key, value = token.split("=", 1)
            else:
                key, value = token, ""
            if key == "done":
                report.done = True
            report[key] = value
            report._all.setdefault(key, []).append(value)
    return report


# ---- guests ----------------------------------------------------------------------------

class Run:
    def __init__(self, command, output, returncode, timed_out, duration, executed):
        self.command = command
        self.output = output
        self.returncode = returncode
        self.timed_out = timed_out
        self.duration = duration
        self.report = parse_report(output)
        self.executed = executed

    def describe(self):
        tail = self.output[-4000:]
        return ("command: %s\nreturncode: %s timed_out: %s duration: %.2fs\noutput:\n%s"
                % (" ".join(self.command), self.returncode, self.timed_out, self.duration, tail))


class Guest:
    def __init__(self, machine="virt", cpu="cortex-a15", memory=512, timeout=DEFAULT_TIMEOUT):
        self.tmp = tempfile.mkdtemp(prefix="zarvo-qemu-")
        self.timeout = timeout
        self.args = ["-M", machine]
        if cpu:
            self.args += ["-cpu", cpu]
        if memory:
            self.args += ["-m", str(memory)]
        self.args += ["-display", "none", "-monitor", "none", "-serial", "stdio", "-nic", "none",
                      "-no-reboot"]
        self._trace_log = None
        self.env = dict(os.environ, QEMU_AUDIO_DRV="none")

    def add(self, *args):
        self.args += [str(a) for a in args]
        return self

    def path(self, name):
        return os.path.join(self.tmp, name)

    def write(self, name, data):
        """Writes bytes (or copies a file when data is a path) into the temporary directory."""
        target = self.path(name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if isinstance(data, (bytes, bytearray)):
            with open(target, "wb") as f:
                f.write(data)
        else:
            shutil.copyfile(data, target)
        return target

    def load(self, data, address, name=None):
        """Places a file (path or bytes) in guest memory with QEMU's generic loader."""
        if isinstance(data, (bytes, bytearray)):
            data = self.write(name or "blob-%08x.bin" % address, data)
        return self.add("-device", "loader,file=%s,addr=0x%x,force-raw=on" % (data, address))

    def start_at(self, pc):
        return self.add("-device", "loader,addr=0x%x,cpu-num=0" % pc)

    def trace_exec(self, ranges):
        self._trace_log = self.path("exec.log")
        spec = ",".join("0x%x..0x%x" % (start, end - 1) for start, end in ranges)
        return self.add("-d", "in_asm", "-dfilter", spec, "-D", self._trace_log)

    def command(self):
        return [QEMU] + self.args

    def run_until(self, done, answer=None, after=None, timeout=None):
        """Runs QEMU until done(output so far) holds, QEMU exits or the timeout passes, then
        kills it and removes the temporary directory. answer(output so far) may return bytes to
        type on the serial console (each answer once); after() runs while QEMU still lives.
        Returns the output and after()'s result."""
        timeout = self.timeout if timeout is None else timeout
        proc = subprocess.Popen(scratch.owned(self.command()), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=self.env)
        output = b""
        typed = set()
        extra = None
        end = time.monotonic() + timeout
        try:
            while time.monotonic() < end:
                ready, _, _ = select.select([proc.stdout], [], [], 0.1)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 65536)
                    if not chunk:
                        break
                    output += chunk
                    text = output.decode(errors="replace")
                    keys = answer(text) if answer else None
                    if keys and keys not in typed:
                        typed.add(keys)
                        proc.stdin.write(keys)
                        proc.stdin.flush()
                    if done(text):
                        time.sleep(0.3)  # let the line in progress arrive
                        break
                elif proc.poll() is not None:
                    break
            if after is not None and proc.poll() is None:
                extra = after()
        finally:
            if proc.poll() is None:
                proc.kill()
            rest, _ = proc.communicate()
            output += rest or b""
            shutil.rmtree(self.tmp, ignore_errors=True)
        return output.decode(errors="replace"), extra

    def run(self, timeout=None, keep=False):
        cmd = self.command()
        timeout = self.timeout if timeout is None else timeout
        start = time.monotonic()
        proc = subprocess.Popen(scratch.owned(cmd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=self.env)
        timed_out = False
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            proc.kill()
            out, _ = proc.communicate()
        duration = time.monotonic() - start
        executed = None
        try:
            if self._trace_log is not None:
                executed = _read_exec_log(self._trace_log)
        finally:
            if not keep:
                shutil.rmtree(self.tmp, ignore_errors=True)
        return Run(cmd, out.decode(errors="replace"), None if timed_out else proc.returncode,
                   timed_out, duration, executed)


def _read_exec_log(path):
    """Translation-block start pcs, in the order of their first translation: QEMU translates
    a block just before it first runs it, so this is the order of first execution."""
    pcs = {}
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            block_start = False
            for line in f:
                if line.startswith("IN:"):
                    block_start = True
                    continue
                m = re.match(r"0x([0-9a-f]+):", line)
                if m and block_start:
                    pcs.setdefault(int(m.group(1), 16), None)
                    block_start = False
    return list(pcs)


def run_all(guests, timeout=None, jobs=None):
    """Runs the guests side by side (at most jobs at once, default: one per processor) and
    returns their Runs in the same order."""
    guests = list(guests)
    if not guests:
        return []
    jobs = jobs or min(len(guests), os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(lambda g: g.run(timeout=timeout), guests))


def stub_image_for_runs(prefix, programs=(), files=(), extra_arguments=None):
    """Arguments, work directory and image of a UEFI run script, or None when it must skip."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", help="zarvo-image")
    parser.add_argument("--work", default=None)
    parser.add_argument("--image", help="use this image instead of building one")
    if extra_arguments:
        extra_arguments(parser)
    args = parser.parse_args()
    for program in (QEMU,) + tuple(programs):
        if shutil.which(program) is None:
            print("skipped: %s is not installed" % program)
            return None
    for path in files:
        if not os.path.exists(path):
            print("skipped: no %s" % path)
            return None
    work = args.work or tempfile.mkdtemp(prefix=prefix)
    os.makedirs(work, exist_ok=True)
    image = args.image
    if image is None:
        kernel = sample_kernel()
        if not os.path.exists(kernel):
            print("skipped: no sample kernel at %s" % kernel)
            return None
        image = os.path.join(work, "stub.img")
        subprocess.run([args.tool or zarvo_image_tool(), "build", "--kernel", kernel, "-o", image],
                       check=True, stdout=subprocess.DEVNULL)
    return args, work, image


def run_cases(cases, failure):
    """Runs the callables side by side and prints each outcome in order; the exit status."""
    cases = list(cases)
    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, min(len(cases), os.cpu_count() or 2))) as pool:
        futures = [pool.submit(case) for case in cases]
        for future in futures:
            try:
                print("ok:", future.result())
            except failure as e:
                failures += 1
                print("FAIL:", e)
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0


def direct(image, machine="virt", cpu=None, memory=None, virtualization=False, dtb=None, append=None,
           semihosting=None, timeout=DEFAULT_TIMEOUT):
    board = machine + (",virtualization=on" if virtualization else "")
    guest = Guest(board, cpu or _DEFAULT_CPU.get(machine), memory or _DEFAULT_MEMORY.get(machine, 128),
                  timeout)
    if machine in ("versatilepb",):
        guest.add("-audiodev", "none,id=snd0")
    guest.add("-kernel", image)
    if dtb is not None:
        guest.add("-dtb", guest.write("tree.dtb", dtb) if isinstance(dtb, (bytes, bytearray)) else dtb)
    if append is not None:
        guest.add("-append", append)
    if semihosting if semihosting is not None else machine != "virt":
        guest.add("-semihosting")
    return guest


def loader(blobs, pc, machine="virt", cpu="cortex-a15", memory=1024, semihosting=False,
           timeout=DEFAULT_TIMEOUT):
    guest = Guest(machine, cpu, memory, timeout)
    for data, address in blobs:
        guest.load(data, address)
    guest.start_at(pc)
    if semihosting:
        guest.add("-semihosting")
    return guest


def caller(image, image_address, r1=0xffffffff, r2=VIRT_TREE, r0=0, mode="svc", dtb=None,
           dtb_address=None, copy_to=None, caller_address=None, machine="virt", cpu=None, memory=None,
           virtualization=False, semihosting=None, timeout=DEFAULT_TIMEOUT):
    with open(test_caller(), "rb") as f:
        code = bytearray(f.read())
    if code[4:8] != b"ZTCP":
        raise RuntimeError("%s is not the test caller" % test_caller())
    virt = machine == "virt"
    board = machine + (",virtualization=on" if virtualization else "")
    guest = Guest(board, cpu or _DEFAULT_CPU.get(machine), memory or (1024 if virt else 128), timeout)
    if machine == "versatilepb":
        guest.add("-audiodev", "none,id=snd0")
    if semihosting if semihosting is not None else not virt:
        guest.add("-semihosting")
    if caller_address is None:
        caller_address = 0x40100000 if virt else 0x07f00000
    if dtb is not None:
        if dtb_address is None:
            dtb_address = 0x4f000000 if virt else 0x07e00000
        r2 = dtb_address
        guest.load(dtb if isinstance(dtb, (bytes, bytearray)) else open(dtb, "rb").read(), dtb_address,
                   "tree.dtb")
    target = image_address
    copy = (0, 0, 0)
    if copy_to is not None:
        copy = (image_address, copy_to, os.path.getsize(image))
        target = copy_to
    struct.pack_into("<8I", code, 8, r0 & 0xffffffff, r1 & 0xffffffff, r2 & 0xffffffff, target,
                     _MODES[mode], *copy)
    guest.load(bytes(code), caller_address, "caller.bin")
    guest.load(image, image_address)
    guest.start_at(caller_address)
    return guest


def _uboot_guest(memory, cpu, virtualization, env_lines, timeout):
    board = "virt" + (",virtualization=on" if virtualization else "")
    guest = Guest(board, cpu, memory, timeout)
    env_txt = guest.write("env.txt", ("\n".join(["bootdelay=0"] + env_lines) + "\n").encode())
    env_bin = guest.path("env.bin")
    subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env_bin, env_txt], check=True,
                   stdout=subprocess.DEVNULL)
    flash = guest.path("flash1.img")
    with open(flash, "wb") as f:
        with open(env_bin, "rb") as e:
            f.write(e.read())
        f.truncate(64 << 20)
    guest.add("-bios", UBOOT_BIN, "-drive", "if=pflash,unit=1,format=raw,file=%s" % flash)
    return guest


def uboot_bootz(image, address, memory=512, cpu="cortex-a15", virtualization=False, commands=(),
                copy_to=None, fdt="${fdtcontroladdr}", timeout=DEFAULT_TIMEOUT):
    steps = list(commands)
    boot_at = address
    if copy_to is not None:
        steps.append("cp.b 0x%x 0x%x 0x%x" % (address, copy_to, os.path.getsize(image)))
        boot_at = copy_to
    steps.append("bootz 0x%x - %s" % (boot_at, fdt))
    steps.append("poweroff")
    guest = _uboot_guest(memory, cpu, virtualization, ["bootcmd=" + "; ".join(steps)], timeout)
    guest.load(image, address)
    return guest


def _fat_disk(guest, files, name="esp.img", size_mib=64):
    """An MBR disk with one FAT partition holding files ({path on disk: path or bytes})."""
    part = guest.path(name + ".part")
    start_sector = 2048
    part_size = (size_mib << 20) - start_sector * 512
    with open(part, "wb") as f:
        f.truncate(part_size)
    subprocess.run(["mkfs.vfat", "-F", "32", part], check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    made = set()
    for disk_path, data in files.items():
        parts = disk_path.strip("/").split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                subprocess.run(["mmd", "-i", part, "::" + d], check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                made.add(d)
        src = data
        if isinstance(data, (bytes, bytearray)):
            src = guest.write("fatfile-" + parts[-1], data)
        subprocess.run(["mcopy", "-o", "-i", part, src, "::" + "/".join(parts)], check=True)
    disk = guest.path(name)
    with open(disk, "wb") as out:
        mbr = bytearray(512)
        sectors = part_size // 512
        # one partition, type 0xef (EFI system partition), bootable
        struct.pack_into("<B3sB3sII", mbr, 446, 0x80, b"\xfe\xff\xff", 0xef, b"\xfe\xff\xff",
                         start_sector, sectors)
        mbr[510:512] = b"\x55\xaa"
        out.write(mbr)
        out.write(bytes(start_sector * 512 - 512))
        with open(part, "rb") as p:
            shutil.copyfileobj(p, out)
    os.remove(part)
    return disk


def uboot_bootefi(image, memory=512, cpu="cortex-a15", bootargs="", files=None, rng=False, commands=(),
                  timeout=DEFAULT_TIMEOUT):
    steps = list(commands) + [
        "virtio scan",
        "load virtio 0:1 ${kernel_addr_r} efi/boot/bootarm.efi && bootefi ${kernel_addr_r} ${fdtcontroladdr}",
        "poweroff"]
    env = ["kernel_addr_r=0x40400000", "bootargs=" + bootargs.replace("\\", "\\\\"),
           "bootcmd=" + "; ".join(steps)]
    guest = _uboot_guest(memory, cpu, False, env, timeout)
    disk_files = {"efi/boot/bootarm.efi": image}
    disk_files.update(files or {})
    disk = _fat_disk(guest, disk_files)
    guest.add("-drive", "if=none,file=%s,format=raw,id=hd0" % disk, "-device", "virtio-blk-device,drive=hd0")
    if rng:
        guest.add("-device", "virtio-rng-device")
    return guest


def edk2(image=None, append=None, memory=512, cpu="cortex-a15", esp_dir=None, files=None, initrd=None,
         rng=False, timeout=DEFAULT_TIMEOUT):
    guest = Guest("virt", cpu, memory, timeout)
    vars_copy = guest.write("vars.fd", AAVMF_VARS)
    guest.add("-drive", "if=pflash,format=raw,readonly=on,file=%s" % AAVMF_CODE,
              "-drive", "if=pflash,format=raw,file=%s" % vars_copy,
              "-boot", "menu=on,splash-time=0")
    if image is not None:
        guest.add("-kernel", image)
        if append is not None:
            guest.add("-append", append)
        if initrd is not None:
            guest.add("-initrd", initrd)
    if files:
        esp_dir = guest.path("esp")
        for rel, data in files.items():
            guest.write(os.path.join("esp", rel.strip("/")), data)
    if esp_dir is not None:
        guest.add("-drive", "if=none,file=fat:rw:%s,format=raw,id=hd0" % esp_dir,
                  "-device", "virtio-blk-device,drive=hd0")
    if rng:
        guest.add("-device", "virtio-rng-device")
    return guest
