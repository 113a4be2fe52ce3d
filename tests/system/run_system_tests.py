#!/usr/bin/env python3
"""System tests: boot images under QEMU and check what the sample kernel reports.

    run_system_tests.py --list        names of all tests
    run_system_tests.py NAME...       runs those tests (all when none is named)

Exit status 0 when every test passed, 77 when every test that ran was skipped, 1 otherwise.
The build directory comes from $ZARVO_BUILD_DIR (CTest sets it), else <repository>/build.
"""
import os
import struct
import sys
import tempfile
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zarvo_qemu as zq  # noqa: E402

SKIP = 77
TESTS = {}


class Skip(Exception):
    pass


def test(name):
    def register(fn):
        TESTS[name] = fn
        return fn
    return register


def check(condition, message, run=None):
    if not condition:
        raise AssertionError(message + ("\n" + run.describe() if run is not None else ""))


def expect_report(run, **fields):
    """The guest printed a complete report whose fields have the given values (ints compare
    numerically, strings textually)."""
    r = run.report
    check(r.done, "the sample kernel did not finish its report", run)
    for key, want in fields.items():
        key = key.replace("_", "-")
        check(key in r, "report has no %s" % key, run)
        got = r.int(key) if isinstance(want, int) else r[key]
        check(got == want, "%s = %s, expected %s" % (key, r[key], hex(want) if isinstance(want, int) else want), run)


def expect_kernel_state(run, entry):
    """What every boot through the image must hand the kernel: entry at the kernel address,
    r0 = 0, SVC with IRQ and FIQ masked, MMU and data cache off, and the whole kernel intact."""
    expect_report(run, entry=entry, r0=0, mode="svc", irq="masked", fiq="masked", checksum="ok")
    sctlr = run.report.int("sctlr")
    check(sctlr & 0x5 == 0, "MMU or data cache on at the kernel entry (sctlr %#x)" % sctlr, run)


def need_decoder():
    # The placeholder decoder refuses every stream; until the real one is merged no image can boot.
    if os.path.exists(os.path.join(zq.repository_dir(), "decompress", "xz_placeholder.cpp")):
        raise Skip("the image has no decoder yet (decompress/xz_placeholder.cpp)")


# ---- layout of the default image -------------------------------------------------------

class Layout:
    """Addresses of the start-up flow, from the ELF that `zarvo-image build --elf` wrote."""

    def __init__(self, image=None, elf=None):
        self.image = image or zq.default_image()
        sym = zq.elf_symbols(elf or zq.default_elf())
        with open(self.image, "rb") as f:
            data = f.read()
        self.file_size = len(data)
        check(sym["image_end"] == self.file_size, "image_end %#x is not the file size %#x"
              % (sym["image_end"], self.file_size))
        self.kernel_size, = struct.unpack_from("<I", data, sym["payload_size_word"])
        self.payload_start = sym["payload_start"]
        self.payload_end = sym["payload_size_word"]
        self.restart = sym["relocate_if_overlapping"]
        self.choose = sym["choose_kernel_address"]
        self.fixup = sym["fixup_decompress_and_boot"]
        self.caches_enable = sym["caches_enable"]
        self.bss_end = sym["bss_end"]
        self.stack_end = sym["startup_stack_end"]

    def deferred(self, load, kernel):
        pc = load + self.choose
        return pc < kernel and kernel < load + self.bss_end + 0x104000

    def moves(self, load, kernel):
        if kernel >= load + self.stack_end + 0x10000 + 0x4000:
            return False
        return kernel + self.kernel_size > load + self.fixup

    def copy_offset(self, load, kernel):
        destination = (kernel + self.kernel_size + 0x900) & ~0xff
        return destination - ((load + self.restart) & ~0x1f)

    def trace_ranges(self, load, kernel):
        ranges = []
        for base in (load, load + self.copy_offset(load, kernel)):
            if base < 0:
                continue
            ranges += [(base + self.fixup, base + self.fixup + 4),
                       (base + self.caches_enable, base + self.caches_enable + 4)]
        return ranges

    def check_flow(self, run, load, kernel):
        """From the executed code: the image moved exactly when the flow says so, and the caches
        were turned on before the tail (at once) or in it (deferred)."""
        # Code runs at the copy's address only when the image was copied there, and the flow
        # never comes back from a copy. (Where the image would have gone, or was, can hold other
        # code that runs: the image itself, or the kernel.)
        moves, deferred = self.moves(load, kernel), self.deferred(load, kernel)
        runs_at = load + (self.copy_offset(load, kernel) if moves else 0)
        pcs = run.executed or []
        check(runs_at + self.fixup in pcs, "the tail did not run at %#x (image %s)"
              % (runs_at, "moved" if moves else "in place"), run)
        enable = [pc for pc in pcs if pc in (load + self.caches_enable, runs_at + self.caches_enable)]
        if enable:  # the caches helper may leave caches_enable out on unknown processors
            first_enable = pcs.index(enable[0])
            tail = pcs.index(runs_at + self.fixup)
            check((first_enable > tail) == deferred, "caches %s, expected %s"
                  % ("deferred" if first_enable > tail else "enabled at once",
                     "deferred" if deferred else "enabled at once"), run)


def virt_tree(memory_reg="0x0 0x40000000 0x0 0x40000000", memory_extra="", chosen_extra="",
              stdout_path="/pl011@9000000", address_cells=2, size_cells=2):
    """A small -M virt tree: PL011, PSCI and one memory node."""
    return zq.compile_dts("""/dts-v1/;
/ {
    #address-cells = <%d>;
    #size-cells = <%d>;
    compatible = "linux,dummy-virt";
    aliases { serial0 = "/pl011@9000000"; };
    chosen { stdout-path = "%s"; %s };
    psci { compatible = "arm,psci-1.0", "arm,psci-0.2", "arm,psci"; method = "hvc"; };
    memory@40000000 { device_type = "memory"; reg = <%s>; %s };
    pl011@9000000 { compatible = "arm,pl011", "arm,primecell"; reg = <%s>; };
};
""" % (address_cells, size_cells, stdout_path, chosen_extra, memory_reg, memory_extra,
       "0x0 0x9000000 0x0 0x1000" if address_cells == 2 else "0x9000000 0x1000"))


# ---- the sample kernel on its own --------------------------------------------------------

@test("sample-kernel-boards")
def sample_kernel_boards():
    """The sample kernel entered directly by QEMU on each board: registers as QEMU sets them,
    serial port from the tree or the board, power-off through PSCI or semihosting."""
    k = zq.sample_kernel()
    cases = [
        # machine, cpu, virtualization, expected fields
        ("virt", "cortex-a15", False, dict(r0=0, r1=0xffffffff, r2=0x48000000, mode="svc", tree="fdt",
                                            uart=zq.UART_VIRT, uart_from="tree", power_off="psci-hvc")),
        ("virt", "cortex-a7", True, dict(r1=0xffffffff, mode="hyp", tree="fdt", power_off="psci-smc")),
        ("versatilepb", "arm926", False, dict(r1=0x183, r2=0x100, tree="atags", uart=0x101f1000,
                                               uart_from="board", power_off="semihosting", entry=0x10000)),
        ("realview-eb", "arm1136", False, dict(r1=0x33b, r2=0x100, tree="atags", uart=0x10009000,
                                                uart_from="board", power_off="semihosting")),
    ]
    runs = zq.run_all([zq.direct(k, machine, cpu, memory=512 if machine == "virt" else 128,
                                 virtualization=virtualization) for machine, cpu, virtualization, _ in cases],
                      timeout=15)
    for (machine, cpu, virtualization, fields), run in zip(cases, runs):
        expect_report(run, checksum="ok", irq="masked", fiq="masked", **fields)
        check(run.returncode == 0, "QEMU did not power off cleanly", run)
        check(run.report.int("cpu.midr") >> 24 == 0x41, "the report hook gave no ARM main ID", run)
        # Only the Cortex cores of virt have the generic timer whose count the kernel reports.
        check(("clock.entry-count" in run.report) == (machine == "virt"), "entry clock line wrong for %s" % cpu, run)
        if machine == "virt":
            check(run.report.int("clock.frequency") == 62500000, "generic timer not at 62.5 MHz", run)
            check(run.report.int("clock.entry-count") > 0, "no entry count", run)
        if fields.get("mode") == "hyp":
            check("hsctlr" in run.report, "no HSCTLR in HYP mode", run)


@test("sample-kernel-checksum")
def sample_kernel_checksum():
    """A kernel damaged anywhere (start, filler, trailer) reports checksum=bad."""
    k = zq.sample_kernel()
    with open(k, "rb") as f:
        good = f.read()
    filler = zq.elf_symbols(zq.sample_kernel_elf())["sample_filler_start"]
    run = zq.direct(k).run(timeout=15)
    expect_report(run, checksum="ok", image_size=len(good), recorded_size=len(good))
    # first filler byte, the middle, the trailer's size word, the CRC word
    with tempfile.TemporaryDirectory() as tmp:
        guests = []
        for where in (filler, len(good) // 2, len(good) - 8, len(good) - 1):
            bad = bytearray(good)
            bad[where] ^= 0x01
            path = os.path.join(tmp, "bad-%x.bin" % where)
            with open(path, "wb") as f:
                f.write(bad)
            guests.append(zq.direct(path))
        for run in zq.run_all(guests, timeout=15):
            expect_report(run, checksum="bad")


@test("sample-kernel-tree")
def sample_kernel_tree():
    """The serial port comes from /chosen stdout-path, through /aliases, with options cut off,
    with either cell size; a path that names no PL011 falls back to the default."""
    k = zq.sample_kernel()
    cases = [
        (dict(stdout_path="serial0:115200n8"), "tree"),
        (dict(stdout_path="/pl011@9000000"), "tree"),
        (dict(stdout_path="/pl011", address_cells=1, size_cells=1,
              memory_reg="0x40000000 0x40000000"), "tree"),
        (dict(stdout_path="/psci"), "default"),
        (dict(stdout_path="nosuchalias"), "default"),
    ]
    runs = zq.run_all([zq.caller(k, 0x41000000, dtb=virt_tree(**tree_args)) for tree_args, _ in cases], timeout=15)
    for (tree_args, source), run in zip(cases, runs):
        expect_report(run, r2=0x4f000000, tree="fdt", uart=zq.UART_VIRT, uart_from=source)


# ---- the image: QEMU's own loader ---------------------------------------------------------

@test("direct-virt")
def direct_virt():
    """QEMU's own loader on -M virt: the kernel gets r1 and r2 as QEMU set them (the raw sample
    kernel tells what those are), at the RAM start + 0x8000."""
    need_decoder()
    cpus = ("cortex-a15", "cortex-a7")
    runs = zq.run_all([zq.direct(k, cpu=cpu) for cpu in cpus for k in (zq.sample_kernel(), zq.default_image())])
    for i, cpu in enumerate(cpus):
        given, run = runs[2 * i].report, runs[2 * i + 1]
        expect_kernel_state(run, entry=zq.VIRT_RAM + zq.KERNEL_ENTRY_OFFSET)
        expect_report(run, r1=given.int("r1"), r2=given.int("r2"), tree="fdt")
        check(run.returncode == 0, "QEMU did not power off cleanly", run)


@test("tag-list")
def tag_list():
    """Boards that pass a tag list in r2: it reaches the kernel unchanged, and the RAM start
    stays the candidate (the image at 0x10000 rounded down: 0), so the kernel runs at 0x8000.
    The image sits where the kernel goes, so it moves first."""
    need_decoder()
    boards = (("versatilepb", "arm926", 0x183), ("realview-eb", "arm1136", 0x33b))
    runs = zq.run_all([zq.direct(zq.default_image(), machine, cpu) for machine, cpu, _ in boards])
    for (machine, cpu, machine_type), run in zip(boards, runs):
        expect_kernel_state(run, entry=0x8000)
        expect_report(run, r1=machine_type, r2=0x100, tree="atags")


# ---- the image: U-Boot bootz at addresses that take each branch of the start-up flow ---------

def bootz_cases(layout):
    kernel = zq.VIRT_RAM + zq.KERNEL_ENTRY_OFFSET
    boundary = kernel + layout.kernel_size - layout.fixup  # lowest load with the kernel below the tail
    return [
        # name, load address, U-Boot copies it to, expect move
        ("at-kernel-address", 0x41000000, kernel, True),
        ("far-above", 0x47000000, None, False),  # still in the first 128 MiB: same candidate
        ("kernel-ends-at-tail", boundary, None, False),
        ("kernel-ends-past-tail", boundary - 4, None, True),
        ("unaligned", 0x41234564, None, False),
    ]


@test("uboot-bootz")
def uboot_bootz():
    """bootz at load addresses that take each branch of the relocation test; the executed code
    shows whether the tail ran in a moved copy or in place."""
    need_decoder()
    layout = Layout()
    kernel = zq.VIRT_RAM + zq.KERNEL_ENTRY_OFFSET
    cases = bootz_cases(layout)
    guests = []
    for name, address, copy_to, expect_move in cases:
        load = copy_to if copy_to is not None else address
        check(layout.moves(load, kernel) == expect_move, "%s: layout no longer takes the intended branch" % name)
        guest = zq.uboot_bootz(zq.default_image(), address, copy_to=copy_to)
        guest.trace_exec(layout.trace_ranges(load, kernel))
        guests.append(guest)
    for (name, address, copy_to, _), run in zip(cases, zq.run_all(guests)):
        load = copy_to if copy_to is not None else address
        try:
            expect_kernel_state(run, entry=kernel)
            expect_report(run, r1=0, tree="fdt")
            layout.check_flow(run, load, kernel)
        except AssertionError as e:
            raise AssertionError("bootz case %s (load %#x): %s" % (name, load, e))


# ---- the image: placed by the stand-in loader, with trees of our own ----------------------

@test("ram-start")
def ram_start():
    """The RAM start from the tree: the kernel runs at that start + 0x8000."""
    need_decoder()
    layout = Layout()
    cases = [
        # name, image address, tree arguments, expected RAM start
        ("candidate-in-bank", 0x4a000000, dict(), 0x48000000),
        ("memory-node-above", 0x41000000, dict(memory_reg="0x0 0x44000000 0x0 0x10000000"), 0x44000000),
        ("memory-node-unaligned", 0x41000000, dict(memory_reg="0x0 0x44100000 0x0 0x10000000"), 0x44200000),
        ("usable-memory", 0x41000000, dict(memory_extra="zarvo,usable-memory = <0x0 0x46000000 0x0 0x1000000>;"),
         0x46000000),
        ("usable-memory-range", 0x41000000,
         dict(chosen_extra="zarvo,usable-memory-range = <0x0 0x42000000 0x0 0x8000000>;"), 0x42000000),
        ("one-cell", 0x41000000, dict(address_cells=1, size_cells=1, stdout_path="/pl011@9000000",
                                      memory_reg="0x45100000 0x1000000"), 0x45200000),
    ]
    guests = []
    for name, address, tree_args, start in cases:
        guest = zq.caller(zq.default_image(), address, dtb=virt_tree(**tree_args))
        guest.trace_exec(layout.trace_ranges(address, start + zq.KERNEL_ENTRY_OFFSET))
        guests.append(guest)
    for (name, address, tree_args, start), run in zip(cases, zq.run_all(guests)):
        kernel = start + zq.KERNEL_ENTRY_OFFSET
        try:
            expect_kernel_state(run, entry=kernel)
            expect_report(run, r1=0xffffffff, r2=0x4f000000)
            layout.check_flow(run, address, kernel)
        except AssertionError as e:
            raise AssertionError("ram-start case %s: %s" % (name, e))


@test("uboot-usable-memory-range")
def uboot_usable_memory_range():
    """A "zarvo,usable-memory-range" added to U-Boot's tree with its fdt command."""
    need_decoder()
    commands = ["fdt addr ${fdtcontroladdr}", "fdt resize",
                "fdt set /chosen zarvo,usable-memory-range <0x0 0x44000000 0x0 0x8000000>"]
    run = zq.uboot_bootz(zq.default_image(), 0x41000000, commands=commands).run()
    expect_kernel_state(run, entry=0x44000000 + zq.KERNEL_ENTRY_OFFSET)


@test("deferred-caches")
def deferred_caches():
    """An image just below the kernel address (the RAM start moved just above it by the tree):
    the caches wait for the tail, with the image in place or moved; the limit is strict."""
    need_decoder()
    layout = Layout()
    start = 0x40600000
    kernel = start + zq.KERNEL_ENTRY_OFFSET
    # In place: the kernel lies at the heap end + 16 KiB, exactly.
    in_place = kernel - (layout.stack_end + 0x14000)
    # Moving: the kernel starts just past the image's end.
    moving = (kernel - layout.file_size - 0x100) & ~0xff
    # At the limit (kernel = bss end + 1 MiB + 16 KiB) the caches go on at once; 8 bytes higher
    # the image is just close enough to defer them.
    at_limit = kernel - (layout.bss_end + 0x104000)
    cases = (("in-place", in_place, True, False), ("moves", moving, True, True),
             ("at-limit", at_limit, False, False), ("below-limit", at_limit + 8, True, False))
    guests = []
    for name, address, expect_deferred, expect_move in cases:
        check(layout.deferred(address, kernel) == expect_deferred, "%s: the layout takes the other cache branch" % name)
        check(layout.moves(address, kernel) == expect_move, "%s: layout takes the other branch" % name)
        guest = zq.caller(zq.default_image(), address,
                          dtb=virt_tree(memory_reg="0x0 0x%x 0x0 0x20000000" % start))
        guest.trace_exec(layout.trace_ranges(address, kernel))
        guests.append(guest)
    for (name, address, _, _), run in zip(cases, zq.run_all(guests)):
        try:
            expect_kernel_state(run, entry=kernel)
            layout.check_flow(run, address, kernel)
        except AssertionError as e:
            raise AssertionError("deferred case %s (image %#x): %s" % (name, address, e))


@test("link-address")
def link_address():
    """An image that runs at its link address 0 (versatilepb has RAM from 0; the tree puts the
    RAM start at 16 MiB, far above the image, so it stays there): load offset 0."""
    need_decoder()
    layout = Layout()
    tree = zq.compile_dts("""/dts-v1/;
/ {
    #address-cells = <1>;
    #size-cells = <1>;
    chosen { stdout-path = "/uart@101f1000"; };
    memory@1000000 { device_type = "memory"; reg = <0x1000000 0x6000000>; };
    uart@101f1000 { compatible = "arm,pl011", "arm,primecell"; reg = <0x101f1000 0x1000>; };
};
""")
    kernel = 0x1000000 + zq.KERNEL_ENTRY_OFFSET
    check(not layout.moves(0, kernel), "the layout no longer keeps the image at 0")
    guest = zq.caller(zq.default_image(), 0, r1=0x183, dtb=tree, machine="versatilepb")
    guest.trace_exec(layout.trace_ranges(0, kernel))
    run = guest.run()
    expect_kernel_state(run, entry=kernel)
    expect_report(run, r1=0x183, tree="fdt", uart=0x101f1000, uart_from="tree")
    layout.check_flow(run, 0, kernel)


@test("entry-modes")
def entry_modes():
    """Entered in User mode (the stand-in loader serves the semihosting call that asks for SVC)
    or in another privileged mode, the kernel starts in SVC with IRQ and FIQ masked."""
    need_decoder()
    modes = ("usr", "sys", "irq", "abt", "und", "svc")
    runs = zq.run_all([zq.caller(zq.default_image(), 0x41000000, mode=mode) for mode in modes])
    for mode, run in zip(modes, runs):
        try:
            check("zarvo-test-caller: exception" not in run.output, "unexpected exception", run)
            expect_kernel_state(run, entry=zq.VIRT_RAM + zq.KERNEL_ENTRY_OFFSET)
        except AssertionError as e:
            raise AssertionError("entered in %s: %s" % (mode, e))


@test("damaged-payload")
def damaged_payload():
    """A payload with one flipped byte never reaches the kernel: the guest halts silently."""
    need_decoder()
    layout = Layout()
    with open(layout.image, "rb") as f:
        good = f.read()
    reference = zq.direct(layout.image).run()
    expect_report(reference, checksum="ok")
    timeout = max(5.0, 4 * reference.duration)
    size = layout.payload_end - layout.payload_start
    # stream header, a stored (incompressible) chunk, compressed data, the block's check, the index
    # (the stream ends with the block's CRC32, a 16-byte index for one block and the 12-byte footer)
    places = [layout.payload_start + 2, layout.payload_start + size // 5, layout.payload_start + size * 3 // 4,
              layout.payload_end - 30, layout.payload_end - 20, layout.payload_end - 6]
    with tempfile.TemporaryDirectory() as tmp:
        guests = []
        for where in places:
            bad = bytearray(good)
            bad[where] ^= 0x10
            path = os.path.join(tmp, "damaged-%x.img" % where)
            with open(path, "wb") as f:
                f.write(bad)
            guests.append(zq.direct(path))
        runs = zq.run_all(guests, timeout=timeout)
    for where, run in zip(places, runs):
        check(not run.report.lines, "damage at %#x reached the kernel" % where, run)
        check(run.timed_out, "damage at %#x: the guest did not halt" % where, run)


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(TESTS))
        return 0
    names = argv[1:] or list(TESTS)
    failed = skipped = 0
    for name in names:
        if name not in TESTS:
            print("unknown test %s" % name)
            return 1
        try:
            TESTS[name]()
            print("PASS %s" % name)
        except Skip as s:
            skipped += 1
            print("SKIP %s: %s" % (name, s))
        except Exception:  # noqa: BLE001 - report every failure the same way
            failed += 1
            print("FAIL %s" % name)
            traceback.print_exc(file=sys.stdout)
    if failed:
        return 1
    return SKIP if skipped == len(names) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
